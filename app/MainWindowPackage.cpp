// Application package: download, check, unpack. Placeholder bodies until this area is built.
#include "MainWindow.h"

void MainWindow::OpenModelApp() {}
// An open prompt counts as handled; without one the placeholder declines.
bool MainWindow::ShowAppUpgradeDialog() { return m_upgradeDialog != nullptr; }
QString MainWindow::GetAppUpdateLog(QJsonObject) { return QString(); }
void MainWindow::StartAppDownload(QString, QString) {}
QString MainWindow::FileMd5(QString) { return QString(); }
bool MainWindow::IsUpgradeSkipped(QString) { return false; }
QString MainWindow::GetSkippedVersion(QString) { return QString(); }
void MainWindow::RemoveSkippedUpgrade(QString) {}
void MainWindow::sltProgress(qreal) {}
void MainWindow::sltDownloadFinished() {}
void MainWindow::SlotDownload_Failed() {}
void MainWindow::Extrall_ZIPFile() {}
