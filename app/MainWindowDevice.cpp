// Device detection in the main window. Placeholder bodies until this area is built.
#include "MainWindow.h"

#include <QDebug>

void MainWindow::AutoConnectDevice(bool delayed)
{
    qDebug() << "auto connect dsp~~~~~~~~~~~~~" << delayed;
}

void MainWindow::ConnectDevice() {}
void MainWindow::OnUSBConnected() {}
void MainWindow::StopDataThread() {}
void MainWindow::Slot_FreeUsbServer() {}
void MainWindow::SLOT_USB_UnLink() {}
void MainWindow::SLOT_ReSystemOver() {}
void MainWindow::HandleDeviceArrival(const QString &) {}
void MainWindow::HandleDeviceRemoval(const QString &) {}
