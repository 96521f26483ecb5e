/*
 * Reads and writes whole reports on a non-blocking descriptor, with time limits and a way for
 * other threads to end a wait. write and readMessage loop over waitFor and a single system call
 * supplied by the backend. waitFor polls the device together with an eventfd; close and cancel
 * first change an atomic and then signal that eventfd, so a woken wait can tell why. The closed
 * and disconnected flags are never reset, so an object that reached either state stays there.
 */
#include "FdDevice.h"

#include <QDebug>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace platform {

FdDevice::FdDevice(int fd, const QString &path)
    : m_fd(fd), m_path(path)
{
    // Without this descriptor the object still works, but a wait notices close only when its poll
    // returns, and cancel does not end it.
    m_wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_wakeFd < 0)
        qWarning() << "[hid] no wake-up descriptor, close will wait for the timeout:" << std::strerror(errno);
}

FdDevice::~FdDevice()
{
    // The only place the descriptors are released: no call can be inside waitFor() now.
    if (m_fd >= 0)
        ::close(m_fd);
    if (m_wakeFd >= 0)
        ::close(m_wakeFd);
}

void FdDevice::wake()
{
    if (m_wakeFd < 0)
        return;
    const uint64_t one = 1;
    ssize_t n;
    // Only an interrupted write is repeated. If the counter is full the write fails with EAGAIN,
    // but the descriptor is then readable anyway.
    do {
        n = ::write(m_wakeFd, &one, sizeof one);
    } while (n < 0 && errno == EINTR);
}

HidDevice::Status FdDevice::write(const uchar *report, int timeoutMs)
{
    // One limit for the whole call: with 1000 ms given and 300 ms used by the first wait, the next
    // one gets 700.
    const Deadline deadline(timeoutMs);
    for (;;) {
        const Status ready = waitFor(POLLOUT, deadline.left());
        if (ready != Status::Ok)
            return ready;
        const ssize_t n = writeOnce(report);
        if (n == ReportSize)
            return Status::Ok;
        // A report counts only as a whole, so the rest of a short write is not sent.
        if (n >= 0) {
            qWarning().noquote() << "[hid] short write on" << path() << n;
            return Status::Failed;
        }
        if (errno == EINTR)
            continue;
        // EAGAIN means the descriptor was no longer ready when the call was made, so the loop
        // waits again for the time left.
        if (errno != EAGAIN)
            return failure(errno, "write");
        if (deadline.left() == 0)
            return Status::Timeout;
    }
}

HidDevice::Status FdDevice::readMessage(uchar *raw, int timeoutMs, ssize_t &n)
{
    const Deadline deadline(timeoutMs);
    for (;;) {
        const Status ready = waitFor(POLLIN, deadline.left());
        if (ready != Status::Ok)
            return ready;
        n = readOnce(raw);
        // A length of 0 is also returned as Ok, so the caller must look at n.
        if (n >= 0)
            return Status::Ok;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN)
            return failure(errno, "read");
        if (deadline.left() == 0)
            return Status::Timeout;
    }
}

void FdDevice::cancel()
{
    // Counted before the wake-up, so a woken wait already sees the new number.
    m_cancelCount.fetch_add(1);
    wake();
}

void FdDevice::close()
{
    // The exchange lets only the first close signal. The descriptors stay open, as another thread
    // may still be polling them.
    if (m_closed.exchange(true))
        return;
    // Left signalled for good, so every later wait ends at once too.
    wake();
}

bool FdDevice::isOpen() const
{
    return !m_closed.load();
}

QString FdDevice::path() const
{
    return m_path;
}

void FdDevice::markDisconnected()
{
    if (!m_disconnected.exchange(true))
        qDebug().noquote() << "[hid] device gone:" << m_path;
}

HidDevice::Status FdDevice::failure(int error, const char *what)
{
    // These errors are taken to mean that the device or its peer is gone and mark the object for
    // good; others fail just this call.
    switch (error) {
    case ENODEV:
    case EPIPE:
    case ECONNRESET:
    case ENOTCONN:
    case ESHUTDOWN:
    case EIO:
        markDisconnected();
        return Status::Disconnected;
    default:
        qWarning().noquote() << "[hid]" << what << m_path << "failed:" << std::strerror(error);
        return Status::Failed;
    }
}

HidDevice::Status FdDevice::waitFor(short events, int timeoutMs)
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(qMax(0, timeoutMs));
    // Tells a cancel during this wait from an older one. If the count is 4 at entry, a leftover
    // signal still finds 4 and is ignored, while a new cancel makes it 5.
    const unsigned cancelsBefore = m_cancelCount.load();

    for (;;) {
        if (m_closed.load())
            return Status::Closed;
        if (m_disconnected.load())
            return Status::Disconnected;

        // Rounded up, so that a wait never times out before its limit (a poll may return a
        // fraction of a millisecond early, and answer limits are sums of such waits).
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd fds[2] = {{m_fd, events, 0}, {m_wakeFd, POLLIN, 0}};
        // A zero or negative limit still polls once. With no eventfd only the first entry is
        // passed, and the second keeps revents at 0.
        const int n = ::poll(fds, m_wakeFd >= 0 ? 2 : 1, int(qMax<qint64>(0, left)));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return failure(errno, "poll");
        }
        if (fds[1].revents & POLLIN) {
            if (m_closed.load())
                return Status::Closed;
            uint64_t count;
            // Emptied so that a used signal does not end the next poll at once. If this swallows
            // the signal of a close, the m_closed test of the next pass still catches it, because
            // close sets the flag first.
            while (::read(m_wakeFd, &count, sizeof count) > 0) {
            }
            if (m_cancelCount.load() != cancelsBefore)
                return Status::Cancelled;
            // A cancel meant for an earlier call: keep waiting.
        }
        // Tested before the hang-up flags, so input that arrived before the device went away can
        // still be read.
        if (fds[0].revents & events)
            return Status::Ok;
        if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
            markDisconnected();
            return Status::Disconnected;
        }
        if (Clock::now() >= deadline)
            return Status::Timeout;
    }
}

} // namespace platform
