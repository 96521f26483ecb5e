/*
 * Prepares the per-user folder and checks files before they are used from it. The folder is
 * created first and inspected afterwards, so one that already existed passes the same type, owner
 * and mode checks as a new one. Failures return an empty path or false, with the reason in *error
 * when given.
 */
#include "PrivateFolder.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

QString fail(QString *error, const QString &why)
{
    if (error)
        *error = why;
    return QString();
}

} // namespace

QString privateFolder(QString *error)
{
    const QString runtime = QFile::decodeName(qgetenv("XDG_RUNTIME_DIR"));
    QString path;
    if (!runtime.isEmpty()) {
        // Only a missing runtime folder is made here; an existing one is left as it is.
        if (!QFileInfo::exists(runtime)) {
            QDir().mkpath(runtime);
            ::chmod(QFile::encodeName(runtime).constData(), 0700);
        }
        path = QDir(runtime).absoluteFilePath(QStringLiteral("kelvo"));
    } else {
        path = QStringLiteral("/tmp/kelvo-%1").arg(::geteuid());
    }

    const QByteArray native = QFile::encodeName(path);
    // EEXIST is no failure here: the checks below decide whether the existing entry is accepted.
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
        return fail(error, QStringLiteral("cannot create %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno))));

    // lstat: a symbolic link planted in /tmp must not redirect us.
    struct stat st {};
    if (::lstat(native.constData(), &st) != 0)
        return fail(error, QStringLiteral("cannot inspect %1").arg(path));
    if (!S_ISDIR(st.st_mode))
        return fail(error, QStringLiteral("%1 is not a folder").arg(path));
    if (st.st_uid != ::geteuid())
        return fail(error, QStringLiteral("%1 belongs to another user").arg(path));
    // Runs after the owner check, as chmod is meant for our own folder. A mode of 0755 is reduced
    // to 0700; a folder already at 0700 is not touched.
    if ((st.st_mode & 0777) != 0700 && ::chmod(native.constData(), 0700) != 0)
        return fail(error, QStringLiteral("cannot restrict %1").arg(path));
    if (error)
        error->clear();
    return path;
}

bool isOwnPrivateFile(const QString &path, QString *error)
{
    struct stat st {};
    QString why;
    // The first failed test sets the reason, and an empty reason means success. Mode 0644 passes,
    // 0664 does not.
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        why = QStringLiteral("%1 is missing").arg(path);
    else if (!S_ISREG(st.st_mode))
        why = QStringLiteral("%1 is not a regular file").arg(path);
    else if (st.st_uid != ::geteuid())
        why = QStringLiteral("%1 belongs to another user").arg(path);
    else if (st.st_mode & (S_IWGRP | S_IWOTH))
        why = QStringLiteral("%1 is writable by others").arg(path);
    if (error)
        *error = why;
    return why.isEmpty();
}

} // namespace platform
