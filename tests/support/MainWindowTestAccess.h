#pragma once

#include "CheckUpgrade.h"
#include "DeviceState.h"
#include "MainWindow.h"

#include <QElapsedTimer>
#include <QList>
#include <QPair>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QTest>

class DataCommunication;
class QMsgBox;
class QScreen;
class QTimer;
class UpgradeDialog;
class myPushButton;
namespace platform {
class AppMessageServer;
}

// The one way tests reach what no widget of the main window shows: its status code, timers,
// folders, remembered choices and the objects it holds. Widgets, menus and actions are found by
// object name instead (findChild), and the window is driven through them and its slots.
struct MainWindowTestAccess
{
    explicit MainWindowTestAccess(MainWindow *window) : w(window) {}
    explicit MainWindowTestAccess(MainWindow &window) : w(&window) {}

    // Status and start-up
    int &status() const { return w->m_status; }
    // Handles events until the window shows this status; false when the time ran out first.
    bool waitStatus(int wanted, int timeoutMs = 15000) const
    {
        QElapsedTimer clock;
        clock.start();
        while (w->m_status != wanted && clock.elapsed() < timeoutMs)
            QTest::qWait(5);
        return w->m_status == wanted;
    }
    // Handles events until start-up is over and detection has settled, with no device or one
    // identified, and no worker left; false when the time ran out first.
    bool waitSettled(int timeoutMs = 20000) const
    {
        QElapsedTimer clock;
        clock.start();
        auto settled = [this] {
            return !w->m_startupBusy && !g_commActive && !w->m_dataComm
                   && (w->m_status == int(MainStatus::NoDevice) || w->m_status == int(MainStatus::DeviceReady));
        };
        while (!settled() && clock.elapsed() < timeoutMs)
            QTest::qWait(5);
        return settled();
    }
    bool &startupBusy() const { return w->m_startupBusy; }
    bool &initFinished() const { return w->m_initFinished; }
    bool isPressed() const { return w->m_isPressed; }
    QPoint dragOffset() const { return w->m_dragOffset; }

    // Service client and prompts
    CheckUpgrade *checkUpgrade() const { return w->m_checkUpgrade; }
    // For tests of other areas: no catalogue arrives to rebuild the tiles or end the start-up
    // block under their feet.
    void dropServiceClient() const
    {
        delete w->m_checkUpgrade;
        w->m_checkUpgrade = nullptr;
    }
    UpgradeDialog *&upgradeDialog() const { return w->m_upgradeDialog; }
    QMsgBox *&msgBox() const { return w->m_msgBox; }

    // Tiles
    QList<myPushButton *> &tiles() const { return w->m_tiles; }

    // Device
    DataCommunication *&dataComm() const { return w->m_dataComm; }
    QTimer *deviceTimer() const { return w->m_deviceTimer; }
    bool &noDevice() const { return w->m_noDevice; }
    bool &deviceRemoved() const { return w->m_deviceRemoved; }

    // Package
    QString &appDir() const { return w->m_appDir; }
    QString &imageDir() const { return w->m_imageDir; }
    QString &appName() const { return w->m_appName; }
    QString &zipFileName() const { return w->m_zipFileName; }
    bool &downloading() const { return w->m_downloading; }
    QList<QPair<QString, QString>> &skippedUpgrades() const { return w->m_skippedUpgrades; }
    int &tamperRetries() const { return w->m_tamperRetries; }
    int &missingProgramRetries() const { return w->m_missingProgramRetries; }

    // Launch and messages
    QString &runningApp() const { return w->m_runningApp; }
    QString &appToken() const { return w->m_appToken; }
    QTimer *hideShowTimer() const { return w->m_hideShowTimer; }
    platform::AppMessageServer *appMessageServer() const { return w->m_appMessageServer; }

    // Long flows, as the firmware update and the package flow begin and end them
    void beginFlow(MainWindow::Flow flow) const { w->BeginFlow(flow); }
    void endFlow() const { w->EndFlow(); }

    // Firmware
    QString &firmwareUrl() const { return w->m_firmwareUrl; }
    double &hexPercentStep() const { return w->m_hexPercentStep; }

    // Screens
    QList<QScreen *> &screens() const { return w->m_screens; }
    QScreen *&currentScreen() const { return w->m_currentScreen; }
    int &screenIndex() const { return w->m_screenIndex; }
    int &lastScreenIndex() const { return w->m_lastScreenIndex; }
    int &lastDpi() const { return w->m_lastDpi; }
    QRect &lastAvailGeometry() const { return w->m_lastAvailGeometry; }
    bool &resolutionChanged() const { return w->m_resolutionChanged; }
    bool &restartPending() const { return w->m_restartPending; }
    QTimer *msgTimer() const { return w->m_MSGTimer; }
    // Runs in place of the restart when the restart question is answered with OK.
    std::function<void()> &restartProgram() const { return w->m_restartProgram; }

    MainWindow *w;
};
