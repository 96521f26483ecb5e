// The frame of the main window: the form, its scaling, dragging, keys, the menu and its
// language choice, and closing (also for the updater).
#include "MainWindow.h"

#include "ui_MainWindow.h"

#include "AboutDlg.h"
#include "AppGlobals.h"
#include "AppSettings.h"
#include "CheckUpgrade.h"
#include "DataCommunication.h"
#include "DeviceNotifier.h"
#include "DeviceInfoForm.h"
#include "DownLoadFileHttps.h"
#include "FirmwareState.h"
#include "QMsgBox.h"
#include "SharedHelpers.h"
#include "StartupTimeline.h"
#include "UiScale.h"
#include "myPushButton.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QSettings>
#include <QStandardPaths>
#include <QTimer>

MainWindow::MainWindow(QWidget *parent)
    : QMainWindow(parent)
    , ui(new Ui_MainWindow)
{
    ui->setupUi(this);
    StartupTimeline::mark("main window, form");

    // The native window exists from here on: placement on the start screen works on it.
    create();
    g_mainWindow = this;
    // Linux form of the device-change branch of nativeEvent.
    platform::DeviceNotifier *notifier = m_hidTool.RegisterUSBNotify(this);
    if (notifier) {
        connect(notifier, &platform::DeviceNotifier::deviceArrived, this, &MainWindow::HandleDeviceArrival);
        connect(notifier, &platform::DeviceNotifier::deviceRemoved, this, &MainWindow::HandleDeviceRemoval);
    }

    m_startupBusy = true;
    m_resolutionChanged = false;
    m_initFinished = false;
    m_restartPending = false;
    m_isPressed = false;
    m_noDevice = false;
    m_deviceRemoved = false;
    m_downloading = false;
    m_tamperRetries = 0;
    m_status = 0;
    g_hexCurrentCmd = 0;

    setWindowTitle(g_windowTitle);
    setWindowFlags(Qt::FramelessWindowHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint
                   | Qt::WindowMaximizeButtonHint);

    ui->QBtn_Close->SetPixmaps(g_imagePrefix + QStringLiteral("Main_Close_Normal"),
                               g_imagePrefix + QStringLiteral("Main_Close_Focus"),
                               g_imagePrefix + QStringLiteral("Main_Close_Normal"));
    ui->QBtn_mini->SetPixmaps(g_imagePrefix + QStringLiteral("Main_mini_Normal"),
                              g_imagePrefix + QStringLiteral("Main_mini_Focus"),
                              g_imagePrefix + QStringLiteral("Main_mini_Normal"));
    ui->QBtn_menu->SetPixmaps(g_imagePrefix + QStringLiteral("menu_normal"),
                              g_imagePrefix + QStringLiteral("menu_hover"),
                              g_imagePrefix + QStringLiteral("menu_normal"));

    StartupTimeline::mark("main window, notifier and title-bar pictures");

    ui->label_waiting->hide();
    ui->label_device->hide();
    ui->label_supportmodel->hide();

    m_appDir = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation)
               + QStringLiteral("/KELVO_DSP_APP/");
    m_imageDir = m_appDir + QStringLiteral("image/");
    QDir dir;
    if (!dir.exists(m_appDir)) {
        qDebug() << "新建目录是否成功" << (dir.mkpath(m_appDir) ? "true" : "false");
        qDebug() << "新建目录是否成功" << (dir.mkpath(m_imageDir) ? "true" : "false");
    }
    // What downloads of a run that was killed left half written.
    DownLoadFileHttps::removeUnfinished(m_appDir);

    connect(this, &MainWindow::sigProgress, this, &MainWindow::sltProgress);
    connect(this, &MainWindow::sigDownloadFinished, this, &MainWindow::sltDownloadFinished);
    connect(SetLanguage::instance(), &SetLanguage::LanguageChaned, this, &MainWindow::RetranslateUI);

    StartupTimeline::mark("main window, data folder");
    m_checkUpgrade = new CheckUpgrade(this);
    connect(m_checkUpgrade, &CheckUpgrade::closeapp, this, &MainWindow::CloseAppHandler);
    connect(m_checkUpgrade, &CheckUpgrade::loadOver, this, [this] {
        // CatalogueLoadedHandler
        BuildModelTiles();
        KillRunningApps();
    });
    m_checkUpgrade->requestCollectionInfo();
    StartupTimeline::mark("main window, service client");

    SetMainStatus(MainStatus::Detecting);

    m_hidTool.RemoveUSBPath();
    ui->QCheck_Bar->setRange(0, 0);

    m_deviceTimer = new QTimer(this);
    connect(m_deviceTimer, &QTimer::timeout, this, [this] {
        // DeviceTimerHandler
        m_deviceTimer->stop();
        ConnectDevice();
    });

    m_deviceInfoForm = new DeviceInfoForm(this);
    m_deviceInfoForm->move(ui->widget_NO_Device->pos());
    m_deviceInfoForm->raise();
    m_deviceInfoForm->hide();

    m_hideShowTimer = new QTimer(this);
    connect(m_hideShowTimer, &QTimer::timeout, this, &MainWindow::Slot_CheckThisHideShow);
    StartAppMessageServer();

    m_menu = new QMenu(this);
    m_languageMenu = m_menu->addMenu(tr("语言"));
    m_actionChinese = new QAction(this);
    m_actionEnglish = new QAction(this);
    m_languageMenu->addAction(m_actionChinese);
    m_languageMenu->addAction(m_actionEnglish);
    m_actionRefresh = new QAction(m_menu);
    m_actionAbout = new QAction(m_menu);
    m_menu->setObjectName(QStringLiteral("menu"));
    m_languageMenu->setObjectName(QStringLiteral("languageMenu"));
    m_actionChinese->setObjectName(QStringLiteral("actionChinese"));
    m_actionEnglish->setObjectName(QStringLiteral("actionEnglish"));
    m_actionRefresh->setObjectName(QStringLiteral("actionRefresh"));
    m_actionAbout->setObjectName(QStringLiteral("actionAbout"));
    m_menu->addAction(m_actionRefresh);
    m_menu->addAction(m_actionAbout);
    connect(m_actionChinese, &QAction::triggered, this, &MainWindow::On_Open_Language_CN_Dlg);
    connect(m_actionEnglish, &QAction::triggered, this, &MainWindow::On_Open_Language_EN_Dlg);
    connect(m_actionRefresh, &QAction::triggered, this, &MainWindow::Slot_RefreshModelList);
    connect(m_actionAbout, &QAction::triggered, this, &MainWindow::ShowAboutDlg);

    UpdateLanguageActions();
    RetranslateMenu();
    ScaleUI();
    InitScreenGeometry();
}

