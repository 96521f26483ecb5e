// Firmware update flow. Placeholder bodies until this area is built.
#include "MainWindow.h"

void MainWindow::ShowFirmwareUpgradeDialog() {}
void MainWindow::StartFirmwareUpdate() {}
void MainWindow::RunFirmwareUpdate() {}
bool MainWindow::PrepareFirmware() { return false; }
QByteArray MainWindow::DownloadFirmwareData(QString) { return QByteArray(); }
QByteArray MainWindow::ExtractFirmwarePart(QByteArray, QByteArray) { return QByteArray(); }
void MainWindow::SLOT_SetHexPersent(int) {}
void MainWindow::SLOT_SetHexProcess(QString) {}
void MainWindow::SLOT_UpData_ReOpenUSB() {}
void MainWindow::SLOT_Close_UpdateHex_Func() {}
