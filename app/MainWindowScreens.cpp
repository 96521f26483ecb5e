// Screens, DPI changes and restart. Placeholder bodies until this area is built: the window
// is only centred on its screen.
#include "MainWindow.h"

#include <QGuiApplication>
#include <QScreen>
#include <QTimer>

void MainWindow::InitScreenGeometry()
{
    m_resolutionChanged = false;
    m_initFinished = false;
    m_restartPending = false;
    m_screens = QGuiApplication::screens();
    m_currentScreen = QGuiApplication::primaryScreen();
    if (m_currentScreen) {
        const QRect area = m_currentScreen->availableGeometry();
        move(area.x() + area.width() / 2 - width() / 2, area.y() + area.height() / 2 - height() / 2);
        m_lastDpi = int(m_currentScreen->logicalDotsPerInch());
        m_lastAvailGeometry = area;
    }
    m_screenIndex = m_lastScreenIndex = m_screens.indexOf(m_currentScreen);
    QTimer::singleShot(2000, this, [this] { m_initFinished = true; });
}

void MainWindow::showEvent(QShowEvent *event)
{
    QMainWindow::showEvent(event);
}

void MainWindow::Slot_ScreenAdded(QScreen *) {}
void MainWindow::Slot_ScreenRemoved(QScreen *) {}
void MainWindow::Slot_ScreenChanged(QScreen *) {}
void MainWindow::Slot_ScreenResolutionChanged() {}
void MainWindow::DpiChanged_Func() {}
void MainWindow::Slot_MSGTimer_TimeOut() {}
void MainWindow::resetGeometry() {}
void MainWindow::SaveWindowGeometry() {}
