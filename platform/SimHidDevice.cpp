#include "SimHidDevice.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <cerrno>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace platform {

namespace {

// One line: vendor=0x0483 product=0x5750 release=0x0200, optionally port=P; without a port
// the device's name is its port.
bool readAttributes(const QString &attrFile, const QString &name, HidDevice::Info &info)
{
    QFile f(attrFile);
    if (!f.open(QIODevice::ReadOnly))
        return false;
    const QString line = QString::fromLatin1(f.readLine(256));
    static const QRegularExpression re(
        QStringLiteral("vendor=0x([0-9A-Fa-f]{1,4})\\s+product=0x([0-9A-Fa-f]{1,4})\\s+release=0x([0-9A-Fa-f]{1,4})"
                       "(?:[ \\t]+port=(\\S+))?"));
    const auto m = re.match(line);
    if (!m.hasMatch())
        return false;
    info.vendorId = quint16(m.captured(1).toUInt(nullptr, 16));
    info.productId = quint16(m.captured(2).toUInt(nullptr, 16));
    info.release = quint16(m.captured(3).toUInt(nullptr, 16));
    info.port = m.captured(4).isEmpty() ? name : m.captured(4);
    return true;
}

} // namespace

QString SimHidDevice::socketPath(const QString &folder, const QString &name)
{
    return QDir(folder).absoluteFilePath(name + QStringLiteral(".sock"));
}

QMap<QString, SimHidDevice::SocketId> SimHidDevice::sockets(const QString &folder)
{
    QMap<QString, SocketId> found;
    // Sockets are "system" files to QDir.
    const QStringList files = QDir(folder).entryList({QStringLiteral("*.sock")}, QDir::System);
    for (const QString &file : files) {
        const QString path = socketPath(folder, file.left(file.size() - 5));
        struct stat st;
        if (::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISSOCK(st.st_mode))
            found.insert(path, SocketId(quint64(st.st_ino), qint64(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec));
    }
    return found;
}

QList<HidDevice::Info> SimHidDevice::enumerate(const QString &folder)
{
    QList<Info> found;
    const QMap<QString, SocketId> present = sockets(folder);
    for (auto it = present.cbegin(); it != present.cend(); ++it) {
        Info info;
        info.path = it.key();
        const QString base = info.path.left(info.path.size() - 5);
        if (readAttributes(base + QStringLiteral(".attr"), QFileInfo(base).fileName(), info))
            found.append(info);
    }
    return found;
}

std::unique_ptr<HidDevice> SimHidDevice::open(const QString &path, QString *error)
{
    auto fail = [error](const QString &why) -> std::unique_ptr<HidDevice> {
        if (error)
            *error = why;
        return nullptr;
    };

    const QByteArray native = QFile::encodeName(path);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // A path as long as the whole array is refused too: the last byte must stay zero as the
    // terminator, which the zeroed addr provides.
    if (native.size() >= int(sizeof addr.sun_path))
        return fail(QStringLiteral("socket path too long"));
    std::memcpy(addr.sun_path, native.constData(), size_t(native.size()));

    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return fail(QString::fromLocal8Bit(std::strerror(errno)));
    // Owns fd from here on, so every early return closes it.
    std::unique_ptr<SimHidDevice> device(new SimHidDevice(fd, path));

    // One deadline covers both the connection and the grant, so the two waits together stay within
    // GrantWaitMs.
    const Deadline deadline(GrantWaitMs);
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
        if (errno != EINPROGRESS && errno != EAGAIN)
            return fail(QString::fromLocal8Bit(std::strerror(errno)));
        pollfd p{fd, POLLOUT, 0};
        int soError = 0;
        socklen_t len = sizeof soError;
        // POLLOUT alone does not mean success; SO_ERROR holds the outcome of a connect that
        // finished in the background.
        if (::poll(&p, 1, deadline.left()) <= 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) != 0
            || soError != 0)
            return fail(QStringLiteral("cannot connect"));
    }

    // The device's first message tells whether this connection holds it.
    for (;;) {
        const Status ready = device->waitFor(POLLIN, deadline.left());
        if (ready == Status::Timeout)
            return fail(QStringLiteral("no answer from the device"));
        if (ready != Status::Ok)
            return fail(QStringLiteral("refused by the device"));
        uchar grant = 0;
        const ssize_t n = ::recv(fd, &grant, 1, MSG_DONTWAIT);
        // Nothing was received yet, so wait again, with only the time that remains.
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        // A peer that closes without granting gives n = 0 and is also reported as held.
        if (n != 1 || grant != 0x01)
            return fail(QStringLiteral("held by another program"));
        return device;
    }
}

ssize_t SimHidDevice::writeOnce(const uchar *report)
{
    // MSG_NOSIGNAL makes a closed peer show up as an EPIPE error instead of a SIGPIPE that would
    // by default end the process.
    return ::send(fd(), report, ReportSize, MSG_DONTWAIT | MSG_NOSIGNAL);
}

ssize_t SimHidDevice::readOnce(uchar *raw)
{
    // MSG_TRUNC returns the message's full length even when it exceeds the buffer, so read() can
    // notice an oversized report.
    return ::recv(fd(), raw, ReportSize, MSG_DONTWAIT | MSG_TRUNC);
}

HidDevice::Status SimHidDevice::read(uchar *report, int timeoutMs)
{
    uchar raw[ReportSize];
    ssize_t n = 0;
    const Status status = readMessage(raw, timeoutMs, n);
    if (status != Status::Ok)
        return status;
    if (n == 0) {
        // The device closed its end.
        markDisconnected();
        return Status::Disconnected;
    }
    if (n != ReportSize)
        qWarning().noquote() << "[hid] simulated device" << path() << "sent" << n << "bytes, expected" << ReportSize;
    // Limits the copy to what raw holds: n = 70 copies 65 bytes, while n = 10 copies 10 and pads
    // 55 with zeros.
    const size_t got = size_t(qMin<ssize_t>(n, ReportSize));
    std::memcpy(report, raw, got);
    std::memset(report + got, 0, ReportSize - got);
    return Status::Ok;
}

void SimHidDevice::purge()
{
    uchar raw[ReportSize];
    for (;;) {
        const ssize_t n = ::recv(fd(), raw, sizeof raw, MSG_DONTWAIT);
        // A close found while draining is recorded here, since the loop ends without a status to
        // return.
        if (n == 0)
            markDisconnected();
        if (n <= 0)
            return;
    }
}

} // namespace platform
