#pragma once

#include <QList>
#include <QString>

namespace platform {

// The running processes of this user, from /proc. The image name is the base name of the
// process's program (/proc/PID/exe), as a process list shows it; processes whose program
// cannot be read (other users', kernel threads, zombies) are not listed.
struct ProcessEntry {
    QString imageName;
    qint64 pid = 0;
};

QList<ProcessEntry> listProcesses();

// The process list as text: one line per process, the image name, a blank and the PID.
QString processListText();

// Ends (SIGKILL) every process of this user, other than this one, whose image name equals
// imageName ignoring case, then waits until they have left the list, at most waitMs.
// Returns the number of processes signalled.
int killProcessesByImageName(const QString &imageName, int waitMs = 2000);

} // namespace platform
