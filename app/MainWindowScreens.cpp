// Screens, DPI changes and restart: the window is placed on its start screen, and a move to a
// screen of another DPI or size, or a change of the screen itself, offers a restart so that
// the new instance computes a fitting scale factor.
#include "MainWindow.h"

#include "AppSettings.h"
#include "AppStartup.h"
#include "QMsgBox.h"
#include "ScreenPlacement.h"
#include "UiScale.h"

#include <QCoreApplication>
#include <QDebug>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QSettings>
#include <QTimer>
#include <QWindow>

namespace {

const char *yesNo(bool value)
{
    return value ? "true" : "false";
}

} // namespace

void MainWindow::InitScreenGeometry()
{
    m_resolutionChanged = false;
    m_initFinished = false;
    m_restartPending = false;

    // Windows also strips the resize and maximise styles here; on Linux the fixed size hints
    // set by ScaleUI are all there is.

    m_screens = QGuiApplication::screens();
    for (QScreen *screen : qAsConst(m_screens)) {
        connect(screen, &QScreen::logicalDotsPerInchChanged, this, &MainWindow::Slot_ScreenResolutionChanged);
        connect(screen, &QScreen::geometryChanged, this, &MainWindow::Slot_ScreenResolutionChanged);
    }
    connect(qApp, &QGuiApplication::screenAdded, this, &MainWindow::Slot_ScreenAdded);
    connect(qApp, &QGuiApplication::screenRemoved, this, &MainWindow::Slot_ScreenRemoved);

    AppSettings settings(QStringLiteral("setting"));
    const int saved = settings.value(QStringLiteral("lastScreenIndex"), 0).toInt();
    const int index = startScreenIndex(saved, m_screens.size(), m_screens.indexOf(QGuiApplication::primaryScreen()));
    m_currentScreen = m_screens.value(index, QGuiApplication::primaryScreen());

    if (windowHandle() && m_currentScreen) {
        const bool stored = settings.contains(QStringLiteral("geometry"));
        const QRect target = startWindowGeometry(m_currentScreen->availableGeometry(), size(), stored, g_uiScale);
        if (stored)
            setGeometry(target);
        else
            move(target.topLeft());
    }

    QTimer::singleShot(2000, this, [this] { m_initFinished = true; });

    if (m_currentScreen) {
        m_lastDpi = int(m_currentScreen->logicalDotsPerInch());
        m_lastAvailGeometry = m_currentScreen->availableGeometry();
    }
    m_screenIndex = m_lastScreenIndex = m_screens.indexOf(m_currentScreen);
    qDebug() << "init" << m_lastDpi << m_lastAvailGeometry << m_screenIndex;

    m_MSGTimer = new QTimer(this);
    connect(m_MSGTimer, &QTimer::timeout, this, &MainWindow::Slot_MSGTimer_TimeOut);
    m_restartProgram = [this] {
        const bool started = StartDetachedProcess(QCoreApplication::applicationFilePath(), QCoreApplication::arguments());
        qDebug() << "[restart]" << yesNo(started);
        QCoreApplication::quit();
    };
}

void MainWindow::showEvent(QShowEvent *event)
{
    QMainWindow::showEvent(event);
    // Shown again after the started program ended: what a flow held back acts now.
    QTimer::singleShot(0, this, &MainWindow::ReleaseHeld);
    if (QWindow *window = windowHandle())
        connect(window, &QWindow::screenChanged, this, &MainWindow::Slot_ScreenChanged, Qt::UniqueConnection);
}

void MainWindow::Slot_ScreenAdded(QScreen *screen)
{
    qDebug() << "新屏幕连接:" << screen->name();
    if (m_screens.contains(screen))
        return;
    m_screens.append(screen);
    connect(screen, &QScreen::logicalDotsPerInchChanged, this, &MainWindow::Slot_ScreenResolutionChanged);
    connect(screen, &QScreen::geometryChanged, this, &MainWindow::Slot_ScreenResolutionChanged);
}

void MainWindow::Slot_ScreenRemoved(QScreen *screen)
{
    qDebug() << "屏幕断开:" << screen->name();
    if (!m_screens.contains(screen))
        return;
    // Only our own connections: Qt keeps its own to the screen until it is gone.
    disconnect(screen, nullptr, this, nullptr);
    m_screens.removeAll(screen);
}

