// Firmware update flow: the prompt, the waits for the previous link and for the device, the
// download and split of the firmware file, the transfer's progress, the reopen after each
// restart, and the end of the update either way.
#include "MainWindow.h"
#include "ui_MainWindow.h"

#include "CheckUpgrade.h"
#include "DataCommunication.h"
#include "DeviceState.h"
#include "FirmwareFile.h"
#include "FirmwareFlowTimings.h"
#include "FirmwareState.h"
#include "HidDevice.h"
#include "ModelCatalogue.h"
#include "ServiceEndpoint.h"
#include "UpgradeDialog.h"

#include <QApplication>
#include <QDebug>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QTimer>
#include <QUrl>

int g_linkWaitRetries = 0;
int g_deviceWaitRetries = 0;

namespace {

// Holds back user input while the firmware file downloads, except on the window's close
// button, so that the program can still be closed during the wait.
class InputHold : public QObject
{
public:
    explicit InputHold(QWidget *closeButton)
        : m_closeButton(closeButton)
    {
        qApp->installEventFilter(this);
    }
    ~InputHold() override { qApp->removeEventFilter(this); }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::MouseMove:
            return watched != m_closeButton;
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
        case QEvent::Wheel:
        case QEvent::ShortcutOverride:
        case QEvent::TouchBegin:
        case QEvent::TouchUpdate:
        case QEvent::TouchEnd:
            return true;
        default:
            return false;
        }
    }

private:
    QWidget *m_closeButton;
};

const char *refusal(FirmwareFile::Result result)
{
    switch (result) {
    case FirmwareFile::NoPart:
        return "no part";
    case FirmwareFile::ShortDsp:
        return "DSP part too short";
    case FirmwareFile::MisplacedDsp:
        return "DSP tag not at the start";
    case FirmwareFile::SecondDsp:
        return "more than one DSP tag";
    case FirmwareFile::Ok:
        break;
    }
    return "";
}

} // namespace

void MainWindow::ShowFirmwareUpgradeDialog()
{
    if (m_upgradeDialog)
        return;
    MachineInfo *model = selectedModel();
    if (!model)
        return;
    const int index = g_selectedModelIndex;
    const QString offeredUrl = model->firmwareUrl;
    const bool beta = model->firmwareInfo.value(QStringLiteral("isDebug")) == QJsonValue(true);

    m_upgradeDialog = new UpgradeDialog;
    m_upgradeDialog->SetUpgradeInfo(UpgradeFirmware, GetAppUpdateLog(model->firmwareInfo), beta);
    const QPoint centre = geometry().center();
    m_upgradeDialog->move(centre - QPoint(m_upgradeDialog->width() / 2, m_upgradeDialog->height() / 2));
    m_upgradeDialog->exec();

    // The catalogue may have been rebuilt while the prompt was open.
    model = index < g_machineList.size() ? &g_machineList[index] : nullptr;
    if (m_upgradeDialog->m_accepted) {
        // Later tries of the start use this address, not the emptied field.
        m_firmwareUrl = offeredUrl;
        StartFirmwareUpdate();
        if (index < g_machineList.size())
            g_machineList[index].firmwareUrl.clear();
    } else {
        if (model)
            model->firmwarePrompted = true;
        SetMainStatus(MainStatus::DeviceReady);
    }
    delete m_upgradeDialog;
    m_upgradeDialog = nullptr;
}

