#pragma once

#include "MainStatus.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QMainWindow>
#include <QPair>
#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QStringList>

#include <functional>

#include "HID_UsbTool.h"

class CheckUpgrade;
class CoverFetcher;
class DataCommunication;
class DeviceInfoForm;
class DownLoadFileHttps;
class QAction;
class QHBoxLayout;
class QKeyEvent;
class QMenu;
class QMsgBox;
class QScreen;
class QTimer;
class UpgradeDialog;
class myPushButton;
class Ui_MainWindow;
struct MainWindowTestAccess;
namespace platform {
class AppMessageServer;
}

// The launcher's only window: frameless, fixed 1240x780 design pixels times g_uiScale. One class
// over one source file per area; each section below names its file. The state is the window's
// own: tests reach what no widget shows through MainWindowTestAccess only.
class MainWindow : public QMainWindow
{
    Q_OBJECT
    friend struct MainWindowTestAccess;

public:
    explicit MainWindow(QWidget *parent = nullptr);
    ~MainWindow() override;

    // ---- Frame (MainWindow.cpp): form, scaling, dragging, keys, menu, language, closing ----
public:
    void ScaleUI();
    bool HandleKeyPress(QKeyEvent *event);
    void UpdateLanguageActions();
    void RetranslateMenu();
public slots:
    void RetranslateUI();
    void On_Open_Language_CN_Dlg();
    void On_Open_Language_EN_Dlg();
    void ShowAboutDlg();
    // The updater has started: hide now, leave the event loop with 0 after 3000 ms.
    void CloseAppHandler();
    void QuitAppHandler();
private slots:
    void on_QBtn_mini_clicked();
    void on_QBtn_Close_clicked();
    void on_QBtn_menu_clicked();
protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    // A close request of the window system takes the Close button's path.
    void closeEvent(QCloseEvent *event) override;
    bool nativeEvent(const QByteArray &eventType, void *message, long *result) override;
private:
    Ui_MainWindow *ui = nullptr;
    bool m_isPressed = false;
    QPoint m_dragOffset;
    // The close question is on screen: a further close request waits for its answer.
    bool m_closeAsked = false;
    QMenu *m_menu = nullptr;
    QMenu *m_languageMenu = nullptr;
    QAction *m_actionAbout = nullptr;
    QAction *m_actionRefresh = nullptr;
    QAction *m_actionChinese = nullptr;
    QAction *m_actionEnglish = nullptr;
    CheckUpgrade *m_checkUpgrade = nullptr;

    // ---- Status display (MainWindowStatus.cpp): one MainStatus at a time ----
public:
    // Shows the state and starts what entering it starts (a prompt, a re-download, free tiles).
    void SetMainStatus(int code);
private slots:
    void on_QBtn_RetryLink_clicked();
private:
    // The state's texts, in the current language, and nothing else; false for an unknown code.
    bool ShowStatusTexts(int code);
    bool StatusFreesTiles(int code) const;
    int m_status = 0;
    DeviceInfoForm *m_deviceInfoForm = nullptr;

    // ---- Tiles and selection (MainWindowTiles.cpp): catalogue, covers, selection ----
public:
    void BuildModelTiles();
    bool GetCoverImages(QJsonObject entry, QString &normal, QString &hover);
    void Slot_CoverReady(const QString &path);
    void ScrollToTile(int index);
    void SetTilesDisabled(bool disabled);
    bool MoveTileSelection(bool forward);
    void Slot_RefreshModelList();
public slots:
    void Slot_DemoList_Clicked();
protected:
    void wheelEvent(QWheelEvent *event) override;
private:
    QList<myPushButton *> m_tiles;
    QHBoxLayout *m_tileContainer = nullptr;
    QString m_imageDir;
    // Fetches the covers that the image folder lacks; the tiles take them as they arrive.
    CoverFetcher *m_coverFetcher = nullptr;

    // ---- Device detection (MainWindowDevice.cpp); on Linux the platform's device
    // notifications call the two handlers that the device-change branch of the native event
    // would ----
public:
    void AutoConnectDevice(bool delayed);
    void ConnectDevice();
    void OnUSBConnected();
    void StopDataThread();
    void Slot_FreeUsbServer();
    void HandleDeviceArrival(const QString &path);
    void HandleDeviceRemoval(const QString &path);
    // The catalogue has been handled: detection may start, a second later.
    void EndStartupBlock();
public slots:
    void SLOT_USB_UnLink();
    void SLOT_ReSystemOver();
private:
    // No detection while set: until the catalogue was handled, and at the end of firmware mode.
    bool m_startupBusy = true;
    HID_UsbTool m_hidTool;
    DataCommunication *m_dataComm = nullptr;
    QTimer *m_deviceTimer = nullptr;
    bool m_noDevice = false;
    bool m_deviceRemoved = false;
    // A detection step waits for the previous worker to finish.
    bool m_connectPending = false;

    // ---- Application package (MainWindowPackage.cpp): prompt, download, check, unpack ----
public:
    void OpenModelApp();
    bool ShowAppUpgradeDialog();
    QString GetAppUpdateLog(QJsonObject obj);
    void StartAppDownload(QString url, QString folder);
    QString FileMd5(QString path);
    bool IsUpgradeSkipped(QString name);
    QString GetSkippedVersion(QString name);
    void RemoveSkippedUpgrade(QString name);
signals:
    void sigProgress(qreal progress);
    void sigDownloadFinished();
private slots:
    void sltProgress(qreal progress);
    void sltDownloadFinished();
    void SlotDownload_Failed();
    void Extrall_ZIPFile();
private:
    QString m_appDir;
    QString m_appName;
    bool m_downloading = false;
    QString m_zipFileName;
    // The package download in flight or last finished, the model it was started for, and
    // whether it came over HTTPS all the way.
    QPointer<DownLoadFileHttps> m_download;
    QString m_downloadModel;
    bool m_downloadSecure = false;
    QList<QPair<QString, QString>> m_skippedUpgrades;
    // Tries of a package whose check failed; downloads made again because a package lacked its
    // program (bounded to one).
    int m_tamperRetries = 0;
    // A package whose check failed is fetched again while this holds.
    bool TamperRetryLeft() const { return m_tamperRetries <= 2; }
    int m_missingProgramRetries = 0;
    // The package or firmware prompt on screen.
    UpgradeDialog *m_upgradeDialog = nullptr;

