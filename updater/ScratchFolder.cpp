#include "ScratchFolder.h"

#include <QDir>
#include <QFile>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString kPrefix = QStringLiteral("UpgradeSoftware-");

// An open, exclusively locked folder, or -1 when it cannot be opened or someone holds it.
int lockFolder(const QString &path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

ScratchFolder::ScratchFolder()
    : m_dir(QDir::tempPath() + QLatin1Char('/') + kPrefix + QStringLiteral("XXXXXX"))
{
    if (m_dir.isValid())
        m_fd = lockFolder(m_dir.path());
}

ScratchFolder::~ScratchFolder()
{
    // The folder goes first (QTemporaryDir after this body), the lock with it.
    m_dir.remove();
    if (m_fd >= 0)
        ::close(m_fd);
}

QStringList ScratchFolder::removeStale() const
{
    QStringList removed;
    const QDir temp(QDir::tempPath());
    const QStringList names = temp.entryList({kPrefix + QLatin1Char('*')}, QDir::Dirs | QDir::Hidden | QDir::NoSymLinks);
    for (const QString &name : names) {
        const QString path = temp.filePath(name);
        if (path == m_dir.path())
            continue;
        struct stat st {};
        if (::lstat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
            continue;
        // Held: an updater alive with its own update (of another private folder).
        const int fd = lockFolder(path);
        if (fd < 0)
            continue;
        if (QDir(path).removeRecursively())
            removed << path;
        ::close(fd);
    }
    return removed;
}
