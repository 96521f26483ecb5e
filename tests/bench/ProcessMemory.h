#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

// Memory figures of this process from /proc, for the benchmarks.

// A "kB" field of /proc/self/status such as "VmRSS:"; -1 when unreadable.
inline qint64 statusKb(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(int(qstrlen(field))).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

// Resets the peak to the current resident size (Linux 4.0+); false when not possible.
inline bool resetPeak()
{
    QFile refs(QStringLiteral("/proc/self/clear_refs"));
    return refs.open(QIODevice::WriteOnly) && refs.write("5") == 1;
}
