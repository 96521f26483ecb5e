#pragma once

#include "FdDevice.h"

#include <QMap>
#include <QPair>

namespace platform {

// Simulated backend: a device NAME in folder is NAME.attr (its ids) and NAME.sock, a
// SOCK_SEQPACKET socket it listens on; one 65-byte message per report both ways.
class SimHidDevice : public FdDevice
{
public:
    // Sockets NAME.sock of folder with a readable NAME.attr, by file name; the path is the
    // socket's absolute path.
    static QList<Info> enumerate(const QString &folder);

    // The socket path that a NAME.attr file or a NAME.sock path belongs to, absolute.
    static QString socketPath(const QString &folder, const QString &name);

    // Which socket file a path holds: its inode and status-change time. The inode alone is
    // not enough, as a socket made right after the old one's removal often gets the same one.
    using SocketId = QPair<quint64, qint64>;

    // Every NAME.sock of folder that is a socket: its absolute path -> its id, so that a
    // socket removed and made again between two looks can be told from the old one.
    static QMap<QString, SocketId> sockets(const QString &folder);

    // Connects and waits up to GrantWaitMs for the device to grant it (one byte 0x01).
    static std::unique_ptr<HidDevice> open(const QString &path, QString *error);

    static constexpr int GrantWaitMs = 1000;

    Status read(uchar *report, int timeoutMs) override;
    void purge() override;

private:
    ssize_t writeOnce(const uchar *report) override;
    ssize_t readOnce(uchar *raw) override;
    using FdDevice::FdDevice;
};

} // namespace platform
