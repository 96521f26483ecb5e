#pragma once

#include <QList>
#include <QString>

// This user's processes, read from /proc.
class ProcessList
{
public:
    // Processes of this user whose program file is path.
    static QList<qint64> runningFrom(const QString &path);
    // The process exists and has not ended (a zombie has ended).
    static bool isAlive(qint64 pid);
};
