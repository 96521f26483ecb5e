// Application launch, supervision and messages.
#include "MainWindow.h"

#include "DetachedProcess.h"
#include "WinCommandLine.h"

bool MainWindow::StartDetachedProcess(QString program, QStringList arguments)
{
    // The Windows command line is the contract with the started program; the platform layer
    // undoes it by the same rule.
    return platform::startDetachedCommandLine(platform::buildWinCommandLine(program, arguments));
}

QString MainWindow::FindRunningApp(QString) { return QString(); }
void MainWindow::KillRunningApps() {}
void MainWindow::HandleAppMessage(QString) {}
void MainWindow::Slot_CheckThisHideShow() {}
