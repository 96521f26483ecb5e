// Application launch, supervision and messages: the tuning application is started detached,
// the launcher hides and watches the process list, and obeys the application's messages.
#include "MainWindow.h"

#include "AppGlobals.h"
#include "AppMessageServer.h"
#include "DetachedProcess.h"
#include "DeviceState.h"
#include "FirmwareState.h"
#include "ModelCatalogue.h"
#include "ProcessTable.h"
#include "SharedHelpers.h"
#include "WinCommandLine.h"

#include <QCoreApplication>
#include <QDebug>
#include <QTimer>

namespace {

// The selected row when it is still the model named; the catalogue may have been rebuilt
// while a launch or a message handler waited.
MachineInfo *selectedModelNamed(const QString &name)
{
    MachineInfo *model = selectedModel();
    return model && model->macName == name ? model : nullptr;
}

} // namespace

bool MainWindow::StartDetachedProcess(QString program, QStringList arguments)
{
    // The Windows command line is the contract with the started program; the platform layer
    // undoes it by the same rule.
    const QString line = platform::buildWinCommandLine(program, arguments);
    if (line.isEmpty()) {
        // A double quote in the program path cannot be carried by the program-name rule.
        qDebug() << "[launch] the program path cannot be written on a command line:" << program;
        return false;
    }
    return platform::startDetachedCommandLine(line);
}

void MainWindow::LaunchApp(const QString &exePath)
{
    if (!selectedModelNamed(m_appName)) {
        qDebug() << "[launch] the model to start is no longer selected:" << m_appName;
        SetMainStatus(MainStatus::AppStartFailed);
        return;
    }

    m_runningApp = FindRunningApp(QString());
    if (!m_runningApp.isEmpty()) {
        SetMainStatus(MainStatus::AppRunning);
        qDebug() << "已经运行！请关闭后再运行";
        return;
    }

    const QString md5 = FileMd5(exePath);
    // FileMd5 lets pending events run.
    MachineInfo *model = selectedModelNamed(m_appName);
    if (!model) {
        qDebug() << "[launch] the model to start is no longer selected:" << m_appName;
        SetMainStatus(MainStatus::AppStartFailed);
        return;
    }
    if (!model->appMd5.isEmpty() && model->appMd5 != md5) {
        SetMainStatus(MainStatus::PackageTampered);
        return;
    }

    m_appToken = md5Hex(m_appName + model->mcuVersion.left(7));
    const QStringList arguments{
        g_windowTitle,
        QStringLiteral("autolink"),
        m_appToken,
        IsUpgradeSkipped(m_appName) ? GetSkippedVersion(m_appName) : QString(),
        model->firmwareUrl.isEmpty() ? QString() : model->firmwareVersion,
    };
    qDebug() << "~~~~APP ok~~~~" << arguments;
    QCoreApplication::processEvents();

    if (StartDetachedProcess(exePath, arguments)) {
        m_deviceRemoved = false;
        hide();
        m_hideShowTimer->start(2000);
        // Its program has started: what the flow held back acts once the launcher is shown again.
        EndPackageFlow();
    } else {
        SetMainStatus(MainStatus::AppStartFailed);
        qDebug() << "fail";
    }
}

QString MainWindow::FindRunningApp(QString name)
{
    // The process list comes from the platform at once; no outside program to wait for.
    const QString output = platform::processListText();
    if (name.isEmpty()) {
        for (const MachineInfo &model : qAsConst(g_machineList)) {
            const QString image = removeSlashes(model.macName);
            // An empty name is part of every text; it names no program.
            if (!image.isEmpty() && output.contains(image))
                return model.macName;
        }
        return QString();
    }
    return output.contains(name) ? findMachineName(name) : QString();
}

void MainWindow::KillRunningApps()
{
    const QString output = platform::processListText();
    for (const MachineInfo &model : qAsConst(g_machineList)) {
        const QString file = removeSlashes(model.macName) + QStringLiteral(".exe");
        if (output.contains(file))
            platform::killProcessesByImageName(file);
    }
}

