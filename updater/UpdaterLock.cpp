/*
 * Holds an exclusive flock on one file, with the open descriptor as the only state: m_fd is 0 or
 * above exactly while the lock is held. take() stores it only once the lock is won, and release()
 * closes it.
 */
#include "UpdaterLock.h"

#include "PrivateFolder.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

UpdaterLock::~UpdaterLock()
{
    release();
}

// The file itself stays on disk; its presence alone does not mean that an updater runs. A second
// call does nothing.
void UpdaterLock::release()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

UpdaterLock::Result UpdaterLock::take(QString *error)
{
    // flock belongs to the open file, so opening it again here would meet our own lock and report
    // HeldByAnother.
    if (m_fd >= 0)
        return Taken;
    const QString folder = platform::privateFolder(error);
    if (folder.isEmpty())
        return Unavailable;
    const QString path = folder + QStringLiteral("/updater.lock");
    // Close-on-exec: the programs the updater starts must not carry the lock on.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        *error = QStringLiteral("cannot open %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return Unavailable;
    }
    // LOCK_NB makes a held lock fail at once instead of blocking the caller.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const bool held = errno == EWOULDBLOCK;
        *error = held ? QStringLiteral("%1 is held by another updater").arg(path)
                      : QStringLiteral("cannot lock %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        ::close(fd);
        return held ? HeldByAnother : Unavailable;
    }
    m_fd = fd;
    return Taken;
}