void MainWindow::StartFirmwareUpdate()
{
    // The first try: the update's flow begins, bound to the device accepted at the prompt.
    if (m_flow != Flow::Firmware) {
        BeginFlow(Flow::Firmware);
        BindFirmwareDevice(g_usbPath);
    }
    // An answer to the query made before the update no longer says anything about the device.
    if (m_checkUpgrade)
        m_checkUpgrade->forgetFirmwareRequest();
    SLOT_USB_UnLink();
    if (m_dataComm) {
        if (g_linkWaitRetries > 2) {
            g_linkWaitRetries = 0;
            FirmwareStartFailed(MainStatus::FirmwareUpdateFailed);
        } else {
            ++g_linkWaitRetries;
            qDebug() << "~~~~~~~~mTimer~~~~~~~~~" << g_linkWaitRetries;
            // LinkWaitRetryHandler
            QTimer::singleShot(g_firmwareFlowTimings.linkWaitMs, this, [this] { StartFirmwareUpdate(); });
        }
        return;
    }
    g_linkWaitRetries = 0;
    const bool found = m_hidTool.FindUSBDevices();
    const int present = g_usbPathList.size();
    // Several devices: the warning, whether the accepted one is among them or not.
    if (present < 2 && !(found && (m_firmwarePort.isEmpty() || FirmwareDevicePresent()))) {
        if (g_deviceWaitRetries > 2) {
            g_deviceWaitRetries = 0;
            FirmwareStartFailed(MainStatus::FirmwareUpdateFailed);
        } else {
            ++g_deviceWaitRetries;
            qDebug() << "~~~~~~~~~mServerTimer~~~~~~~~" << g_deviceWaitRetries;
            // DeviceWaitRetryHandler
            QTimer::singleShot(g_firmwareFlowTimings.deviceWaitMs, this, [this] { StartFirmwareUpdate(); });
        }
        return;
    }
    g_deviceWaitRetries = 0;
    if (present > 1) {
        FirmwareStartFailed(MainStatus::MultipleDevices);
        return;
    }
    // No device was there at the acceptance: the update is for the one that came.
    if (m_firmwarePort.isEmpty())
        BindFirmwareDevice(g_usbPathList.first());
    RunFirmwareUpdate();
}

void MainWindow::BindFirmwareDevice(const QString &path)
{
    m_firmwarePath.clear();
    m_firmwarePort.clear();
    if (path.isEmpty())
        return;
    const QList<platform::HidDevice::Info> present = platform::HidDevice::enumerate();
    for (const platform::HidDevice::Info &info : present) {
        // Ours only: the supported device on its port is this one.
        if (info.path.compare(path, Qt::CaseInsensitive) == 0 && HID_UsbTool::PathOnPort(present, info.port) == info.path) {
            m_firmwarePath = info.path;
            m_firmwarePort = info.port;
            return;
        }
    }
}

bool MainWindow::FirmwareDevicePresent() const
{
    const QString path = HID_UsbTool::PathOnPort(platform::HidDevice::enumerate(), m_firmwarePort);
    return !path.isEmpty() && path.compare(m_firmwarePath, Qt::CaseInsensitive) == 0;
}

void MainWindow::FirmwareStartFailed(int status)
{
    SetMainStatus(status);
    ArmFirmwareDetect();
}

void MainWindow::RunFirmwareUpdate()
{
    if (!PrepareFirmware()) {
        ArmFirmwareDetect();
        return;
    }
    // The file has come while detection stayed out of the way: the accepted device must still
    // be on its port, and nothing is sent anywhere else.
    if (m_firmwarePort.isEmpty() || !FirmwareDevicePresent()) {
        qDebug().noquote() << "[firmware] the accepted device" << m_firmwarePath << "is no longer on port"
                           << m_firmwarePort;
        FirmwareStartFailed(MainStatus::FirmwareUpdateFailed);
        return;
    }
    g_usbPath = m_firmwarePath;
    if (!m_hidTool.OpenUSB() || g_usbPort != m_firmwarePort) {
        m_hidTool.CloseUSB();
        FirmwareStartFailed(MainStatus::FirmwareUpdateFailed);
        return;
    }
    m_hexPercentStep = 100.0 / g_hexPacketTotal;

    g_firmwareUpdating = true;
    g_commActive = true;
    m_hexRunning = true;
    ui->QCheck_Bar->setRange(0, 0);
    SetMainStatus(MainStatus::FirmwareUpdating);

    m_dataComm = new DataCommunication;
    connect(m_dataComm, &DataCommunication::submitPersent, this, &MainWindow::SLOT_SetHexPersent);
    connect(m_dataComm, &DataCommunication::showHexProcess, this, &MainWindow::SLOT_SetHexProcess);
    connect(m_dataComm, &DataCommunication::ReOpenUSB, this, &MainWindow::SLOT_UpData_ReOpenUSB,
            Qt::BlockingQueuedConnection);
    connect(m_dataComm, &DataCommunication::closeUpDateHex, this, &MainWindow::SLOT_Close_UpdateHex_Func);
    connect(m_dataComm, &DataCommunication::USB_Closed, this, &MainWindow::SLOT_USB_UnLink);
    connect(m_dataComm, &QThread::finished, this, &MainWindow::Slot_FreeUsbServer);
    m_dataComm->start(QThread::InheritPriority);
}

