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

// The launcher's only window: frameless, fixed 1240x780 design pixels times g_uiScale. The
// frame lives in MainWindow.cpp, the status display in MainWindowStatus.cpp and every other
// area of the flow in a MainWindow<Area>.cpp of its own.
class MainWindow : public QMainWindow
{
    Q_OBJECT
    friend struct MainWindowTestAccess;

public:
    explicit MainWindow(QWidget *parent = nullptr);
    ~MainWindow() override;

    // Frame
    void ScaleUI();
    bool HandleKeyPress(QKeyEvent *event);
    void UpdateLanguageActions();
    void RetranslateMenu();

    // Screens, DPI changes and restart
    void InitScreenGeometry();
    void Slot_ScreenAdded(QScreen *screen);
    void Slot_ScreenRemoved(QScreen *screen);
    void Slot_ScreenChanged(QScreen *screen);
    void Slot_ScreenResolutionChanged();
    void DpiChanged_Func();
    void Slot_MSGTimer_TimeOut();
    void resetGeometry();
    void SaveWindowGeometry();

    // Status display
    void SetMainStatus(int code);

    // Tiles and selection
    void BuildModelTiles();
    bool GetCoverImages(QJsonObject entry, QString &normal, QString &hover);
    void Slot_CoverReady(const QString &path);
    void ScrollToTile(int index);
    void SetTilesDisabled(bool disabled);
    bool MoveTileSelection(bool forward);
    void Slot_RefreshModelList();

    // Device detection; on Linux the platform's device notifications call the two handlers
    // that the device-change branch of the native event would.
    void AutoConnectDevice(bool delayed);
    void ConnectDevice();
    void OnUSBConnected();
    void StopDataThread();
    void Slot_FreeUsbServer();
    void HandleDeviceArrival(const QString &path);
    void HandleDeviceRemoval(const QString &path);

    // Application package
    void OpenModelApp();
    bool ShowAppUpgradeDialog();
    QString GetAppUpdateLog(QJsonObject obj);
    void StartAppDownload(QString url, QString folder);
    QString FileMd5(QString path);
    bool IsUpgradeSkipped(QString name);
    QString GetSkippedVersion(QString name);
    void RemoveSkippedUpgrade(QString name);

    // Application launch, supervision and messages
    bool StartDetachedProcess(QString program, QStringList arguments);
    QString FindRunningApp(QString name);
    void KillRunningApps();
    void HandleAppMessage(QString text);
    // The launch step, armed by OpenModelApp 300 ms ahead.
    void LaunchApp(const QString &exePath);
    // The application-message socket: the Linux form of the WM_COPYDATA branch of nativeEvent.
    void StartAppMessageServer();
    void OnAppMessage(const QString &text);

    // Firmware update flow
    void ShowFirmwareUpgradeDialog();
    void StartFirmwareUpdate();
    void RunFirmwareUpdate();
    bool PrepareFirmware();
    QByteArray DownloadFirmwareData(QString url);
    QByteArray ExtractFirmwarePart(QByteArray data, QByteArray tag);
    // A transfer that broke off: firmware mode is left and the failure shown.
    void FirmwareTransferFailed();

signals:
    void sigProgress(qreal progress);
    void sigDownloadFinished();

private slots:
    void on_QBtn_RetryLink_clicked();
    void sltProgress(qreal progress);
    void sltDownloadFinished();
    void SlotDownload_Failed();
    void Extrall_ZIPFile();
    void SLOT_SetHexPersent(int pos);
    void SLOT_SetHexProcess(QString str);
    void SLOT_UpData_ReOpenUSB();
    void SLOT_Close_UpdateHex_Func();
    void on_QBtn_mini_clicked();
    void on_QBtn_Close_clicked();
    void on_QBtn_menu_clicked();

public slots:
    void SLOT_USB_UnLink();
    void SLOT_ReSystemOver();
    void Slot_DemoList_Clicked();
    void RetranslateUI();
    void On_Open_Language_CN_Dlg();
    void On_Open_Language_EN_Dlg();
    void Slot_CheckThisHideShow();
    void ShowAboutDlg();
    // The updater has started: hide now, leave the event loop with 0 after 3000 ms.
    void CloseAppHandler();
    void QuitAppHandler();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;
    bool nativeEvent(const QByteArray &eventType, void *message, long *result) override;

public:
    bool m_startupBusy = true;
    double m_hexPercentStep = 0.0;
    int m_tamperRetries = 0;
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
    HID_UsbTool m_hidTool;
    DataCommunication *m_dataComm = nullptr;
    CheckUpgrade *m_checkUpgrade = nullptr;
    UpgradeDialog *m_upgradeDialog = nullptr;
    DeviceInfoForm *m_deviceInfoForm = nullptr;
    Ui_MainWindow *ui = nullptr;
    bool m_isPressed = false;
    QPoint m_dragOffset;
    bool m_noDevice = false;
    bool m_deviceRemoved = false;
    int m_status = 0;
    QList<myPushButton *> m_tiles;
    QList<QPair<QString, QString>> m_skippedUpgrades;
    QString m_runningApp;
    QString m_appToken;
    QTimer *m_deviceTimer = nullptr;
    QTimer *m_hideShowTimer = nullptr;
    QString m_appName;
    QString m_appDir;
    QString m_imageDir;
    bool m_downloading = false;
    QString m_zipFileName;
    // The package download in flight or last finished, the model it was started for, and
    // whether it came over HTTPS all the way.
    QPointer<DownLoadFileHttps> m_download;
    QString m_downloadModel;
    bool m_downloadSecure = false;
    // Downloads made again because a package lacked its program; bounded to one.
    int m_missingProgramRetries = 0;
    QMenu *m_menu = nullptr;
    QMenu *m_languageMenu = nullptr;
    QAction *m_actionAbout = nullptr;
    QAction *m_actionRefresh = nullptr;
    QAction *m_actionChinese = nullptr;
    QAction *m_actionEnglish = nullptr;
    QHBoxLayout *m_tileContainer = nullptr;
    // Fetches the covers that the image folder lacks; the tiles take them as they arrive.
    CoverFetcher *m_coverFetcher = nullptr;
    // A detection step waits for the previous worker to finish.
    bool m_connectPending = false;
    // The firmware address the user accepted at the prompt, and whether its transfer runs.
    QString m_firmwareUrl;
    bool m_hexRunning = false;
    // From acceptance until the transfer runs or the start gave up; arrivals start no detection.
    bool m_firmwareStarting = false;
    platform::AppMessageServer *m_appMessageServer = nullptr;
};
