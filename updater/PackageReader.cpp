/*
 * Gets the program out of an update package and checks its ELF header against that of the running
 * process. programFrom reads the whole package, tells the two forms apart by the leading bytes,
 * and puts either the package itself or the unpacked entry through the same isProgramFile check.
 * The program output is set only together with Ok; otherwise error holds the reason.
 */
#include "PackageReader.h"

#include "PackageZip.h"

#include <QFile>
#include <QFileInfo>

namespace {

const int kElfHeaderBytes = 20; // e_ident, e_type, e_machine

quint16 read16(const QByteArray &bytes, int at, bool bigEndian)
{
    const quint8 a = quint8(bytes.at(at)), b = quint8(bytes.at(at + 1));
    return bigEndian ? quint16(a << 8 | b) : quint16(b << 8 | a);
}

QByteArray ownHeader()
{
    // This link leads to the file the process was started from, even if its name on disk has since
    // been replaced.
    QFile self(QStringLiteral("/proc/self/exe"));
    if (!self.open(QIODevice::ReadOnly))
        return QByteArray();
    return self.read(kElfHeaderBytes);
}

} // namespace

bool PackageReader::isZip(const QByteArray &bytes)
{
    return bytes.startsWith(QByteArray("PK\x03\x04", 4));
}

bool PackageReader::isProgramFile(const QByteArray &bytes, QString *error)
{
    if (bytes.size() < kElfHeaderBytes || !bytes.startsWith("\x7f" "ELF")) {
        *error = QStringLiteral("not an ELF program");
        return false;
    }
    const QByteArray own = ownHeader();
    if (own.size() < kElfHeaderBytes) {
        *error = QStringLiteral("cannot read this program's own header");
        return false;
    }
    const bool bigEndian = bytes.at(5) == 2;
    const quint16 type = read16(bytes, 16, bigEndian);
    // Byte 4 is the word-size class, byte 5 the byte order, and 18 and 19 the machine, which is
    // compared only once the first two agree.
    if (bytes.at(4) != own.at(4) || bytes.at(5) != own.at(5)
        || read16(bytes, 18, bigEndian) != read16(own, 18, own.at(5) == 2)) {
        *error = QStringLiteral("an ELF program for another processor");
        return false;
    }
    // Position-independent programs carry ET_DYN, so both types pass; an object file, type 1, is
    // refused.
    if (type != 2 && type != 3) { // ET_EXEC, ET_DYN
        *error = QStringLiteral("an ELF file that is not a program");
        return false;
    }
    return true;
}

PackageReader::Result PackageReader::programFrom(const QString &packagePath, const QString &workDir,
                                                 QByteArray *program, QString *error)
{
    QFile file(packagePath);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read the package");
        return Damaged;
    }
    const QByteArray bytes = file.readAll();
    // readAll has no failure return of its own, so a read that broke off midway shows only here.
    if (file.error() != QFileDevice::NoError) {
        *error = QStringLiteral("cannot read the package");
        return Damaged;
    }
    if (!isZip(bytes)) {
        if (!isProgramFile(bytes, error))
            return WrongKind;
        *program = bytes;
        return Ok;
    }

    const QString unpacked = workDir + QStringLiteral("/unpacked");
    if (!PackageZip::extractAll(packagePath, unpacked, error))
        return Damaged;
    const QString entry = unpacked + QStringLiteral("/Kelvo");
    // isFile follows links, so without the second test a link named Kelvo would pass and its
    // target, perhaps outside the unpacked folder, would be read.
    if (!QFileInfo(entry).isFile() || QFileInfo(entry).isSymLink()) {
        *error = QStringLiteral("the ZIP holds no file Kelvo at its top level");
        return WrongKind;
    }
    QFile inner(entry);
    if (!inner.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read Kelvo from the ZIP");
        return Damaged;
    }
    const QByteArray innerBytes = inner.readAll();
    if (!isProgramFile(innerBytes, error))
        return WrongKind;
    *program = innerBytes;
    return Ok;
}
