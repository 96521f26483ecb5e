#include "ProcessTable.h"

#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// The program of a process of this user, or an empty text.
QString imageOf(const char *pidName)
{
    const QByteArray dir = QByteArray("/proc/") + pidName;
    struct stat st {};
    // /proc/PID belongs to the process's user; root can read every process's link.
    if (::stat(dir.constData(), &st) != 0 || st.st_uid != ::geteuid())
        return QString();
    char target[4096];
    const ssize_t n = ::readlink((dir + "/exe").constData(), target, sizeof(target) - 1);
    if (n <= 0)
        return QString();
    QByteArray path(target, int(n));
    // A program replaced or removed while it runs keeps its name.
    static const QByteArray deleted(" (deleted)");
    if (path.endsWith(deleted))
        path.chop(deleted.size());
    const int slash = path.lastIndexOf('/');
    return QFile::decodeName(path.mid(slash + 1));
}

} // namespace

QList<ProcessEntry> listProcesses()
{
    QList<ProcessEntry> list;
    DIR *proc = ::opendir("/proc");
    if (!proc)
        return list;
    while (dirent *e = ::readdir(proc)) {
        char *end = nullptr;
        const long long pid = std::strtoll(e->d_name, &end, 10);
        if (pid <= 0 || !end || *end != '\0')
            continue;
        const QString image = imageOf(e->d_name);
        if (!image.isEmpty())
            list.append({image, qint64(pid)});
    }
    ::closedir(proc);
    return list;
}

QString processListText()
{
    QString text;
    for (const ProcessEntry &p : listProcesses())
        text += p.imageName + QLatin1Char(' ') + QString::number(p.pid) + QLatin1Char('\n');
    return text;
}

int killProcessesByImageName(const QString &imageName, int waitMs)
{
    const qint64 self = ::getpid();
    QList<qint64> signalled;
    for (const ProcessEntry &p : listProcesses()) {
        if (p.pid == self || p.imageName.compare(imageName, Qt::CaseInsensitive) != 0)
            continue;
        if (::kill(pid_t(p.pid), SIGKILL) == 0)
            signalled.append(p.pid);
    }
    if (signalled.isEmpty())
        return 0;

    // An ended process loses its program link at once, even before its parent reaps it.
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        bool left = false;
        for (const ProcessEntry &p : listProcesses()) {
            if (signalled.contains(p.pid)) {
                left = true;
                break;
            }
        }
        if (!left || clock.elapsed() >= waitMs)
            break;
        QThread::msleep(10);
    }
    return signalled.size();
}

} // namespace platform