bool MainWindow::PrepareFirmware()
{
    const QUrl url(m_firmwareUrl, QUrl::TolerantMode);
    if (!url.isValid() || url.scheme().isEmpty() || url.host().isEmpty()) {
        SetMainStatus(MainStatus::FirmwareFetchFailed);
        return false;
    }
    // Firmware is written into the device: it comes over verified HTTPS or not at all.
    if (url.scheme().compare(QStringLiteral("https"), Qt::CaseInsensitive) != 0) {
        qDebug() << "firmware address is not https:" << url.scheme();
        SetMainStatus(MainStatus::FirmwareFetchFailed);
        return false;
    }
    const QByteArray data = DownloadFirmwareData(m_firmwareUrl);
    if (data.size() < 10) {
        SetMainStatus(MainStatus::FirmwareFetchFailed);
        return false;
    }

    g_dspStage = g_mcuStage = g_panStage = g_a2bStage = 0;
    g_dspAddress = 0;
    g_hexPacketTotal = 0;
    g_hexConnectPending = true;
    g_hexPartFlags = 0;
    g_dspImage.clear();
    g_mcuImage.clear();
    g_panImage.clear();
    g_a2bImage.clear();

    FirmwareFile file;
    const FirmwareFile::Result result = FirmwareFile::split(data, &file);
    if (result != FirmwareFile::Ok) {
        qDebug() << "firmware file refused:" << refusal(result);
        SetMainStatus(MainStatus::FirmwareUpdateFailed);
        return false;
    }
    g_dspImage = file.dsp;
    g_mcuImage = file.mcu;
    g_panImage = file.pan;
    g_a2bImage = file.a2b;
    // A checksum is written only for a part the file has; the others keep their values.
    if (file.flags & 0x01)
        g_mcuChecksum = file.mcuChecksum;
    if (file.flags & 0x04)
        g_panChecksum = file.panChecksum;
    if (file.flags & 0x10)
        g_a2bChecksum = file.a2bChecksum;
    g_mcuStage = file.mcuStage;
    g_panStage = file.panStage;
    g_hexPartFlags = file.flags;
    g_hexPacketTotal = file.packetTotal;
    return true;
}

QByteArray MainWindow::DownloadFirmwareData(QString url)
{
    auto *manager = new QNetworkAccessManager(this);
    QNetworkRequest request{QUrl(url, QUrl::TolerantMode)};
    QSslConfiguration ssl = serviceSslConfiguration();
    ssl.setPeerVerifyMode(QSslSocket::VerifyPeer);
    request.setSslConfiguration(ssl);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    QNetworkReply *reply = manager->get(request);

    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    // Stops at once when the announced length or what has come passes the bound (the
    // progress signal is throttled, so the bytes held are looked at on every arrival).
    bool tooLarge = false;
    const auto checkSize = [&] {
        if (reply->header(QNetworkRequest::ContentLengthHeader).toLongLong() > FirmwareFile::MaxFileSize
            || reply->bytesAvailable() > FirmwareFile::MaxFileSize) {
            tooLarge = true;
            loop.quit();
        }
    };
    connect(reply, &QNetworkReply::metaDataChanged, &loop, checkSize);
    connect(reply, &QIODevice::readyRead, &loop, checkSize);
    timer.start(g_firmwareFlowTimings.downloadLimitMs);
    if (!reply->isFinished()) {
        InputHold hold(ui->QBtn_Close);
        loop.exec();
    }

    QByteArray result;
    if (tooLarge || (reply->isFinished() && reply->bytesAvailable() > FirmwareFile::MaxFileSize)) {
        qDebug() << "firmware file larger than" << FirmwareFile::MaxFileSize << "bytes";
        SetMainStatus(MainStatus::FirmwareFetchFailed);
        reply->abort();
    } else if (!reply->isFinished()) {
        // The time limit, or the program is being closed.
        if (!timer.isActive())
            qDebug() << "Request timed out";
        SetMainStatus(MainStatus::FirmwareFetchFailed);
        reply->abort();
    } else if (reply->error() != QNetworkReply::NoError) {
        qDebug() << "Network Error:" << reply->errorString();
        SetMainStatus(MainStatus::FirmwareFetchFailed);
    } else {
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (status.toInt() != 200) {
            qDebug() << "HTTP Status Code:" << status.toInt();
            SetMainStatus(MainStatus::FirmwareFetchFailed);
        } else {
            result = reply->readAll();
        }
    }
    timer.stop();
    reply->deleteLater();
    manager->deleteLater();
    return result;
}

