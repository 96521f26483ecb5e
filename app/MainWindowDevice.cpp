// Device detection: arrival and removal, the detection step, identification by a normal-mode
// worker, and ending the link once the device is known.
#include "MainWindow.h"

#include "CheckUpgrade.h"
#include "DataCommunication.h"
#include "DeviceState.h"
#include "FirmwareState.h"
#include "HidFrame.h"
#include "ModelCatalogue.h"

#include "HidDevice.h"

#include <QDebug>
#include <QTimer>

#include <algorithm>

namespace {

// Worker reports are queued: one may arrive after the window stopped that worker (a tile was
// picked, the device was removed) or replaced it. Such a report comes too late to act on.
bool isLateReport(const QObject *from, const DataCommunication *current)
{
    const auto *worker = qobject_cast<const DataCommunication *>(from);
    return worker && (worker != current || worker->stopRequested());
}

bool isPresent(const QString &path)
{
    const QList<platform::HidDevice::Info> devices = platform::HidDevice::enumerate();
    return std::any_of(devices.cbegin(), devices.cend(), [&path](const platform::HidDevice::Info &info) {
        return info.path.compare(path, Qt::CaseInsensitive) == 0;
    });
}

} // namespace

void MainWindow::HandleDeviceArrival(const QString &path)
{
    m_noDevice = false;
    // The device list belongs to a running flow; it is looked at again once the flow has ended.
    if (InLongFlow()) {
        m_heldArrival = path;
        HoldDetection();
        return;
    }
    if (!g_commActive && !m_startupBusy) {
        g_usbPath = path;
        AutoConnectDevice(false);
    }
}

void MainWindow::HandleDeviceRemoval(const QString &path)
{
    if (path.compare(g_usbPath, Qt::CaseInsensitive) != 0)
        return;

    // An answer to the firmware query of the device that went is not for the next one.
    if (m_checkUpgrade)
        m_checkUpgrade->forgetFirmwareRequest();
    m_deviceRemoved = true;
    if (InLongFlow()) {
        // The flow's own transfer meets the loss below; the list is looked at after the flow.
        HoldDetection();
    } else {
        // A normal-mode worker of the vanished device does no more useful work.
        StopDataThread();
        if (!m_hidTool.FindUSBDevices()) {
            m_noDevice = true;
            SetMainStatus(MainStatus::NoDevice);
        } else {
            g_commActive = false;
            AutoConnectDevice(true);
        }
    }

    if (g_usbConnected && g_commActive) {
        // The device restarts after each start command. A removal that reaches the window only
        // once the device is back (and reopened) is of the replaced connection; a real loss of
        // the open one the worker meets by itself.
        if (g_firmwareUpdating && isPresent(path))
            return;
        const int cmd = g_hexCurrentCmd;
        if (cmd == int(HidCommand::UpdateStart)) {
            // The device restarts after this command; the worker waits for it to come back.
            g_usbConnected = false;
        } else if (cmd != int(HidCommand::Connect)) {
            qDebug() << "device out!!!";
            g_usbIndex = 0;
            SLOT_USB_UnLink();
            g_usbPath.clear();
        }
    }
}

void MainWindow::EndStartupBlock()
{
    m_startupBusy = false;
    AutoConnectDevice(true);
}

void MainWindow::AutoConnectDevice(bool delayed)
{
    qDebug() << "auto connect dsp~~~~~~~~~~~~~" << isHidden() << m_startupBusy << g_machineList.isEmpty();
    if (InLongFlow()) {
        HoldDetection();
        return;
    }
    if (isHidden() || m_startupBusy || g_machineList.isEmpty() || g_commActive)
        return;
    g_usbIndex = 0;
    SetMainStatus(MainStatus::Detecting);
    if (delayed)
        m_deviceTimer->start(1000);
    else
        ConnectDevice();
}

void MainWindow::ConnectDevice()
{
    if (InLongFlow()) {
        HoldDetection();
        return;
    }
    if (m_dataComm) {
        // The previous worker is still finishing: run this step once it has.
        m_connectPending = true;
        return;
    }
    if (m_hidTool.ConnectUSB())
        OnUSBConnected();
    else
        SetMainStatus(MainStatus::NoDevice);
}

void MainWindow::OnUSBConnected()
{
    // A device is identified anew: a firmware answer still on its way is for the one before.
    if (m_checkUpgrade)
        m_checkUpgrade->forgetFirmwareRequest();
    g_commActive = true;
    qDebug() << "~~~~~~~~~~~~USB_Is_connected~~~~~~~~~~";
    m_dataComm = new DataCommunication;
    connect(m_dataComm, &QThread::finished, this, &MainWindow::Slot_FreeUsbServer);
    connect(m_dataComm, &DataCommunication::USB_Closed, this, &MainWindow::SLOT_USB_UnLink, Qt::QueuedConnection);
    connect(m_dataComm, &DataCommunication::readSysDataOver, this, &MainWindow::SLOT_ReSystemOver,
            Qt::QueuedConnection);
    m_dataComm->ReadSystemInfo();
    m_dataComm->start(QThread::InheritPriority);
}

void MainWindow::SLOT_ReSystemOver()
{
    if (isLateReport(sender(), m_dataComm))
        return;
    // Identified as a flow began: the screen is the flow's, the device is identified again after.
    if (InLongFlow()) {
        HoldDetection();
        SLOT_USB_UnLink();
        return;
    }
    const int index = g_selectedModelIndex;
    const bool known = index >= 0 && index < g_machineList.size();
    const MachineInfo row = known ? g_machineList.at(index) : MachineInfo();
    if (known && g_commActive && !g_deviceVersion.isEmpty() && !row.firmwarePrompted && !row.isA2b
        && m_checkUpgrade) {
        m_checkUpgrade->requestFirmwareInfo();
    } else {
        SetMainStatus(MainStatus::DeviceReady);
    }
    SLOT_USB_UnLink();
}

void MainWindow::SLOT_USB_UnLink()
{
    if (!g_commActive || isLateReport(sender(), m_dataComm))
        return;
    StopDataThread();
    m_hidTool.CloseUSB();
    if (g_firmwareUpdating) {
        if (m_hexRunning)
            FirmwareTransferFailed();
        return;
    }
    if (g_modelMatched)
        return;
    if (InLongFlow()) {
        HoldDetection();
        return;
    }

    // Not identified: try the next listed device, or give up.
    m_hidTool.FindUSBDevices();
    const int n = g_usbPathList.size();
    if (n > 1) {
        ++g_usbIndex;
        if (g_usbIndex < n) {
            ConnectDevice();
            return;
        }
    }
    g_usbIndex = 0;
    SetMainStatus(MainStatus::NotSupported);
}

void MainWindow::StopDataThread()
{
    if (m_dataComm && m_dataComm->isRunning())
        m_dataComm->StopThread();
}

void MainWindow::Slot_FreeUsbServer()
{
    if (m_dataComm) {
        m_dataComm->deleteLater();
        m_dataComm = nullptr;
        qDebug() << "[free usb server]";
    }
    m_hidTool.CloseUSB();
    // A firmware worker stopped from elsewhere (the model refresh stops any worker) ended
    // before its update did: that update has failed, and firmware mode ends with it.
    if (m_hexRunning)
        FirmwareTransferFailed();
    if (m_connectPending) {
        m_connectPending = false;
        ConnectDevice();
    }
}
