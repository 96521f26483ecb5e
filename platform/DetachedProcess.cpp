#include "DetachedProcess.h"

#include "WinCommandLine.h"

#include <QProcess>
#include <QStringList>

namespace platform {

bool startDetachedCommandLine(const QString &commandLine)
{
    QStringList items = splitWinCommandLine(commandLine);
    if (items.isEmpty() || items.first().isEmpty())
        return false;
    const QString program = items.takeFirst();
    // QProcess reports a failed exec of the detached child (through a pipe), so a missing or
    // non-executable program gives false here. It also starts the child in a new session.
    return QProcess::startDetached(program, items);
}

} // namespace platform