    // ---- Application launch, supervision and messages (MainWindowLaunch.cpp) ----
public:
    bool StartDetachedProcess(QString program, QStringList arguments);
    QString FindRunningApp(QString name);
    void KillRunningApps();
    void HandleAppMessage(QString text);
    // The launch step, armed by OpenModelApp 300 ms ahead.
    void LaunchApp(const QString &exePath);
    // The application-message socket: the Linux form of the WM_COPYDATA branch of nativeEvent.
    void StartAppMessageServer();
    void OnAppMessage(const QString &text);
public slots:
    void Slot_CheckThisHideShow();
private:
    QString m_runningApp;
    QString m_appToken;
    QTimer *m_hideShowTimer = nullptr;
    platform::AppMessageServer *m_appMessageServer = nullptr;

    // ---- Firmware update flow (MainWindowFirmware.cpp) ----
public:
    void ShowFirmwareUpgradeDialog();
    void StartFirmwareUpdate();
    void RunFirmwareUpdate();
    bool PrepareFirmware();
    QByteArray DownloadFirmwareData(QString url);
    QByteArray ExtractFirmwarePart(QByteArray data, QByteArray tag);
    // A transfer that broke off: firmware mode is left and the failure shown.
    void FirmwareTransferFailed();
private slots:
    void SLOT_SetHexPersent(int pos);
    void SLOT_SetHexProcess(QString str);
    void SLOT_UpData_ReOpenUSB();
    void SLOT_Close_UpdateHex_Func();
private:
    // FirmwareDetectHandler: the update's flow ends a while after the update ended, with or
    // without success, and the device is looked for again.
    void ArmFirmwareDetect();
    // The update could not start: the status says why; the device is looked for again.
    void FirmwareStartFailed(int status);
    // The device the update is for: path and port as the prompt was accepted (or, with none
    // there then, as the wait found it). Only it ever receives a command of the update.
    void BindFirmwareDevice(const QString &path);
    bool FirmwareDevicePresent() const;
    // The firmware address the user accepted at the prompt, and whether its transfer runs.
    QString m_firmwareUrl;
    bool m_hexRunning = false;
    QString m_firmwarePath;
    QString m_firmwarePort;
    QTimer *m_firmwareEndTimer = nullptr;
    double m_hexPercentStep = 0.0;

    // ---- Long flows (MainWindowFlow.cpp): the firmware update from the acceptance of its
    // prompt, and the package flow from the click that opens a model until its program has
    // started. While one runs, detection (device arrivals and removals included), the model
    // refresh, application messages, the restart question and the program's update prompt
    // wait; tile clicks and tile keys are refused. Once the flow has ended and the window is
    // shown, what waited acts, and detection then runs once ----
public:
    enum class Flow { None, Firmware, Package };
    bool InLongFlow() const { return m_flow != Flow::None; }
    // While a flow runs: action runs once it has ended and the window is shown, unless context
    // has gone by then. A later action held under the same non-empty key replaces the earlier.
    void HoldUntilFlowEnds(const QString &key, QObject *context, std::function<void()> action);
private:
    void BeginFlow(Flow flow);
    void EndFlow();
    // The package flow ends with its program started or with a state that is none of its
    // steps, once no download of it runs any more.
    bool IsPackageStep(int status) const;
    void EndPackageFlow();
    // Detection asked for during a flow: it runs once, after the flow.
    void HoldDetection();
    void ReleaseHeld();
    struct HeldAction
    {
        QString key;
        QPointer<QObject> context;
        std::function<void()> action;
    };
    Flow m_flow = Flow::None;
    bool m_detectionHeld = false;
    // The last device that arrived meanwhile: detection starts from it, as its arrival would.
    QString m_heldArrival;
    // The refresh ends in detection of its own.
    bool m_refreshHeld = false;
    QList<HeldAction> m_held;

    // ---- Screens, DPI changes and restart (MainWindowScreens.cpp) ----
public:
    void InitScreenGeometry();
    void Slot_ScreenAdded(QScreen *screen);
    void Slot_ScreenRemoved(QScreen *screen);
    void Slot_ScreenChanged(QScreen *screen);
    void Slot_ScreenResolutionChanged();
    void DpiChanged_Func();
    void Slot_MSGTimer_TimeOut();
    void resetGeometry();
    void SaveWindowGeometry();
protected:
    void showEvent(QShowEvent *event) override;
private:
    QMsgBox *m_msgBox = nullptr;
    QScreen *m_currentScreen = nullptr;
    int m_lastDpi = 0;
    QRect m_lastAvailGeometry;
    int m_screenIndex = 0;
    int m_lastScreenIndex = 0;
    QList<QScreen *> m_screens;
    QTimer *m_MSGTimer = nullptr;
    bool m_resolutionChanged = false;
    bool m_initFinished = false;
    bool m_restartPending = false;
    // The restart that OK to the question starts: this program again, then the quit. Tests put
    // their own in its place, so that OK never starts them again.
    std::function<void()> m_restartProgram;
};
