#pragma once

#include "DeviceNotifier.h"
#include "SimHidDevice.h"

#include <QMap>

class QFileSystemWatcher;

namespace platform {

// Simulated devices: a NAME.sock appearing in the folder is an arrival, its removal a
// removal. The folder is watched and its sockets compared with the last listing.
class SimDirNotifier : public DeviceNotifier
{
    Q_OBJECT

public:
    SimDirNotifier(const QString &folder, QObject *parent);

private:
    void rescan();

    QString m_folder;
    QFileSystemWatcher *m_watcher = nullptr;
    // Socket path -> socket id at the last look: a socket removed and made again in between
    // counts as a removal and an arrival.
    QMap<QString, SimHidDevice::SocketId> m_present;
};

} // namespace platform
