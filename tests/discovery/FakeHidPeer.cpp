/*
 * Plays a device behind a Unix socket, so that transport code has something to connect to. The
 * public methods run on the caller's thread, while a single worker thread accepts, reads, writes
 * and closes connections. The two sides share the fields under m_lock, and a byte in the wake pipe
 * tells the worker to look at them. Call start() before the other calls can have an effect; stop()
 * ends the worker before it takes the descriptors away.
 */
#include "FakeHidPeer.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

FakeHidPeer::FakeHidPeer(const QString &dir, const QString &name, const QString &ids)
    : m_dir(dir), m_name(name), m_ids(ids)
{
}

FakeHidPeer::~FakeHidPeer()
{
    stop();
}

QString FakeHidPeer::path() const
{
    return QDir(m_dir).absoluteFilePath(m_name + QStringLiteral(".sock"));
}

bool FakeHidPeer::start()
{
    QFile attr(QDir(m_dir).filePath(m_name + QStringLiteral(".attr")));
    if (!attr.open(QIODevice::WriteOnly) || attr.write(m_ids.toLatin1() + '\n') < 0)
        return false;
    attr.close();

    const QByteArray native = QFile::encodeName(path());
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path must leave room for its terminating zero, which comes from the zeroed addr.
    if (native.size() >= int(sizeof addr.sun_path))
        return false;
    std::memcpy(addr.sun_path, native.constData(), size_t(native.size()));
    // SOCK_SEQPACKET keeps message boundaries, so one recv() in run() yields one message as it was
    // sent.
    m_listenFd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (m_listenFd < 0 || ::bind(m_listenFd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0
        || ::listen(m_listenFd, 8) != 0 || ::pipe2(m_wakePipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    // The thread starts last, because run() uses the listening socket and the pipe at once and
    // without the lock.
    m_thread = std::thread([this] { run(); });
    return true;
}

void FakeHidPeer::command(char c)
{
    if (m_wakePipe[1] >= 0)
        (void)!::write(m_wakePipe[1], &c, 1);
}

void FakeHidPeer::stop()
{
    // Join before closing anything: the worker polls these descriptors until it returns. A second
    // call finds no joinable thread and only -1 descriptors, so the destructor can follow an
    // explicit stop().
    if (m_thread.joinable()) {
        command('q');
        m_thread.join();
    }
    if (m_listenFd >= 0) {
        ::close(m_listenFd);
        m_listenFd = -1;
        QFile::remove(path());
        QFile::remove(QDir(m_dir).filePath(m_name + QStringLiteral(".attr")));
    }
    for (int &fd : m_wakePipe) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
}

void FakeHidPeer::dropHolder()
{
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // The request is stored before the wake byte is written, so the worker finds it when it
        // wakes.
        m_dropRequested = true;
    }
    command('d');
}

bool FakeHidPeer::send(const QByteArray &message)
{
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_holderFd < 0)
            return false;
        // Only queued here. The worker does the writing, so true does not mean that the message
        // has been sent.
        m_outgoing.append(message);
    }
    command('s');
    return true;
}

bool FakeHidPeer::isHeld() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_holderFd >= 0;
}

int FakeHidPeer::connections() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_connections;
}

QList<QByteArray> FakeHidPeer::received() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_received;
}

bool FakeHidPeer::waitForReceived(int count, int timeoutMs) const
{
    QElapsedTimer t;
    t.start();
    // Counts all messages since the object was made, as the list is never emptied.
    while (received().size() < count) {
        if (t.elapsed() > timeoutMs)
            return false;
        QThread::msleep(2);
    }
    return true;
}

bool FakeHidPeer::waitForHolder(bool held, int timeoutMs) const
{
    QElapsedTimer t;
    t.start();
    while (isHeld() != held) {
        if (t.elapsed() > timeoutMs)
            return false;
        QThread::msleep(2);
    }
    return true;
}

void FakeHidPeer::run()
{
    auto closeHolder = [this] {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_holderFd >= 0)
            ::close(m_holderFd);
        m_holderFd = -1;
        m_outgoing.clear();
    };

    for (;;) {
        int holder;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            // The copy stays valid after unlocking, because only this thread changes m_holderFd.
            holder = m_holderFd;
        }
        pollfd fds[3] = {{m_wakePipe[0], POLLIN, 0}, {m_listenFd, POLLIN, 0}, {holder, POLLIN, 0}};
        if (::poll(fds, holder >= 0 ? 3 : 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[0].revents & POLLIN) {
            char c;
            bool quit = false;
            // Empties the pipe, which is non-blocking so that the last read fails instead of
            // hanging. Only 'q' matters as a value; several commands may be handled in one round.
            while (::read(m_wakePipe[0], &c, 1) == 1)
                quit = quit || c == 'q';
            if (quit) {
                closeHolder();
                return;
            }
            bool drop;
            QList<QByteArray> out;
            {
                std::lock_guard<std::mutex> lock(m_lock);
                drop = m_dropRequested;
                m_dropRequested = false;
                // Takes the whole queue so that sending needs no lock. Messages queued before a
                // drop go out before the connection closes.
                out.swap(m_outgoing);
            }
            for (const QByteArray &m : qAsConst(out))
                (void)!::send(holder, m.constData(), size_t(m.size()), MSG_NOSIGNAL);
            if (drop)
                closeHolder();
            // The holder may be closed now, which makes fds stale. Pending input is reported again
            // by the next poll.
            continue;
        }
        // The holder first: a hang-up seen here frees the device for a waiting connect.
        if (holder >= 0 && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) {
            char buf[256];
            const ssize_t n = ::recv(holder, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) {
                std::lock_guard<std::mutex> lock(m_lock);
                m_received.append(QByteArray(buf, int(n)));
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                closeHolder();
            }
        }
        if (fds[1].revents & POLLIN) {
            const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                std::lock_guard<std::mutex> lock(m_lock);
                ++m_connections;
                // A holder that has just closed its end may not have been seen yet.
                if (m_holderFd >= 0) {
                    pollfd p{m_holderFd, POLLRDHUP, 0};
                    if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLRDHUP))) {
                        ::close(m_holderFd);
                        m_holderFd = -1;
                        m_outgoing.clear();
                    }
                }
                // Decided after the check above, so a reopen straight after a close gets 0x01 even
                // when the old connection was still recorded.
                const char grant = m_holderFd < 0 ? 0x01 : 0x00;
                (void)!::send(fd, &grant, 1, MSG_NOSIGNAL);
                if (grant == 0x01)
                    m_holderFd = fd;
                else
                    ::close(fd);
            }
        }
    }
}