void MainWindow::Slot_CheckThisHideShow()
{
    if (!FindRunningApp(QString()).isEmpty())
        return;
    qDebug() << "~~~~~~~~~~Slot_CheckThisHideShow~~~~~~~~~~~";
    m_hideShowTimer->stop();
    show();
    activateWindow();
    SetTilesDisabled(false);
    SetMainStatus(MainStatus::AppClosed);
    if (m_restartPending)
        DpiChanged_Func();
}

void MainWindow::StartAppMessageServer()
{
    m_appMessageServer = new platform::AppMessageServer(this);
    // Direct: the sender waits for its answer until the message has been handled.
    connect(m_appMessageServer, &platform::AppMessageServer::messageReceived, this, &MainWindow::OnAppMessage,
            Qt::DirectConnection);
    QString why;
    const QString path = platform::AppMessageServer::socketPathFor(g_windowTitle, &why);
    if (path.isEmpty() || !m_appMessageServer->listen(path, &why))
        qDebug().noquote() << "[app message] not listening:" << why;
}

void MainWindow::OnAppMessage(const QString &text)
{
    qDebug() << "recevice" << text;
    // Answered at once; what it asks for waits until the running flow has ended.
    if (InLongFlow()) {
        qDebug() << "[app message] held until the running flow has ended";
        HoldUntilFlowEnds(QString(), this, [this, text] { HandleAppMessage(text); });
        return;
    }
    HandleAppMessage(text);
}

void MainWindow::HandleAppMessage(QString text)
{
    const QStringList parts = text.split(QStringLiteral("__VX__"));
    QString command = parts.last();
    QString model;
    if (command.contains(QLatin1String("upgrade__")) || command.contains(QLatin1String("firewareupgrade__"))) {
        const QStringList pieces = command.split(QStringLiteral("__"));
        command = pieces.first();
        model = pieces.last();
    }

    auto showLauncher = [this] {
        m_hideShowTimer->stop();
        show();
        activateWindow();
    };

    if (command == QLatin1String("close")) {
        showLauncher();
        SetTilesDisabled(false);
        m_hidTool.FindUSBDevices();
        if (g_usbPathList.isEmpty() && m_noDevice)
            SetMainStatus(MainStatus::NoDevice);
        else if (parts.first() == m_appToken && !m_deviceRemoved)
            SetMainStatus(MainStatus::AppClosed);
        else
            SetMainStatus(MainStatus::NoDevice);
    } else if (command == QLatin1String("upgrade") || command == QLatin1String("firewareupgrade")) {
        const bool app = command == QLatin1String("upgrade");
        const int failed = app ? MainStatus::AppUpdateFailed : MainStatus::FirmwareUpdateFailed;
        showLauncher();
        if (selectedModelNamed(model)) {
            // AppUpdateFoundHandler / FirmwareFoundHandler: the prompt runs after the sender
            // has been answered, for the model still selected by then.
            const int found = app ? MainStatus::AppUpdateFound : MainStatus::FirmwareFound;
            QTimer::singleShot(500, this, [this, model, found, failed] {
                SetMainStatus(selectedModelNamed(model) ? found : failed);
            });
        } else {
            SetMainStatus(failed);
        }
    } else if (command == QLatin1String("not_support_model")) {
        showLauncher();
        m_hidTool.FindUSBDevices();
        if (g_usbPathList.isEmpty() && m_noDevice) {
            SetMainStatus(MainStatus::NotSupported);
        } else {
            g_commActive = false;
            AutoConnectDevice(true);
        }
    } else if (command == QLatin1String("new_model_recheck_sn")) {
        // RedetectDeviceHandler
        QTimer::singleShot(500, this, [this, showLauncher] {
            showLauncher();
            AutoConnectDevice(true);
        });
    }

    if (m_restartPending)
        DpiChanged_Func();
}
