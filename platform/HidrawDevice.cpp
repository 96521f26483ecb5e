#include "HidrawDevice.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <unistd.h>

namespace platform {

namespace {

constexpr uint BusUsb = 0x0003;

// A missing or unreadable file gives an empty array, which both parsers below treat as no value.
QByteArray readSmallFile(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray();
    return f.read(4096);
}

// HID_ID=0003:00000483:00005750 from the HID device's uevent.
bool parseHidId(const QByteArray &uevent, uint &bus, uint &vendor, uint &product)
{
    // The uevent text has several lines, so MultilineOption lets ^ and $ match at each one. The
    // example above gives bus 3, vendor 0x0483 and product 0x5750.
    static const QRegularExpression re(QStringLiteral("^HID_ID=([0-9A-Fa-f]+):([0-9A-Fa-f]+):([0-9A-Fa-f]+)$"),
                                       QRegularExpression::MultilineOption);
    const auto m = re.match(QString::fromLatin1(uevent));
    if (!m.hasMatch())
        return false;
    bool ok1, ok2, ok3;
    bus = m.captured(1).toUInt(&ok1, 16);
    vendor = m.captured(2).toUInt(&ok2, 16);
    product = m.captured(3).toUInt(&ok3, 16);
    // The fields are eight digits wide in sysfs; the range check ensures that the later casts to
    // quint16 cut nothing off.
    return ok1 && ok2 && ok3 && vendor <= 0xFFFF && product <= 0xFFFF;
}

// bcdDevice of the first USB device above the HID device (its interface comes in between;
// hubs further up have their own bcdDevice, which is not ours).
bool findRelease(const QString &hidDevice, const QString &stopAt, uint &release)
{
    QDir dir(hidDevice);
    while (dir.cdUp()) {
        const QString here = dir.absolutePath();
        // Ends the climb at the sysfs root, so a device with no USB parent yields false.
        if (!here.startsWith(stopAt) || here == stopAt)
            return false;
        const QByteArray bcd = readSmallFile(dir.filePath(QStringLiteral("bcdDevice"))).trimmed();
        if (!bcd.isEmpty()) {
            bool ok;
            // The first bcdDevice found decides, even when it does not parse; climbing on would
            // pick up a hub's number. The text is hexadecimal: "0200" becomes 0x0200.
            release = bcd.toUInt(&ok, 16);
            return ok && release <= 0xFFFF;
        }
    }
    return false;
}

} // namespace

QList<HidDevice::Info> HidrawDevice::enumerate(const QString &sysfsRoot)
{
    const QString root = QFileInfo(sysfsRoot).canonicalFilePath();
    QList<Info> found;
    if (root.isEmpty())
        return found;

    QDir classDir(root + QStringLiteral("/class/hidraw"));
    QStringList nodes = classDir.entryList({QStringLiteral("hidraw*")}, QDir::Dirs | QDir::NoDotAndDotDot | QDir::System);
    // By node number: hidraw2 before hidraw10.
    auto number = [](const QString &node) { return node.midRef(6).toUInt(); };
    std::sort(nodes.begin(), nodes.end(), [&](const QString &a, const QString &b) {
        return number(a) != number(b) ? number(a) < number(b) : a < b;
    });

    for (const QString &node : nodes) {
        const QString hidDevice = QFileInfo(classDir.filePath(node + QStringLiteral("/device"))).canonicalFilePath();
        if (hidDevice.isEmpty())
            continue;
        uint bus = 0, vendor = 0, product = 0, release = 0;
        if (!parseHidId(readSmallFile(hidDevice + QStringLiteral("/uevent")), bus, vendor, product))
            continue;
        if (bus != BusUsb || !findRelease(hidDevice, root, release))
            continue;
        Info info;
        info.path = QStringLiteral("/dev/") + node;
        info.vendorId = quint16(vendor);
        info.productId = quint16(product);
        info.release = quint16(release);
        // .../1-4/1-4:1.0/0003:0483:5750.000A: the interface folder keeps its name when the
        // device restarts, the HID device's number and the node's do not.
        info.port = QFileInfo(hidDevice).dir().dirName();
        found.append(info);
    }
    return found;
}

std::unique_ptr<HidDevice> HidrawDevice::open(const QString &path, QString *error)
{
    const QByteArray native = QFile::encodeName(path);
    // O_NONBLOCK is what lets purge() stop at an empty queue instead of waiting there.
    const int fd = ::open(native.constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (error)
            *error = QString::fromLocal8Bit(std::strerror(errno));
        return nullptr;
    }
    // The lock is advisory and belongs to this open file description, so a second open() in the
    // same process is refused too. It goes away when the descriptor is closed.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (error)
            *error = errno == EWOULDBLOCK ? QStringLiteral("held by another program")
                                          : QString::fromLocal8Bit(std::strerror(errno));
        ::close(fd);
        return nullptr;
    }
    return std::unique_ptr<HidDevice>(new HidrawDevice(fd, path));
}

ssize_t HidrawDevice::writeOnce(const uchar *report)
{
    const ssize_t n = ::write(fd(), report, ReportSize);
    if (n < 0 && errno == ETIMEDOUT)
        m_writeTimedOut = true;
    return n;
}

HidDevice::Status HidrawDevice::write(const uchar *report, int timeoutMs)
{
    // Cleared for each call; a flag left from an earlier timeout would turn a later real failure
    // into Timeout.
    m_writeTimedOut = false;
    const Status status = FdDevice::write(report, timeoutMs);
    // The device is still there; it only did not take the report in time.
    if (status == Status::Failed && m_writeTimedOut)
        return Status::Timeout;
    return status;
}

ssize_t HidrawDevice::readOnce(uchar *raw)
{
    return ::read(fd(), raw, ReportSize);
}

HidDevice::Status HidrawDevice::read(uchar *report, int timeoutMs)
{
    // Received into a local buffer first, so the caller's report stays untouched unless the status
    // is Ok.
    uchar raw[ReportSize];
    ssize_t n = 0;
    const Status status = readMessage(raw, timeoutMs, n);
    if (status != Status::Ok)
        return status;
    if (n == ReportSize) {
        // Numbered reports come with their id first.
        std::memcpy(report, raw, ReportSize);
    } else {
        // No report ids: hidraw gives the data alone, the callers expect id 0 in front.
        report[0] = 0x00;
        std::memcpy(report + 1, raw, size_t(n));
        // With n = 8, the data fills bytes 1..8 and the remaining 56 bytes become zero; with n =
        // 64 nothing is left to pad.
        std::memset(report + 1 + n, 0, size_t(ReportSize - 1 - n));
    }
    return Status::Ok;
}

void HidrawDevice::purge()
{
    uchar raw[ReportSize];
    while (::read(fd(), raw, sizeof raw) > 0) {
    }
}

} // namespace platform
