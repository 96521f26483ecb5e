// Main status display: one MainStatus at a time in the status panel.
#include "MainWindow.h"
#include "ui_MainWindow.h"

#include "DeviceInfoForm.h"
#include "ModelCatalogue.h"

#include <QTimer>

namespace {

// Empty when nothing is selected; the messages below then appear without a name.
QString selectedModelName()
{
    const MachineInfo *model = selectedModel();
    return model ? model->macName : QString();
}

} // namespace

void MainWindow::SetMainStatus(int code)
{
    m_status = code;
    if (m_flow == Flow::Package && !IsPackageStep(code))
        EndPackageFlow();
    if (!ShowStatusTexts(code))
        return;

    // What entering the state starts: shown again (a language change), it starts nothing.
    switch (code) {
    case MainStatus::FirmwareFound:
        ShowFirmwareUpgradeDialog();
        break;
    case MainStatus::AppUpdateFound:
        if (!ShowAppUpgradeDialog())
            SetMainStatus(MainStatus::DeviceReady);
        return;
    case MainStatus::PackageTampered:
    case MainStatus::PackageZipTampered:
        if (TamperRetryLeft()) {
            QTimer::singleShot(3000, this, [this] {
                // TamperRedownloadHandler: the model selected by then is fetched again.
                ++m_tamperRetries;
                const MachineInfo *model = selectedModel();
                StartAppDownload(model ? model->pcUrl : QString(), m_appDir);
            });
        }
        break;
    default:
        break;
    }
    if (StatusFreesTiles(code))
        SetTilesDisabled(false);
}

bool MainWindow::StatusFreesTiles(int code) const
{
    switch (code) {
    case MainStatus::NoDevice:
    case MainStatus::Detecting:
    case MainStatus::AppStartFailed:
    case MainStatus::NotSupported:
    case MainStatus::DownloadFailed:
    case MainStatus::AppUpdateFailed:
    case MainStatus::FirmwareFetchFailed:
    case MainStatus::MultipleDevices:
        return true;
    case MainStatus::PackageTampered:
    case MainStatus::PackageZipTampered:
        return !TamperRetryLeft();
    default:
        return false;
    }
}

bool MainWindow::ShowStatusTexts(int code)
{
    ui->label_nodevice_ties->hide();
    ui->QBtn_RetryLink->hide();
    ui->QCheck_Bar->hide();
    if (m_deviceInfoForm)
        m_deviceInfoForm->hide();

    QLabel *title = ui->label_check_nodevice;
    auto detail = [this](const QString &text) {
        ui->label_nodevice_ties->setText(text);
        ui->label_nodevice_ties->show();
    };
    auto button = [this](const QString &text) {
        ui->QBtn_RetryLink->setText(text);
        ui->QBtn_RetryLink->show();
    };
    auto bar = [this] { ui->QCheck_Bar->show(); };
    auto showModelForm = [this] {
        if (MachineInfo *model = selectedModel()) {
            if (m_deviceInfoForm)
                m_deviceInfoForm->SetDevInfo(model->entry, model->isDemo);
        }
        ScrollToTile(g_selectedModelIndex);
    };

    switch (code) {
    case MainStatus::NoDevice:
        title->setText(tr("未检测到设备！"));
        detail(tr("请确保设备已经使用USB线连接到电脑"));
        button(tr("重试"));
        break;
    case MainStatus::Detecting:
        title->setText(tr("正在检测设备"));
        bar();
        break;
    case MainStatus::DeviceReady:
    case MainStatus::AppClosed:
    case MainStatus::ModelSelected:
        title->setText(QString());
        showModelForm();
        break;
    case MainStatus::AppRunning:
        title->setText(tr("应用%1运行中").arg(m_runningApp));
        break;
    case MainStatus::AppStartFailed:
        title->setText(tr("应用启动失败"));
        break;
    case MainStatus::NotSupported:
        title->setText(tr("设备不支持"));
        button(tr("重新检测"));
        break;
    case MainStatus::AppStarting:
        title->setText(QString());
        detail(tr("应用启动中，请稍后"));
        bar();
        break;
    case MainStatus::DownloadFailed:
        title->setText(tr("应用下载失败"));
        detail(tr("网络不可用，请检查你的网络设置"));
        break;
    case MainStatus::Downloading:
        bar();
        title->setText(tr("应用下载中"));
        detail(tr("应用%1正在下载，请勿关闭窗口").arg(selectedModelName()));
        break;
    case MainStatus::Unpacking:
        title->setText(tr("应用下载完成"));
        detail(tr("应用%1解压中，请勿关闭窗口").arg(selectedModelName()));
        break;
    case MainStatus::NoApps:
        title->setText(tr("无应用"));
        detail(tr("请检查网络或者联系服务商"));
        break;
    case MainStatus::FirmwareFound:
        title->setText(QString());
        detail(tr("发现%1设备固件").arg(selectedModelName()));
        ScrollToTile(g_selectedModelIndex);
        break;
    case MainStatus::FirmwareUpdateFailed:
        title->setText(tr("固件更新失败"));
        detail(tr("请检查USB是否已正确接入%1设备，同时确认是否存在软件多开的情况").arg(selectedModelName()));
        break;
    case MainStatus::FirmwareUpdating:
        bar();
        title->setText(tr("%1固件更新").arg(selectedModelName()));
        detail(tr("设备固件更新中，请勿关闭"));
        break;
    case MainStatus::PackageDeleted:
        title->setText(selectedModelName() + tr("软件包被删除"));
        detail(tr("请检查是否被杀毒软件误杀,或联系设备服务商"));
        button(tr("重试"));
        break;
    case MainStatus::AppUpdateFailed:
        title->setText(tr("应用更新失败"));
        detail(tr("应用更新数据错误，请重启软件再试"));
        break;
    case MainStatus::AppUpdateFound:
        title->setText(QString());
        detail(tr("发现%1新软件版本").arg(selectedModelName()));
        ScrollToTile(g_selectedModelIndex);
        break;
    case MainStatus::PackageTampered:
    case MainStatus::PackageZipTampered:
        title->setText(selectedModelName() + tr("软件包被篡改"));
        if (TamperRetryLeft()) {
            detail(tr("经校验软件包被未知应用篡改\n\n即将从服务器重新拉取软件包，请稍后"));
        } else {
            detail(tr("软件包频繁被篡改，请检查电脑是否中毒或者联系服务商"));
            button(tr("重试"));
        }
        break;
    case MainStatus::FirmwareFetchFailed:
        title->setText(tr("固件获取失败"));
        break;
    case MainStatus::MultipleDevices:
        title->setText(tr("注意"));
        detail(tr("已接入多台设备，为防止固件错更，建议先移除非目标设备"));
        break;
    default:
        return false;
    }
    return true;
}

// Qt connects this slot through its name, on_<object>_<signal>, so renaming it or the button cuts
// the link. It serves all statuses that show the button.
void MainWindow::on_QBtn_RetryLink_clicked()
{
    // A retry by hand grants the three automatic downloads again.
    m_tamperRetries = 0;
    SetTilesDisabled(false);
    AutoConnectDevice(true);
}
