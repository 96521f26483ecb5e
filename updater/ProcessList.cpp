/*
 * Finds running processes by their program file: runningFrom walks the numbered /proc entries,
 * keeps those of this user whose exe link equals the path, and lets isAlive drop the ones that
 * have ended.
 */
#include "ProcessList.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>
#include <unistd.h>

QList<qint64> ProcessList::runningFrom(const QString &path)
{
    QList<qint64> pids;
    // The comparison is by text and the kernel's link is already resolved, so path must not run
    // through symbolic links. Once a program file is removed or renamed over, its link ends in "
    // (deleted)" and no longer matches.
    const QString wanted = QFileInfo(path).absoluteFilePath();
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool number = false;
        const qint64 pid = entry.toLongLong(&number);
        if (!number || pid == ::getpid())
            continue;
        const QByteArray dir = QFile::encodeName(QStringLiteral("/proc/") + entry);
        struct stat st {};
        if (::stat(dir.constData(), &st) != 0 || st.st_uid != ::geteuid())
            continue;
        if (QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(entry)) == wanted && isAlive(pid))
            pids << pid;
    }
    return pids;
}

bool ProcessList::isAlive(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    // "pid (name) S ...": the state follows the last ")".
    const QByteArray line = stat.readAll();
    // The name may itself contain ")", hence the last one. In "7 (sh) S 1" it is at index 5 and
    // the state at 7.
    const int close = line.lastIndexOf(')');
    if (close < 0 || close + 2 >= line.size())
        return false;
    const char state = line.at(close + 2);
    return state != 'Z' && state != 'X';
}
