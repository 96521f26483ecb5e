/*
 * Finds the launcher's local socket and exchanges one message with it over a fresh connection.
 * launcherSocketPath checks the folder first and gives an empty path when the token must not go
 * there, so callers test for that before calling sendAppMessage. One clock, started just before
 * connecting, covers connecting, writing and reading together. Failures come back as a SendResult
 * with a short text in detail, both set through fail.
 */
#include "StandinMessage.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

QString launcherSocketPath(const QString &windowTitle, QString *error)
{
    const QString runtime = QFile::decodeName(qgetenv("XDG_RUNTIME_DIR"));
    const QString folder = runtime.isEmpty() ? QStringLiteral("/tmp/kelvo-%1").arg(::geteuid())
                                             : QDir(runtime).absoluteFilePath(QStringLiteral("kelvo"));
    // The launcher's own rule: a real folder of this user, closed to others. Anything else may
    // be someone else's socket, and the token must not go there.
    const QByteArray native = QFile::encodeName(folder);
    struct stat st {};
    QString why;
    // lstat does not follow a link, so a symbolic link to a good folder ends as "not a folder"
    // below.
    if (::lstat(native.constData(), &st) != 0) {
        // No folder, no socket: connecting finds no launcher.
        if (errno != ENOENT)
            why = QStringLiteral("cannot inspect %1").arg(folder);
    } else if (!S_ISDIR(st.st_mode))
        why = QStringLiteral("%1 is not a folder").arg(folder);
    else if (st.st_uid != ::geteuid())
        why = QStringLiteral("%1 belongs to another user").arg(folder);
    else if ((st.st_mode & 0777) != 0700 && ::chmod(native.constData(), 0700) != 0)
        why = QStringLiteral("cannot restrict %1").arg(folder);
    if (error)
        *error = why;
    // With XDG_RUNTIME_DIR=/run/user/1000 and the title "Demo" this gives
    // /run/user/1000/kelvo/Demo.msg.
    return why.isEmpty() ? folder + QLatin1Char('/') + windowTitle + QStringLiteral(".msg") : QString();
}

namespace {

SendResult fail(SendResult result, QString *detail, const QString &why)
{
    if (detail)
        *detail = why;
    return result;
}

// Waits for fd to become ready for events, at most until the deadline.
bool waitFor(int fd, short events, const QElapsedTimer &clock, int timeoutMs)
{
    for (;;) {
        // Recomputed on each pass, so a poll cut short by a signal resumes with the time that is
        // left, not with the full limit.
        const qint64 left = timeoutMs - clock.elapsed();
        if (left <= 0)
            return false;
        pollfd p{fd, events, 0};
        const int r = ::poll(&p, 1, int(left));
        // Also true when poll reports only an error or a hang-up; the send or recv that follows
        // then returns the failure.
        if (r > 0)
            return true;
        if (r == 0)
            return false;
        if (errno != EINTR)
            return false;
    }
}

} // namespace

SendResult sendAppMessage(const QString &socketPath, const QString &text, int timeoutMs, QString *detail)
{
    const QByteArray path = QFile::encodeName(socketPath);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Strictly shorter, to keep room for the ending zero byte: sun_path has 108 bytes on Linux, so
    // 107 is the longest path. addr starts zeroed, which supplies that byte.
    if (path.size() >= int(sizeof(addr.sun_path)))
        return fail(SendResult::NoLauncher, detail, QStringLiteral("socket path too long"));
    std::memcpy(addr.sun_path, path.constData(), size_t(path.size()));

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return fail(SendResult::NoLauncher, detail, QString::fromLocal8Bit(std::strerror(errno)));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};

    QElapsedTimer clock;
    clock.start();
    // Non-blocking throughout: a full backlog (EAGAIN) is retried until the time limit.
    while (::connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof(addr)) != 0) {
        if ((errno != EAGAIN && errno != EINTR) || clock.elapsed() >= timeoutMs)
            return fail(SendResult::NoLauncher, detail, QString::fromLocal8Bit(std::strerror(errno)));
        ::usleep(10000);
    }
    QByteArray message = text.toUtf8();
    message.append('\0');
    qint64 sent = 0;
    while (sent < message.size()) {
        if (!waitFor(fd, POLLOUT, clock, timeoutMs))
            return fail(SendResult::NoAnswer, detail, QStringLiteral("cannot write"));
        // MSG_NOSIGNAL turns a connection closed by the launcher into an error here instead of a
        // SIGPIPE that would end the process. A short write is normal: the loop sends the rest.
        const ssize_t n = ::send(fd, message.constData() + sent, size_t(message.size() - sent), MSG_NOSIGNAL);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            return fail(SendResult::NoAnswer, detail, QStringLiteral("write failed"));
        sent += n;
    }

    char reply[8];
    int got = 0;
    // A stream may hand over the answer in pieces, say 3 bytes and then 5, so it is collected
    // until all 8 are there. A close after the first 3 gives "closed after 3 bytes".
    while (got < 8) {
        if (!waitFor(fd, POLLIN, clock, timeoutMs))
            return fail(SendResult::NoAnswer, detail, QStringLiteral("no answer"));
        const ssize_t n = ::recv(fd, reply + got, size_t(8 - got), 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            return fail(SendResult::NoAnswer, detail, QStringLiteral("closed after %1 bytes").arg(got));
        got += int(n);
    }
    // A first byte of 1 followed by seven zeros gives WrongAnswer with the detail
    // 0100000000000000.
    for (char c : reply) {
        if (c != 0)
            return fail(SendResult::WrongAnswer, detail, QString::fromLatin1(QByteArray(reply, 8).toHex()));
    }
    if (detail)
        detail->clear();
    return SendResult::Answered;
}

const char *sendResultName(SendResult result)
{
    switch (result) {
    case SendResult::Answered:
        return "answered";
    case SendResult::NoLauncher:
        return "no-launcher";
    case SendResult::NoAnswer:
        return "no-answer";
    case SendResult::WrongAnswer:
        return "wrong-answer";
    case SendResult::Refused:
        return "refused";
    }
    return "?";
}
