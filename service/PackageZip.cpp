#include "PackageZip.h"

#include <private/qzipreader_p.h>

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QList>
#include <QMap>
#include <QSet>
#include <QTemporaryDir>
#include <QVector>

#include <cstdio>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

namespace {

// One record of the central directory as stored, before Qt's reader tidies the name: it drops
// leading "." and "/" characters, so "../x" and "/etc/x" would look harmless.
struct RawEntry
{
    // Undecoded bytes; relativePath picks the character set from flags.
    QByteArray name;
    quint16 flags = 0;
    quint16 method = 0;
    quint32 compressedSize = 0;
    quint32 size = 0;
    quint32 offset = 0;         // of the local header
};

constexpr quint32 kCentralSignature = 0x02014b50;
constexpr quint32 kEndSignature = 0x06054b50;
constexpr quint32 kLocalSignature = 0x04034b50;
constexpr int kCentralHeaderBytes = 46;
constexpr int kLocalHeaderBytes = 30;
constexpr int kPieceBytes = 256 * 1024;
constexpr int kEndRecordBytes = 22;
constexpr quint16 kEncryptedFlag = 0x0001;
constexpr quint16 kUtf8NamesFlag = 0x0800;
// Staging folders of an unpack are named so inside the target; no entry may use such a name.
const QString kStagingPrefix = QStringLiteral(".unpack-");

// The bytes go through uchar because a plain char may be signed, and a byte such as 0x80 would
// then smear ones over the upper bits. Bytes 16 00 (hex) give 22.
quint16 le16(const char *p)
{
    return quint16(uchar(p[0]) | uchar(p[1]) << 8);
}

// Each byte is widened before its shift, so a top byte of 0x80 or more does not shift into an
// int's sign bit. Bytes 50 4b 03 04 (hex) give 0x04034b50, the local header signature.
quint32 le32(const char *p)
{
    return quint32(uchar(p[0])) | quint32(uchar(p[1])) << 8 | quint32(uchar(p[2])) << 16
           | quint32(uchar(p[3])) << 24;
}

// Returns false in every case, so a caller can report and leave in one return statement. A null
// error pointer just drops the reason.
bool fail(QString *error, const QString &reason)
{
    if (error)
        *error = reason;
    return false;
}

// Writes all of data to an unbuffered device. A short write is followed by another, so that a
// failure carries the system's reason (a full disk says so) instead of none.
bool writeAll(QIODevice *out, const char *data, qint64 size)
{
    while (size > 0) {
        const qint64 written = out->write(data, size);
        if (written <= 0)
            return false;
        data += written;
        size -= written;
    }
    return true;
}

// The central directory, found the way Qt's reader finds it, so that both see the same entries.
bool readDirectory(QFile &file, QList<RawEntry> *entries, QString *error)
{
    const QByteArray head = file.read(4);
    // The file must begin with a local header, so an archive with other bytes in front, or one
    // holding nothing but an end record, is refused here.
    if (head.size() != 4 || le32(head.constData()) != kLocalSignature)
        return fail(error, QStringLiteral("not a ZIP file"));

    const qint64 size = file.size();
    // The end record is 22 bytes plus a comment of at most 65535, so it starts within the last
    // 65557 bytes. A shorter file is read whole.
    const qint64 tailBytes = qMin<qint64>(size, kEndRecordBytes + 65535);
    if (!file.seek(size - tailBytes))
        return fail(error, QStringLiteral("cannot read the end of the file"));
    const QByteArray tail = file.read(tailBytes);
    int end = -1;
    // Searches backwards from the last place where a full record fits, so the signature nearest
    // the end wins. With fewer than 22 bytes pos starts negative, the loop is skipped and end
    // stays -1.
    for (int pos = tail.size() - kEndRecordBytes; pos >= 0; --pos) {
        if (le32(tail.constData() + pos) == kEndSignature) {
            end = pos;
            break;
        }
    }
    if (end < 0)
        return fail(error, QStringLiteral("no end of the ZIP directory"));
    const char *eod = tail.constData() + end;
    const int count = le16(eod + 10);
    const quint32 start = le32(eod + 16);

    if (!file.seek(start))
        return fail(error, QStringLiteral("ZIP directory outside the file"));
    for (int i = 0; i < count; ++i) {
        const QByteArray header = file.read(kCentralHeaderBytes);
        if (header.size() != kCentralHeaderBytes || le32(header.constData()) != kCentralSignature)
            return fail(error, QStringLiteral("ZIP directory incomplete at entry %1 of %2").arg(i + 1).arg(count));
        const char *h = header.constData();
        RawEntry entry;
        entry.flags = le16(h + 8);
        entry.method = le16(h + 10);
        entry.compressedSize = le32(h + 20);
        entry.size = le32(h + 24);
        const int nameLength = le16(h + 28);
        // Lengths of the extra field and the entry comment, which lie between this name and the
        // next header.
        const int skip = le16(h + 30) + le16(h + 32);
        entry.offset = le32(h + 42);
        entry.name = file.read(nameLength);
        // A seek beyond the end of a file can succeed, so the new position is compared with the
        // size as well.
        if (entry.name.size() != nameLength || !file.seek(file.pos() + skip) || file.pos() > size)
            return fail(error, QStringLiteral("ZIP directory incomplete at entry %1 of %2").arg(i + 1).arg(count));
        entries->append(entry);
    }
    return true;
}

// Checks a stored name and gives the relative path it unpacks to ("" for the top folder).
bool relativePath(const RawEntry &raw, QString *path, QString *error)
{
    const QString shown = QString::fromUtf8(raw.name);
    if (raw.name.isEmpty())
        return fail(error, QStringLiteral("entry without a name"));
    if (raw.name.contains('\0'))
        return fail(error, QStringLiteral("entry \"%1\": name holds a zero byte").arg(shown));
    QString name = (raw.flags & kUtf8NamesFlag) ? QString::fromUtf8(raw.name) : QString::fromLocal8Bit(raw.name);
    // Packages made on Windows may separate with backslashes; Qt's reader there reads them so.
    name.replace(QLatin1Char('\\'), QLatin1Char('/'));
    // The colon test catches drive forms such as "C:x" and "C:/x", which do not start with a
    // slash. It runs after the backslash replacement, so "\x" is caught as "/x".
    if (name.startsWith(QLatin1Char('/')) || (name.size() >= 2 && name.at(1) == QLatin1Char(':')))
        return fail(error, QStringLiteral("entry \"%1\": absolute path").arg(shown));
    const QStringList segments = name.split(QLatin1Char('/'));
    if (segments.contains(QStringLiteral("..")))
        return fail(error, QStringLiteral("entry \"%1\": \"..\" in its path").arg(shown));
    // Cleaning against a stand-in root must keep the path below it.
    const QString root = QStringLiteral("/root");
    // For example "docs/./a.txt" becomes "/root/docs/a.txt" and gives "docs/a.txt", while "./"
    // becomes "/root" itself and gives the empty path of the top folder.
    const QString cleaned = QDir::cleanPath(root + QLatin1Char('/') + name);
    if (cleaned != root && !cleaned.startsWith(root + QLatin1Char('/')))
        return fail(error, QStringLiteral("entry \"%1\": lands outside the target").arg(shown));
    *path = cleaned.mid(root.size() + 1);
    return true;
}

// One entry with both views joined: sizes, method and offset come from the stored record, kind,
// mode and checksum from Qt's reader. Built by listEntries only after the name has passed
// relativePath.
struct Entry
{
    RawEntry raw;
    QString path;       // relative target path, "" for the top folder
    bool isDir = false;
    bool executable = false;
    uint crc = 0;
    qint64 size = 0;
};

// Everything that can be decided without the entries' data.
bool listEntries(QFile &file, QZipReader &reader, QVector<Entry> *out, QString *error)
{
    QList<RawEntry> raw;
    if (!readDirectory(file, &raw, error))
        return false;
    const QVector<QZipReader::FileInfo> infos = reader.fileInfoList();
    if (infos.size() != raw.size())
        return fail(error, QStringLiteral("ZIP directory unreadable (%1 of %2 entries)").arg(infos.size()).arg(raw.size()));
    if (raw.isEmpty())
        return fail(error, QStringLiteral("empty ZIP package"));

    for (int i = 0; i < raw.size(); ++i) {
        const QZipReader::FileInfo &info = infos.at(i);
        const RawEntry &r = raw.at(i);
        Entry entry;
        if (!relativePath(r, &entry.path, error))
            return false;
        const QString shown = QString::fromUtf8(r.name);
        if (info.isSymLink)
            return fail(error, QStringLiteral("entry \"%1\": symbolic link").arg(shown));
        if (!info.isValid())
            return fail(error, QStringLiteral("entry \"%1\": unknown kind").arg(shown));
        if (r.flags & kEncryptedFlag)
            return fail(error, QStringLiteral("entry \"%1\": encrypted").arg(shown));
        // A name ending in "/" is a folder whatever its attributes say: some tools write
        // folders without the folder bit.
        entry.isDir = info.isDir || r.name.endsWith('/') || r.name.endsWith('\\');
        if (!entry.isDir && entry.path.isEmpty())
            return fail(error, QStringLiteral("entry \"%1\": file without a name").arg(shown));
        entry.executable = info.permissions & (QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther);
        entry.crc = info.crc;
        entry.size = info.size;
        entry.raw = r;
        if (!entry.isDir && r.method != 0 && r.method != 8)
            return fail(error, QStringLiteral("entry \"%1\": unknown compression %2").arg(shown).arg(r.method));
        if (entry.path.section(QLatin1Char('/'), 0, 0).startsWith(kStagingPrefix))
            return fail(error, QStringLiteral("entry \"%1\": reserved name").arg(shown));
        out->append(entry);
    }

    // A path that is a file and also a folder of the same package could only be placed by
    // throwing one of them away.
    QSet<QString> folders;
    for (const Entry &entry : qAsConst(*out)) {
        if (entry.isDir && !entry.path.isEmpty())
            folders.insert(entry.path);
        for (int slash = entry.path.indexOf(QLatin1Char('/')); slash > 0;
             slash = entry.path.indexOf(QLatin1Char('/'), slash + 1))
            folders.insert(entry.path.left(slash));
    }
    for (const Entry &entry : qAsConst(*out)) {
        if (!entry.isDir && folders.contains(entry.path))
            return fail(error, QStringLiteral("entry \"%1\": both a file and a folder").arg(entry.path));
    }
    return true;
}

// The byte ranges of the entries read so far, from local header to the end of the data. No
// two entries may share a byte: records over one another's data would multiply it.
class Extents
{
public:
    bool add(qint64 begin, qint64 end)
    {
        const auto next = m_ranges.lowerBound(begin);
        if (next != m_ranges.end() && next.key() < end)
            return false;
        if (next != m_ranges.begin() && std::prev(next).value() > begin)
            return false;
        m_ranges.insert(begin, end);
        return true;
    }

private:
    QMap<qint64, qint64> m_ranges;
};

// Streams the entry's data into out (none: only checked), verifying it against its directory
// record as it goes. Qt's reader holds a whole entry in memory and finds it by a walk over all
// names, so the data is read here from the entry's local header on, piece by piece.
bool streamEntry(QFile &zip, const Entry &entry, QIODevice *out, Extents &extents, QString *error)
{
    const RawEntry &raw = entry.raw;
    auto damaged = [&](const QString &what) {
        return fail(error, QStringLiteral("entry \"%1\": %2").arg(entry.path, what));
    };
    if (!zip.seek(raw.offset))
        return damaged(QStringLiteral("data outside the file"));
    const QByteArray local = zip.read(kLocalHeaderBytes);
    if (local.size() != kLocalHeaderBytes || le32(local.constData()) != kLocalSignature)
        return damaged(QStringLiteral("no local header"));
    const qint64 dataStart
        = raw.offset + qint64(kLocalHeaderBytes) + le16(local.constData() + 26) + le16(local.constData() + 28);
    if (!extents.add(raw.offset, dataStart + raw.compressedSize))
        return damaged(QStringLiteral("overlaps another entry"));
    if (!zip.seek(dataStart))
        return damaged(QStringLiteral("data outside the file"));

    uLong crc = crc32(0L, Z_NULL, 0);
    qint64 produced = 0;
    QByteArray input(kPieceBytes, Qt::Uninitialized);
    QByteArray output(kPieceBytes, Qt::Uninitialized);
    auto take = [&](const char *data, qint64 n) {
        produced += n;
        if (produced > qint64(raw.size))
            return damaged(QStringLiteral("more data than recorded"));
        crc = crc32(crc, reinterpret_cast<const Bytef *>(data), uInt(n));
        if (out && !writeAll(out, data, n))
            return fail(error, QStringLiteral("cannot write \"%1\": %2").arg(entry.path, out->errorString()));
        return true;
    };

    qint64 left = raw.compressedSize;
    if (raw.method == 0) {
        while (left > 0) {
            const qint64 n = zip.read(input.data(), qMin<qint64>(left, input.size()));
            if (n <= 0)
                return damaged(QStringLiteral("data cut short"));
            if (!take(input.constData(), n))
                return false;
            left -= n;
        }
    } else {
        z_stream zs{};
        if (inflateInit2(&zs, -MAX_WBITS) != Z_OK)
            return damaged(QStringLiteral("cannot inflate"));
        int result = Z_OK;
        while (result != Z_STREAM_END) {
            if (zs.avail_in == 0) {
                const qint64 n = left > 0 ? zip.read(input.data(), qMin<qint64>(left, input.size())) : 0;
                if (n <= 0) {
                    inflateEnd(&zs);
                    return damaged(QStringLiteral("data cut short"));
                }
                left -= n;
                zs.next_in = reinterpret_cast<Bytef *>(input.data());
                zs.avail_in = uInt(n);
            }
            zs.next_out = reinterpret_cast<Bytef *>(output.data());
            zs.avail_out = uInt(output.size());
            result = inflate(&zs, Z_NO_FLUSH);
            if (result != Z_OK && result != Z_STREAM_END) {
                inflateEnd(&zs);
                return damaged(QStringLiteral("data damaged"));
            }
            if (!take(output.constData(), output.size() - qint64(zs.avail_out))) {
                inflateEnd(&zs);
                return false;
            }
        }
        inflateEnd(&zs);
    }
    if (produced != qint64(raw.size))
        return damaged(QStringLiteral("%1 bytes instead of %2").arg(produced).arg(raw.size));
    if (quint32(crc) != entry.crc)
        return damaged(QStringLiteral("CRC mismatch"));
    return true;
}

// On Unix these are modes 0644 and, with the execute bits below, 0755. Of the stored mode only the
// question "executable or not" survives, so no other permission bit of the package reaches the
// disk.
const QFile::Permissions kFileMode = QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser
                                     | QFile::WriteUser | QFile::ReadGroup | QFile::ReadOther;
const QFile::Permissions kExeMode = kFileMode | QFile::ExeOwner | QFile::ExeUser | QFile::ExeGroup
                                    | QFile::ExeOther;

bool renamePath(const QString &from, const QString &to)
{
    // rename(2) replaces a file of the same name at once, and a link there, not its target.
    return std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0;
}

bool present(const QString &path)
{
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

bool isFolder(const QString &path)
{
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

// One step of the moving phase: first, when replaces is set, what stands at the path is moved
// aside to old<step> in the staging folder; then the staged entry (the file <entry> there) is
// renamed to the path, or for entry -1 the folder is made.
struct Step
{
    QString relative;
    int entry;
    bool replaces;
};

// The steps are written to the staging folder before the first of them is made, so that an
// unpack cut off in the middle can be put back exactly: a staged file gone from the staging
// folder was placed, a kept-aside file present was moved aside. Undoing makes the reverse
// renames, so that it can itself be cut off and made again.
const QString kPlanName = QStringLiteral("plan");
const QByteArray kPlanEnd("end\n");

QString stagedPath(const QString &staging, int entry)
{
    return staging + QLatin1Char('/') + QString::number(entry);
}

QString asidePath(const QString &staging, int step)
{
    return staging + QStringLiteral("/old") + QString::number(step);
}

bool writePlan(const QString &staging, const QVector<Step> &steps, QString *error)
{
    QByteArray text;
    for (const Step &step : steps) {
        text += QByteArray::number(step.entry) + ' ' + (step.replaces ? '1' : '0') + ' '
                + step.relative.toUtf8().toPercentEncoding() + '\n';
    }
    text += kPlanEnd;
    QFile plan(staging + QLatin1Char('/') + kPlanName);
    // Synced: after a power cut the renames must not be on the disk without it.
    if (!plan.open(QIODevice::WriteOnly | QIODevice::Unbuffered) || !writeAll(&plan, text.constData(), text.size())
        || ::fsync(plan.handle()) != 0)
        return fail(error, QStringLiteral("cannot write \"%1\": %2").arg(plan.fileName(), plan.errorString()));
    return true;
}

// False when the staging folder holds no complete plan: then nothing was moved yet.
bool readPlan(const QString &staging, QVector<Step> *steps)
{
    QFile plan(staging + QLatin1Char('/') + kPlanName);
    if (!plan.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = plan.readAll();
    if (!text.endsWith(kPlanEnd) || (text.size() > kPlanEnd.size() && !text.endsWith('\n' + kPlanEnd)))
        return false;
    const QList<QByteArray> lines = text.left(text.size() - kPlanEnd.size()).split('\n');
    for (const QByteArray &line : lines) {
        if (line.isEmpty())
            continue;
        const QList<QByteArray> fields = line.split(' ');
        bool number = false;
        const int entry = fields.value(0).toInt(&number);
        const QString relative = QString::fromUtf8(QByteArray::fromPercentEncoding(fields.value(2)));
        // Only paths below the target, as the unpack itself makes them.
        if (fields.size() != 3 || !number || entry < -1 || (fields.at(1) != "0" && fields.at(1) != "1")
            || relative.isEmpty() || relative.startsWith(QLatin1Char('/'))
            || relative.split(QLatin1Char('/')).contains(QStringLiteral("..")))
            return false;
        steps->append({relative, entry, fields.at(1) == "1"});
    }
    return true;
}

// Puts the target back as it was before the steps, last step first. False when something kept
// aside could not be put back.
bool undoSteps(const QString &target, const QString &staging, const QVector<Step> &steps)
{
    bool whole = true;
    int made = 0;
    const auto done = [&](bool ok) {
        if (!ok)
            whole = false;
        else if (PackageZip::afterMoveStep)
            PackageZip::afterMoveStep(++made);
    };
    for (int i = steps.size() - 1; i >= 0; --i) {
        const Step &step = steps.at(i);
        const QString path = target + QLatin1Char('/') + step.relative;
        const QString aside = asidePath(staging, i);
        if (step.entry >= 0) {
            // Placed: the new file goes back to the staging folder.
            const QString staged = stagedPath(staging, step.entry);
            if (!present(staged) && present(path))
                done(renamePath(path, staged));
        } else if (!step.replaces || present(aside)) {
            // Made by the unpack, and emptied by the steps undone before.
            if (isFolder(path))
                done(QDir().rmdir(path));
        }
        if (step.replaces && present(aside))
            done(renamePath(aside, path));
    }
    return whole;
}

// Puts the staged entries in place of what the target holds under their names. prepare decides
// every step from the target as it stands and changes nothing, so that a package the target
// cannot take is refused before anything is touched. apply writes the plan, then makes the
// steps; undo puts back what they replaced.
class Replacement
{
public:
    Replacement(const QString &target, const QString &staging) : m_target(target), m_staging(staging) {}

    bool prepare(const QVector<Entry> &entries, QString *error)
    {
        for (int i = 0; i < entries.size(); ++i) {
            const Entry &entry = entries.at(i);
            const QString parent = entry.isDir ? entry.path : entry.path.section(QLatin1Char('/'), 0, -2);
            if (!planFolder(parent, error) || (!entry.isDir && !planFile(entry.path, i, error)))
                return false;
        }
        return true;
    }

    bool apply(QString *error)
    {
        if (!writePlan(m_staging, m_steps, error))
            return false;
        int made = 0;
        const auto madeOne = [&made] {
            if (PackageZip::afterMoveStep)
                PackageZip::afterMoveStep(++made);
        };
        for (int i = 0; i < m_steps.size(); ++i) {
            const Step &step = m_steps.at(i);
            const QString path = m_target + QLatin1Char('/') + step.relative;
            if (step.replaces) {
                if (!renamePath(path, asidePath(m_staging, i)))
                    return fail(error, QStringLiteral("cannot move \"%1\" aside").arg(step.relative));
                madeOne();
            }
            if (step.entry < 0) {
                if (!QDir().mkdir(path))
                    return fail(error, QStringLiteral("cannot create the folder \"%1\"").arg(step.relative));
                QFile::setPermissions(path, kExeMode);
            } else if (!renamePath(stagedPath(m_staging, step.entry), path)) {
                return fail(error, QStringLiteral("cannot place \"%1\"").arg(step.relative));
            }
            madeOne();
        }
        return true;
    }

    bool undo() { return undoSteps(m_target, m_staging, m_steps); }

private:
    enum class Folder { Existing, Created };

    // The folder and its missing parents below the target; each existing one must stay inside it,
    // and whatever is not a folder where one goes is cleared.
    bool planFolder(const QString &relative, QString *error)
    {
        if (relative.isEmpty() || m_folders.contains(relative))
            return true;
        const int slash = relative.lastIndexOf(QLatin1Char('/'));
        const QString parent = slash > 0 ? relative.left(slash) : QString();
        if (!parent.isEmpty() && !planFolder(parent, error))
            return false;
        if (!parent.isEmpty() && m_folders.value(parent) == Folder::Created) {
            m_steps.append({relative, -1, false});
            m_folders.insert(relative, Folder::Created);
            return true;
        }
        const QString path = m_target + QLatin1Char('/') + relative;
        const QFileInfo info(path);
        if (info.isDir()) {
            const QString canonical = info.canonicalFilePath();
            if (!canonical.startsWith(canonicalTarget() + QLatin1Char('/')))
                return fail(error, QStringLiteral("folder \"%1\" leads outside the target").arg(relative));
            m_folders.insert(relative, Folder::Existing);
            return true;
        }
        // A file, a link to one or a dangling link stands where the folder goes.
        m_steps.append({relative, -1, info.exists() || info.isSymLink()});
        m_folders.insert(relative, Folder::Created);
        return true;
    }

    bool planFile(const QString &relative, int entry, QString *error)
    {
        // A later entry of the same name wins: the earlier one is never placed.
        const auto earlier = m_files.constFind(relative);
        if (earlier != m_files.constEnd()) {
            m_steps[earlier.value()].entry = entry;
            return true;
        }
        const int slash = relative.lastIndexOf(QLatin1Char('/'));
        const bool newParent = slash > 0 && m_folders.value(relative.left(slash)) == Folder::Created;
        bool replaces = false;
        if (!newParent) {
            const QFileInfo info(m_target + QLatin1Char('/') + relative);
            if (info.isDir())
                return fail(error, QStringLiteral("\"%1\" is a folder").arg(relative));
            replaces = info.exists() || info.isSymLink();
        }
        m_files.insert(relative, m_steps.size());
        m_steps.append({relative, entry, replaces});
        return true;
    }

    // Resolved once, on first use. The target must exist by then, since canonicalFilePath is empty
    // for a missing path and the comparison in makeFolder would lose its meaning.
    QString canonicalTarget()
    {
        if (m_canonicalTarget.isEmpty())
            m_canonicalTarget = QFileInfo(m_target).canonicalFilePath();
        return m_canonicalTarget;
    }

    QString m_target;
    QString m_staging;
    QString m_canonicalTarget;
    QHash<QString, Folder> m_folders;
    QHash<QString, int> m_files;   // relative path -> its step
    QVector<Step> m_steps;
};

bool writeStaged(QFile &zip, const Entry &entry, const QString &path, bool executable, Extents &extents,
                 QString *error)
{
    QFile file(path);
    // Unbuffered: the pieces are large, and every failed write reports its reason.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return fail(error, QStringLiteral("cannot write \"%1\": %2").arg(path, file.errorString()));
    if (!streamEntry(zip, entry, &file, extents, error))
        return false;
    const bool flushed = file.flush();
    file.close();
    if (!flushed || file.error() != QFileDevice::NoError)
        return fail(error, QStringLiteral("cannot write \"%1\": %2").arg(path, file.errorString()));
    if (!QFile::setPermissions(path, executable ? kExeMode : kFileMode))
        return fail(error, QStringLiteral("cannot set the mode of \"%1\"").arg(path));
    return true;
}

// Opens the package and lists its entries; their data is read later from the same file.
bool openEntries(const QString &zipPath, QFile &file, QVector<Entry> *entries, QString *error)
{
    if (!file.open(QIODevice::ReadOnly))
        return fail(error, QStringLiteral("cannot open \"%1\": %2").arg(zipPath, file.errorString()));
    QZipReader reader(zipPath);
    return listEntries(file, reader, entries, error);
}

// Staging folders of unpacks that never finished: the process was ended in the middle. What a
// plan there moved is put back first; a folder whose kept-aside files cannot all be put back
// stays, since they are the installation.
bool recoverStaging(const QString &target, QString *error)
{
    bool whole = true;
    const QFileInfoList stale = QDir(target).entryInfoList(
        {kStagingPrefix + QLatin1Char('*')}, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo &info : stale) {
        const QString path = info.filePath();
        if (!info.isDir() || info.isSymLink()) {
            if (!QFile::remove(path))
                qWarning() << "[unpack] cannot remove what stands in the way:" << path;
            continue;
        }
        QVector<Step> steps;
        if (readPlan(path, &steps)) {
            if (!undoSteps(target, path, steps)) {
                whole = false;
                fail(error, QStringLiteral("an unpack cut off in \"%1\" cannot be put back").arg(path));
                qWarning() << "[unpack]" << *error;
                continue;
            }
            qInfo() << "[unpack] put back what an unpack cut off had moved:" << path;
        }
        if (!QDir(path).removeRecursively())
            qWarning() << "[unpack] cannot remove the staging folder left behind:" << path;
    }
    return whole;
}

} // namespace

bool PackageZip::check(const QString &zipPath, QString *error)
{
    QFile file(zipPath);
    QVector<Entry> entries;
    if (!openEntries(zipPath, file, &entries, error))
        return false;
    Extents extents;
    for (const Entry &entry : qAsConst(entries)) {
        if (!entry.isDir && !streamEntry(file, entry, nullptr, extents, error))
            return false;
    }
    return true;
}

bool PackageZip::filePaths(const QString &zipPath, QStringList *paths, QString *error)
{
    QFile file(zipPath);
    QVector<Entry> entries;
    if (!openEntries(zipPath, file, &entries, error))
        return false;
    paths->clear();
    for (const Entry &entry : qAsConst(entries)) {
        if (!entry.isDir)
            paths->append(entry.path);
    }
    return true;
}

void (*PackageZip::afterMoveStep)(int steps) = nullptr;

bool PackageZip::recover(const QString &targetDir, QString *error)
{
    QString why;
    const QString target = QDir::cleanPath(QDir(targetDir).absolutePath());
    return !isFolder(target) || recoverStaging(target, error ? error : &why);
}

bool PackageZip::extractAll(const QString &zipPath, const QString &targetDir, QString *error, const QString &program)
{
    // Whatever the package, an unpack cut off earlier is put back first.
    if (!recover(targetDir, error))
        return false;
    QFile file(zipPath);
    QVector<Entry> entries;
    if (!openEntries(zipPath, file, &entries, error))
        return false;

    const QString target = QDir::cleanPath(QDir(targetDir).absolutePath());
    const bool targetCreated = !QFileInfo::exists(target);
    if (targetCreated && !QDir().mkpath(target))
        return fail(error, QStringLiteral("cannot create the folder \"%1\"").arg(target));
    auto dropTarget = [&] {
        if (targetCreated)
            QDir().rmdir(target);
    };

    // Every entry is verified and written to the staging folder before anything is placed.
    QTemporaryDir staging(target + QLatin1Char('/') + kStagingPrefix + QStringLiteral("XXXXXX"));
    if (!staging.isValid()) {
        dropTarget();
        return fail(error, QStringLiteral("cannot create a staging folder in \"%1\"").arg(target));
    }
    auto refuse = [&] {
        staging.remove();
        dropTarget();
        return false;
    };
    Extents extents;
    for (int i = 0; i < entries.size(); ++i) {
        const Entry &entry = entries.at(i);
        if (entry.isDir)
            continue;
        const bool executable = entry.executable || (!program.isEmpty() && entry.path == program);
        if (!writeStaged(file, entry, stagedPath(staging.path(), i), executable, extents, error))
            return refuse();
    }
    file.close();

    Replacement replacement(target, staging.path());
    if (!replacement.prepare(entries, error))
        return refuse();
    if (!replacement.apply(error)) {
        if (replacement.undo())
            return refuse();
        // What was kept aside is the installation: the next unpack tries again.
        staging.setAutoRemove(false);
        qWarning() << "[unpack] cannot put everything back; left in" << staging.path();
        return false;
    }
    // What was replaced goes with the staging folder.
    if (!staging.remove())
        qWarning() << "[unpack] cannot remove the staging folder:" << staging.path();
    return true;
}