MainWindow::~MainWindow()
{
    // The worker must not outlive the window: it uses the device handle and reports here.
    if (m_dataComm) {
        // The order matters: ask the thread to stop, then close the device so that it is not stuck
        // in a read, and only then wait.
        m_dataComm->StopThread();
        m_hidTool.CloseUSB(); // ends a wait on the device at once
        // A blocking report of the worker waits for this thread; dropping it lets the worker go.
        while (!m_dataComm->wait(50))
            QCoreApplication::removePostedEvents(this, QEvent::MetaCall);
        // Reached only after wait() has confirmed the end of the thread; destroying a running
        // QThread aborts the program.
        delete m_dataComm;
        m_dataComm = nullptr;
    }
    SaveWindowGeometry();
    delete ui;
    ui = nullptr;
    // Cleared only if it still points here, so the pointer to another window would survive.
    if (g_mainWindow == this)
        g_mainWindow = nullptr;
}

void MainWindow::ScaleUI()
{
    scaleDescendants(this);
    const QSize size(scaledLength(1240), scaledLength(780));
    setMinimumSize(size);
    setMaximumSize(size);
    setFixedSize(size);
}

void MainWindow::resizeEvent(QResizeEvent *)
{
    if (!m_initFinished)
        return;
    // Records the change, then puts the fixed size back. Setting a size the window already has
    // raises no new resize event, so this does not loop.
    m_resolutionChanged = true;
    qDebug() << "[============resizeEvent============]" << (m_isPressed ? "true" : "false");
    const QSize size(scaledLength(1240), scaledLength(780));
    setMinimumSize(size);
    setMaximumSize(size);
    setFixedSize(size);
}

void MainWindow::mousePressEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton) {
        // indexOf gives -1 when the current screen is not in the list.
        m_lastScreenIndex = m_screens.indexOf(m_currentScreen);
        m_isPressed = true;
        // Keeps the distance from the window's corner to the cursor. A press at (500, 300) with
        // the window at (400, 250) stores (100, 50); moving to (520, 310) then puts the window at
        // (420, 260).
        m_dragOffset = event->screenPos().toPoint() - pos();
        event->accept();
    }
    qDebug() << "~~~~~~~mousePressed~~~~~~~~~" << m_lastScreenIndex;
}

void MainWindow::mouseMoveEvent(QMouseEvent *event)
{
    // The left button must be the only one held; pressing a second one pauses the drag.
    if (m_isPressed && event->buttons() == Qt::LeftButton) {
        move(event->screenPos().toPoint() - m_dragOffset);
        event->accept();
    }
}

void MainWindow::mouseReleaseEvent(QMouseEvent *)
{
    m_isPressed = false;
}

bool MainWindow::nativeEvent(const QByteArray &eventType, void *message, long *result)
{
    // Device changes come from the platform's notifier and application messages from their
    // socket; window moves by the system caption have no counterpart here.
    return QMainWindow::nativeEvent(eventType, message, result);
}

