/*
 * Plays a device over a Unix socket: a thread of its own serves one connection at a time, records
 * each report it reads and answers with the next scripted reply. start() writes the attribute file
 * and opens the socket before it starts that thread; the destructor joins the thread before
 * closing the socket it uses. Replies, babble and recorded requests are shared with the test's
 * thread under m_lock, while the switches and the delay are atomics, so a test can change them
 * during a run.
 */
#include "ScriptedDevice.h"

#include <QDir>
#include <QFile>

#include <chrono>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

ScriptedDevice::ScriptedDevice(const QString &dir, const QString &name)
    : m_attr(QDir(dir).absoluteFilePath(name + QStringLiteral(".attr")))
    , m_sock(QDir(dir).absoluteFilePath(name + QStringLiteral(".sock")))
{
}

ScriptedDevice::~ScriptedDevice()
{
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
    if (m_listen >= 0)
        ::close(m_listen);
    QFile::remove(m_sock);
    QFile::remove(m_attr);
}

void ScriptedDevice::addReply(const QByteArray &data)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_replies.append(data);
}

void ScriptedDevice::setBabble(const QByteArray &data)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_babble = data;
}

QList<QByteArray> ScriptedDevice::requests() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_requests;
}

bool ScriptedDevice::start()
{
    QFile attr(m_attr);
    if (!attr.open(QIODevice::WriteOnly) || attr.write("vendor=0x0483 product=0x5750 release=0x0200\n") < 0)
        return false;
    attr.close();

    const QByteArray native = QFile::encodeName(m_sock);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path must be shorter than sun_path, so that the zeroed address keeps a terminating zero
    // after it.
    if (native.size() >= int(sizeof addr.sun_path))
        return false;
    std::memcpy(addr.sun_path, native.constData(), size_t(native.size()));
    // SOCK_SEQPACKET keeps message limits, so one recv() takes one whole report.
    m_listen = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (m_listen < 0 || ::bind(m_listen, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0
        || ::listen(m_listen, 4) != 0)
        return false;
    m_thread = std::thread([this] { serve(); });
    return true;
}

void ScriptedDevice::send(int fd, const QByteArray &data)
{
    // Byte 0 stays zero and the data starts at byte 1. Shorter data is padded with zeros, so 20
    // bytes leave 21 to 64 zero; anything past 64 bytes is cut off.
    uchar report[65] = {};
    std::memcpy(report + 1, data.constData(), size_t(qMin(data.size(), 64)));
    ::send(fd, report, sizeof report, MSG_NOSIGNAL);
}

void ScriptedDevice::serve()
{
    int conn = -1;
    while (!m_stop) {
        if (conn < 0) {
            pollfd p{m_listen, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0)
                continue;
            conn = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn < 0)
                continue;
            const uchar grant = 0x01;
            ::send(conn, &grant, 1, MSG_NOSIGNAL);
        }
        // Checked before the poll, so while stalled nothing is read or sent and a hang-up goes
        // unnoticed too.
        if (m_stalled) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
        }
        pollfd p{conn, POLLIN, 0};
        // When no report comes, this timeout sets the pace of the babble and how soon m_stop is
        // seen.
        const int ready = ::poll(&p, 1, 2);
        if (ready > 0 && (p.revents & (POLLHUP | POLLERR))) {
            ::close(conn);
            conn = -1;
            continue;
        }
        QByteArray reply;
        if (ready > 0) {
            char buf[65];
            const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
            if (n <= 0) {
                ::close(conn);
                conn = -1;
                continue;
            }
            // Held only to record the request and take a reply, not during the delay below, so
            // requests() need not wait for it.
            std::lock_guard<std::mutex> lock(m_lock);
            m_requests.append(QByteArray(buf, int(n)));
            if (!m_replies.isEmpty())
                reply = m_replies.takeFirst();
        }
        if (!reply.isEmpty()) {
            if (m_replyDelayMs > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(m_replyDelayMs.load()));
            send(conn, reply);
        }
        QByteArray babble;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            babble = m_babble;
        }
        if (!babble.isEmpty())
            send(conn, babble);
    }
    if (conn >= 0)
        ::close(conn);
}
