/*
 * Packs text into hex and back, hashes it, and runs system commands whose output is cut down to a
 * bare value. The machine id builds on these: two commands run in turn, their results are joined
 * and hashed, and the CPUID signature stands in when both gave nothing. No state is kept between
 * calls, but runCommand blocks its caller until the process ends.
 */
#include "SharedHelpers.h"

#include "EquipmentId.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QProcess>

QString compressToHex(const QString &text)
{
    if (text.isEmpty())
        return QString();
    const QByteArray packed = qCompress(text.toUtf8(), -1);
    return QString::fromLatin1(packed.toHex());
}

QString decompressFromHex(const QString &stored)
{
    if (stored.isEmpty())
        return QString();
    const QByteArray packed = QByteArray::fromHex(stored.toUtf8());
    // qUncompress allocates the length the header claims before it reads the stream; deflate
    // expands at most about 1032-fold, so a larger claim is a damaged header, not a text.
    if (packed.size() >= 4) {
        // Without the uchar step, a byte of 0x80 or more would be sign-extended where char is
        // signed and spoil the sum.
        const quint64 claimed = (quint64(uchar(packed[0])) << 24) | (quint64(uchar(packed[1])) << 16)
            | (quint64(uchar(packed[2])) << 8) | quint64(uchar(packed[3]));
        // For 104 packed bytes the stream has 100, so a claim above 100 * 1032 + 64 = 103264 is
        // refused.
        if (claimed > quint64(packed.size() - 4) * 1032 + 64)
            return QString();
    }
    const QByteArray bytes = qUncompress(packed);
    if (bytes.isEmpty())
        return QString();
    // A zero byte ends the text.
    return QString::fromUtf8(bytes.constData(), int(qstrnlen(bytes.constData(), uint(bytes.size()))));
}

QString md5Hex(const QString &text)
{
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Md5).toHex());
}

void logLine(const QString &message)
{
    qDebug() << "QTlog" << message;
}

QString runCommand(const QString &commandLine)
{
    QProcess process;
    QStringList args = QProcess::splitCommand(commandLine);
    // An empty command line starts nothing; the wait below then returns at once and the result is
    // empty.
    if (!args.isEmpty()) {
        const QString program = args.takeFirst();
        process.start(program, args, QIODevice::ReadWrite);
    }
    process.waitForFinished(-1);
    const QByteArray raw = process.readAllStandardOutput();
    QString out = QString::fromLocal8Bit(raw.constData(), int(qstrnlen(raw.constData(), uint(raw.size()))));

    // With a command ending in "get uuid", the output "UUID  \r\r\n1234" becomes "1234".
    const QString header = commandLine.split(QLatin1Char(' ')).last();
    if (!header.isEmpty())
        out.remove(header, Qt::CaseInsensitive);
    out.remove(QLatin1Char('\r'));
    out.remove(QLatin1Char('\n'));
    out = out.trimmed();
    process.close();
    return out;
}

QString cpuIdString()
{
    uint32_t eax = 0, edx = 0;
    // Padding each half to eight digits keeps the width fixed: EDX 0xBFEBFBFF and EAX 0x906EA give
    // "BFEBFBFF000906EA".
    platform::cpuidLeaf1(eax, edx);
    return QStringLiteral("%1%2")
        .arg(edx, 8, 16, QLatin1Char('0'))
        .arg(eax, 8, 16, QLatin1Char('0'))
        .toUpper();
}

QString getMachineId()
{
    const QString uuid = runCommand(platform::systemUuidCommand());
    const QString processor = runCommand(platform::processorIdCommand());
    const QString joined = processor + uuid;
    if (joined.isEmpty())
        return cpuIdString();
    return md5Hex(joined);
}