// qMain installs this on the application, so it also sees keys meant for dialogs. Returning true
// swallows the key; events other than key presses pass through.
bool MainWindow::eventFilter(QObject *, QEvent *event)
{
    if (event->type() == QEvent::KeyPress)
        return HandleKeyPress(static_cast<QKeyEvent *>(event));
    return false;
}

bool MainWindow::HandleKeyPress(QKeyEvent *event)
{
    switch (event->key()) {
    case Qt::Key_Tab:
    case Qt::Key_Right:
        return MoveTileSelection(true);
    case Qt::Key_Left:
        return MoveTileSelection(false);
    case Qt::Key_Return:
    case Qt::Key_Enter:
        // No tuning application starts beside a running flow.
        if (InLongFlow())
            return false;
        if (m_deviceInfoForm && !m_deviceInfoForm->isHidden() && m_deviceInfoForm->isActiveWindow())
            OpenModelApp();
        return false;
    default:
        return false;
    }
}

void MainWindow::on_QBtn_menu_clicked()
{
    const QPoint corner = ui->QBtn_menu->pos() + QPoint(0, ui->QBtn_menu->height());
    m_menu->exec(mapToGlobal(corner));
}

void MainWindow::on_QBtn_mini_clicked()
{
    showMinimized();
}

void MainWindow::CloseAppHandler()
{
    // The updater has started and waits for this process to end before it replaces the file.
    hide();
    qDebug() << "close windows~~~~~~~~~~~~";
    // Hiding is immediate, but the process runs on for 3000 ms before the event loop is told to
    // end.
    QTimer::singleShot(3000, Qt::PreciseTimer, this, &MainWindow::QuitAppHandler);
}

void MainWindow::QuitAppHandler()
{
    QCoreApplication::exit(0);
}

void MainWindow::on_QBtn_Close_clicked()
{
    if (m_closeAsked)
        return;
    // Closing in the middle of a transfer leaves the device half-written: asked first.
    if (m_hexRunning) {
        const QPoint centre = geometry().center();
        m_closeAsked = true;
        const int answer = showMsg(tr("现在关闭可能导致设备固件损坏，确定要关闭吗？"), centre.x(), centre.y(),
                                   MsgType::Warning, MsgButton::OkCancel, 0);
        m_closeAsked = false;
        if (answer != 1)
            return;
    }
    QCoreApplication::exit(0);
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    // Alt+F4, the taskbar or the window manager: the window itself never closes; the program
    // ends as by the Close button, which asks first during a transfer.
    event->ignore();
    on_QBtn_Close_clicked();
}

void MainWindow::RetranslateMenu()
{
    // The language names are not translated, so a user can find their own whatever language is
    // active.
    m_actionChinese->setText(QStringLiteral("中文"));
    m_actionEnglish->setText(QStringLiteral("English"));
    m_languageMenu->setTitle(tr("语言"));
    m_actionRefresh->setText(tr("刷新机型"));
    m_actionAbout->setText(tr("关于"));
}

void MainWindow::UpdateLanguageActions()
{
    // With language 2 only the English entry can be chosen, with language 1 only the Chinese one.
    const bool chinese = g_languageId == 2;
    m_actionChinese->setEnabled(!chinese);
    m_actionEnglish->setEnabled(chinese);
}

static void switchLanguage(int language)
{
    // Has to precede setLanguage(): the retranslation reads g_languageId to pick the model
    // description. The saved value is what qMain reads at the next start.
    g_languageId = language;
    SetLanguage::instance()->setLanguage(language);
    AppSettings settings(QStringLiteral("setting"));
    settings.setValue(QStringLiteral("langID"), language);
}

void MainWindow::On_Open_Language_CN_Dlg()
{
    switchLanguage(2);
    UpdateLanguageActions();
}

void MainWindow::On_Open_Language_EN_Dlg()
{
    switchLanguage(1);
    UpdateLanguageActions();
}

void MainWindow::RetranslateUI()
{
    ui->retranslateUi(this);
    // The form's empty title would replace ours; the tuning application knows the window by it.
    setWindowTitle(g_windowTitle);
    RetranslateMenu();
    if (m_deviceInfoForm)
        m_deviceInfoForm->RetranslateUI();
    // The texts only: what entering the state started (a prompt, a re-download) is not repeated.
    ShowStatusTexts(m_status);
}

void MainWindow::ShowAboutDlg()
{
    AboutDlg dialog(nullptr);
    // Queued, so the upgrade check starts after the dialog's click handler has finished and closed
    // the dialog.
    connect(&dialog, &AboutDlg::sig_upgrade, this, [this] {
        // AboutUpgradeHandler
        if (m_checkUpgrade)
            m_checkUpgrade->checkSoftwareUpgrade(true);
    }, Qt::QueuedConnection);
    dialog.exec();
}
