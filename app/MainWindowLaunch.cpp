// Application launch, supervision and messages. Placeholder bodies until this area is built.
#include "MainWindow.h"

bool MainWindow::StartDetachedProcess(QString, QStringList) { return false; }
QString MainWindow::FindRunningApp(QString) { return QString(); }
void MainWindow::KillRunningApps() {}
void MainWindow::HandleAppMessage(QString) {}
void MainWindow::Slot_CheckThisHideShow() {}
