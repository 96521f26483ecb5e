// Long flows: the firmware update and the package flow hold the desktop's events until they
// have ended. One guard serves both.
#include "MainWindow.h"

#include "DeviceState.h"

#include <QTimer>

#include <utility>

void MainWindow::BeginFlow(Flow flow)
{
    if (m_flow == Flow::None && m_deviceTimer->isActive()) {
        // A detection step armed before the flow began waits for its end.
        m_deviceTimer->stop();
        m_detectionHeld = true;
    }
    m_flow = flow;
}

void MainWindow::EndFlow()
{
    if (m_flow == Flow::None)
        return;
    m_flow = Flow::None;
    // After the step that ended the flow has finished.
    QTimer::singleShot(0, this, &MainWindow::ReleaseHeld);
}

bool MainWindow::IsPackageStep(int status) const
{
    switch (status) {
    case MainStatus::Downloading:
    case MainStatus::Unpacking:
    case MainStatus::AppStarting:
        return true;
    case MainStatus::PackageTampered:
    case MainStatus::PackageZipTampered:
        return TamperRetryLeft();
    default:
        return false;
    }
}

void MainWindow::EndPackageFlow()
{
    if (m_flow == Flow::Package && !m_downloading)
        EndFlow();
}

void MainWindow::HoldDetection()
{
    m_detectionHeld = true;
}

void MainWindow::HoldUntilFlowEnds(const QString &key, QObject *context, std::function<void()> action)
{
    if (!key.isEmpty()) {
        for (HeldAction &held : m_held) {
            if (held.key == key) {
                held = HeldAction{key, context, std::move(action)};
                return;
            }
        }
    }
    m_held.append(HeldAction{key, context, std::move(action)});
}

void MainWindow::ReleaseHeld()
{
    // Another flow has begun, or the launcher is hidden while the started program runs: what
    // waits goes on waiting (showEvent looks again).
    if (InLongFlow() || !isVisible())
        return;
    while (!m_held.isEmpty()) {
        const HeldAction held = m_held.takeFirst();
        if (held.context)
            held.action();
        // An action may begin a flow of its own (an accepted prompt): the rest waits for it.
        if (InLongFlow() || !isVisible())
            return;
    }
    if (!m_heldArrival.isEmpty() && (m_detectionHeld || m_refreshHeld))
        g_usbPath = std::exchange(m_heldArrival, QString());
    if (std::exchange(m_refreshHeld, false)) {
        m_detectionHeld = false;
        Slot_RefreshModelList();
    } else if (std::exchange(m_detectionHeld, false)) {
        AutoConnectDevice(true);
    }
}
