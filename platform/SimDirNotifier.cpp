#include "SimDirNotifier.h"

#include <QDebug>
#include <QFileSystemWatcher>

#include <algorithm>

namespace platform {

SimDirNotifier::SimDirNotifier(const QString &folder, QObject *parent)
    : DeviceNotifier(parent), m_folder(folder), m_watcher(new QFileSystemWatcher(this))
{
    if (!m_watcher->addPath(folder))
        qWarning().noquote() << "[usb notify] cannot watch" << folder << "- simulated arrivals will not be seen";
    connect(m_watcher, &QFileSystemWatcher::directoryChanged, this, &SimDirNotifier::rescan);
    // Sockets already present form the starting point and are not announced as arrivals.
    m_present = SimHidDevice::sockets(folder);
}

void SimDirNotifier::rescan()
{
    const QMap<QString, SimHidDevice::SocketId> now = SimHidDevice::sockets(m_folder);
    QStringList gone, added;
    for (auto it = m_present.cbegin(); it != m_present.cend(); ++it) {
        const auto found = now.constFind(it.key());
        if (found == now.cend() || found.value() != it.value())
            gone.append(it.key());
    }
    for (auto it = now.cbegin(); it != now.cend(); ++it) {
        const auto found = m_present.constFind(it.key());
        if (found == m_present.cend() || found.value() != it.value())
            added.append(it.key());
    }
    // Sorted, so several changes in one batch come out in a fixed order.
    std::sort(gone.begin(), gone.end());
    std::sort(added.begin(), added.end());
    m_present = now;
    for (const QString &path : qAsConst(gone))
        emit deviceRemoved(path);
    for (const QString &path : qAsConst(added))
        emit deviceArrived(path);
}

} // namespace platform
