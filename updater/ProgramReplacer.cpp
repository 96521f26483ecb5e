/*
 * Swaps a program file by rename, syncing the new contents and the folder. The calls build on each
 * other: writeNew prepares the new file, makeBackup keeps the old one, commit puts the new one in
 * place, and then either rollback or removeBackup uses up the backup. The helper files have fixed
 * names derived from the program path, so just one replacer may work on a program at a time.
 * Failures return false with a text in error, which must not be null.
 */
#include "ProgramReplacer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Reads errno, so it must run right after the call that failed, before another call can change it.
QString systemError(const QString &what, const QString &path)
{
    return QStringLiteral("%1 %2: %3").arg(what, path, QString::fromLocal8Bit(std::strerror(errno)));
}

bool writeAll(int fd, const char *data, qint64 size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size_t(size));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= n;
    }
    return true;
}

// Writes a fresh file (never through an existing one) with the given mode, and syncs it. The
// system's error number of a failure goes to *errorNumber.
bool writeFile(const QString &path, const char *data, qint64 size, mode_t mode, QString *error, int *errorNumber)
{
    *errorNumber = 0;
    const auto failed = [&](const char *what) {
        *errorNumber = errno;
        *error = systemError(QLatin1String(what), path);
        return false;
    };
    const QByteArray native = QFile::encodeName(path);
    // An old backup can be a hard link to the program itself, and writing through it would
    // overwrite the program. Removing the name first leaves the other name's file alone, and
    // O_EXCL then refuses anything that appears at the path in between.
    if (::unlink(native.constData()) != 0 && errno != ENOENT)
        return failed("cannot remove");
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return failed("cannot create");
    bool ok = true;
    // The final mode comes after the data, so a half-written file is not yet executable. fchmod is
    // also not cut by the umask, as the mode given to open is.
    if (!writeAll(fd, data, size))
        ok = failed("cannot write");
    else if (::fchmod(fd, mode) != 0)
        ok = failed("cannot set the mode of");
    else if (::fsync(fd) != 0)
        ok = failed("cannot sync");
    if (::close(fd) != 0 && ok)
        ok = failed("cannot close");
    if (!ok)
        ::unlink(native.constData());
    return ok;
}

} // namespace

ProgramReplacer::ProgramReplacer(const QString &programPath)
    : m_program(programPath)
{
    const QFileInfo info(programPath);
    m_folder = info.absolutePath();
    // Hidden names beside the program: same folder, same file system, so rename is atomic.
    m_new = m_folder + QStringLiteral("/.") + info.fileName() + QStringLiteral(".new");
    // For /opt/demo/App the two names are /opt/demo/.App.new and /opt/demo/.App.backup.
    m_backup = m_folder + QStringLiteral("/.") + info.fileName() + QStringLiteral(".backup");
}

bool ProgramReplacer::writeNew(const QByteArray &program, QString *error)
{
    m_pathProblem = Problem::Unwritable;
    m_errorNumber = 0;
    struct stat st {};
    // A link is refused because the rename in commit would replace the link and not the file it
    // points to. st starts zeroed, so a failed lstat counts as NotAFile.
    if (::lstat(QFile::encodeName(m_program).constData(), &st) != 0 || !S_ISREG(st.st_mode)) {
        const bool link = S_ISLNK(st.st_mode);
        m_pathProblem = link ? Problem::Link : Problem::NotAFile;
        *error = QStringLiteral("%1 is %2").arg(m_program, link ? QStringLiteral("a symbolic link")
                                                                : QStringLiteral("not a program file"));
        return false;
    }
    // The old program's permissions, and runnable by its owner in any case.
    const mode_t mode = (st.st_mode & 0777 & ~mode_t(S_IWGRP | S_IWOTH)) | S_IRUSR | S_IXUSR;
    // The mask keeps group and others from writing: 0664 becomes 0644, and then 0744 with the
    // owner's read and run bits.
    return writeFile(m_new, program.constData(), program.size(), mode, error, &m_errorNumber);
}

ProgramReplacer::Problem ProgramReplacer::problem() const
{
    // Only a failure inside writeFile leaves an error number; the others fall through to
    // m_pathProblem.
    if (m_errorNumber == ENOSPC || m_errorNumber == EDQUOT || m_errorNumber == EFBIG)
        return Problem::NoRoom;
    return m_pathProblem;
}

bool ProgramReplacer::makeBackup(QString *error)
{
    const QByteArray backup = QFile::encodeName(m_backup);
    if (::unlink(backup.constData()) != 0 && errno != ENOENT) {
        *error = systemError(QStringLiteral("cannot remove"), m_backup);
        return false;
    }
    // The link gives the same file a second name without copying. commit later moves only the
    // program's name to the new file, so the backup keeps the old contents.
    if (::link(QFile::encodeName(m_program).constData(), backup.constData()) == 0)
        return syncFolder(error);

    // File systems without hard links: a synced copy with the same mode.
    QFile old(m_program);
    if (!old.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read %1").arg(m_program);
        return false;
    }
    const QByteArray bytes = old.readAll();
    struct stat st {};
    // readAll alone does not tell a read error from the end of the file, hence the check of
    // error(). The mode comes from the open file, the one whose bytes were read.
    if (old.error() != QFileDevice::NoError || ::fstat(old.handle(), &st) != 0) {
        *error = QStringLiteral("cannot read %1").arg(m_program);
        return false;
    }
    return writeFile(m_backup, bytes.constData(), bytes.size(), st.st_mode & 0777, error, &m_errorNumber)
        && syncFolder(error);
}

bool ProgramReplacer::commit(QString *error)
{
    if (::rename(QFile::encodeName(m_new).constData(), QFile::encodeName(m_program).constData()) != 0) {
        *error = systemError(QStringLiteral("cannot rename over"), m_program);
        return false;
    }
    return syncFolder(error);
}

bool ProgramReplacer::rollback(QString *error)
{
    if (::rename(QFile::encodeName(m_backup).constData(), QFile::encodeName(m_program).constData()) != 0) {
        *error = systemError(QStringLiteral("cannot restore"), m_program);
        return false;
    }
    return syncFolder(error);
}

bool ProgramReplacer::removeBackup(QString *error)
{
    // A backup that is already gone counts as removed.
    if (::unlink(QFile::encodeName(m_backup).constData()) != 0 && errno != ENOENT) {
        *error = systemError(QStringLiteral("cannot remove"), m_backup);
        return false;
    }
    return syncFolder(error);
}

void ProgramReplacer::discardNew()
{
    ::unlink(QFile::encodeName(m_new).constData());
}

bool ProgramReplacer::syncFolder(QString *error) const
{
    // The renames and links are durable only once the folder itself is synced.
    const int fd = ::open(QFile::encodeName(m_folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        *error = systemError(QStringLiteral("cannot open"), m_folder);
        return false;
    }
    const bool ok = ::fsync(fd) == 0;
    // The text is made before close, which could change errno.
    if (!ok)
        *error = systemError(QStringLiteral("cannot sync"), m_folder);
    ::close(fd);
    return ok;
}