void MainWindow::Slot_ScreenChanged(QScreen *screen)
{
    if (!screen || screen == m_currentScreen)
        return;
    qDebug() << "屏幕已切换到:" << screen->name() << m_lastScreenIndex << m_screenIndex;
    m_currentScreen = screen;
    m_screenIndex = m_screens.indexOf(screen);

    const QRect available = screen->availableGeometry();
    const bool different = screen->logicalDotsPerInch() != qreal(m_lastDpi)
                           || available.size() != m_lastAvailGeometry.size();
    if (different) {
        m_resolutionChanged = true;
        m_lastAvailGeometry = available;
        m_lastDpi = int(screen->logicalDotsPerInch());
        DpiChanged_Func();
    }
    // Back on the screen where the drag started: nothing to ask.
    if (m_screenIndex == m_lastScreenIndex)
        m_MSGTimer->stop();
    qDebug() << "新屏幕DPI:" << screen->logicalDotsPerInch() << "，可用区域:" << m_lastAvailGeometry;
}

void MainWindow::Slot_ScreenResolutionChanged()
{
    auto *screen = qobject_cast<QScreen *>(sender());
    if (!screen)
        return;
    qDebug() << "屏幕分辨率发生变化 - 屏幕名称:" << screen->name()
             << (m_currentScreen ? m_currentScreen->name() : QString()) << screen->logicalDotsPerInch()
             << m_lastDpi << screen->availableGeometry() << m_lastAvailGeometry;
    if (screen != m_currentScreen)
        return;
    if (screen->logicalDotsPerInch() == qreal(m_lastDpi) && screen->availableGeometry() == m_lastAvailGeometry)
        return;
    m_lastDpi = int(screen->logicalDotsPerInch());
    m_lastAvailGeometry = screen->availableGeometry();
    QTimer::singleShot(300, this, &MainWindow::resetGeometry);
    m_resolutionChanged = true;
    DpiChanged_Func();
}

void MainWindow::DpiChanged_Func()
{
    qDebug() << "dpi changed~~~~~" << yesNo(isVisible()) << yesNo(m_resolutionChanged);
    m_restartPending = true;
    if (m_msgBox) {
        // Withdraw the open (or answered) question; the one asked next replaces it. Closing an
        // open one makes its slot clear the flag, so it is set again a moment later.
        if (m_resolutionChanged)
            QTimer::singleShot(1000, this, [this] { m_resolutionChanged = true; });
        m_msgBox->close();
        m_msgBox->deleteLater();
        m_msgBox = nullptr;
    }
    // Hidden while the tuning application runs: asked once the window is shown again.
    if (isVisible())
        m_MSGTimer->start(1500);
}

void MainWindow::Slot_MSGTimer_TimeOut()
{
    qDebug() << "~~~~~m_MSGTimer~~~~~~" << yesNo(m_isPressed) << yesNo(m_resolutionChanged);
    // Not during a drag, nor during a long flow, which a restart would cut short: the
    // repeating timer tries again once it has ended.
    if (m_isPressed || InLongFlow())
        return;
    m_MSGTimer->stop();
    m_restartPending = false;
    if (!m_resolutionChanged)
        return;

    const QPoint centre = geometry().center();
    auto *box = new QMsgBox(nullptr, tr("监测到分辨率改变，是否重启软件以适应当前分辨率？"), centre.x(), centre.y(),
                            MsgType::Info, MsgButton::OkCancel, 0);
    m_msgBox = box;
    // A further change during the question withdraws and deletes the box inside exec().
    const int answer = box->exec();
    if (answer == QDialog::Accepted && InLongFlow()) {
        // A long flow began while the question was open: asked again once it has ended.
        if (m_msgBox == box) {
            m_msgBox = nullptr;
            box->deleteLater();
        }
        m_restartPending = true;
        m_MSGTimer->start(1500);
        return;
    }
    if (answer == QDialog::Accepted) {
        SaveWindowGeometry();
        m_restartProgram();
    }
    m_resolutionChanged = false;
}

void MainWindow::resetGeometry()
{
    const QRect current = geometry();
    const QRect target(current.topLeft(), QSize(scaledLength(1240), scaledLength(780)));
    qDebug() << "####resetGeometry###" << current << target;
    if (current != target) {
        setGeometry(target);
        activateWindow();
    }
}

void MainWindow::SaveWindowGeometry()
{
    AppSettings settings(QStringLiteral("setting"));
    settings.setValue(QStringLiteral("geometry"), saveGeometry());
    settings.setValue(QStringLiteral("lastScreenIndex"), m_screenIndex);
}