QByteArray MainWindow::ExtractFirmwarePart(QByteArray data, QByteArray tag)
{
    return FirmwareFile::part(data, tag);
}

void MainWindow::SLOT_SetHexPersent(int pos)
{
    if (pos == 2)
        ui->QCheck_Bar->setRange(0, g_hexPacketTotal);
    ui->QCheck_Bar->setValue(qMin(pos, g_hexPacketTotal));
    // The total is an estimate; some files answer more frames than it counts.
    const double percent = qMin(100.0, pos * m_hexPercentStep);
    ui->label_nodevice_ties->setText(tr("固件更新进度：") + QString::number(percent, 'f', 2) + QStringLiteral("%"));
}

void MainWindow::SLOT_SetHexProcess(QString str)
{
    ui->label_nodevice_ties->setText(str);
}

void MainWindow::SLOT_UpData_ReOpenUSB()
{
    // The restarted device is the one on the same port, whatever its path is now. One look:
    // while it is not there or not openable yet the worker asks again, and once its bound is
    // over it reports the device lost, which ends the update as failed.
    m_hidTool.OpenUSBOnPort();
}

void MainWindow::SLOT_Close_UpdateHex_Func()
{
    // Only a done answer to the update end gets here: the device took the whole file.
    m_hexRunning = false;
    if (MachineInfo *model = selectedModel()) {
        model->firmwareUrl.clear();
        model->firmwareVersion.clear();
    }
    ui->label_nodevice_ties->setText(tr("设备固件更新完成，请稍后"));
    SLOT_USB_UnLink();
    // FirmwareModeEndHandler
    QTimer::singleShot(g_firmwareFlowTimings.modeEndMs, this, [this] {
        g_commActive = false;
        g_firmwareUpdating = false;
        m_startupBusy = false;
    });
    ArmFirmwareDetect();
}

void MainWindow::ArmFirmwareDetect()
{
    if (!m_firmwareEndTimer) {
        m_firmwareEndTimer = new QTimer(this);
        m_firmwareEndTimer->setSingleShot(true);
        connect(m_firmwareEndTimer, &QTimer::timeout, this, [this] {
            // The device is looked for again, whether or not its arrival came meanwhile.
            ui->QCheck_Bar->setRange(0, 0);
            SetMainStatus(MainStatus::Detecting);
            HoldDetection();
            EndFlow();
        });
    }
    m_firmwareEndTimer->start(g_firmwareFlowTimings.detectMs);
}

void MainWindow::FirmwareTransferFailed()
{
    m_hexRunning = false;
    g_firmwareUpdating = false;
    g_commActive = false;
    m_startupBusy = false;
    // A removal of the old path that arrives after this must not turn the failure into
    // another state; the next arrival names the device again.
    g_usbPath.clear();
    ui->QCheck_Bar->setRange(0, 0);
    SetMainStatus(MainStatus::FirmwareUpdateFailed);
    // The device stays plugged in, often in its update state: found again as after a success,
    // so that the user can try once more without unplugging it.
    ArmFirmwareDetect();
}

