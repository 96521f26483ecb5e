#pragma once

#include "DeviceNotifier.h"

#include <QHash>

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
    // Socket path -> inode, so a socket removed and made again between two looks still
    // counts as a removal and an arrival.
    QHash<QString, quint64> listSockets() const;
    void rescan();

    QString m_folder;
    QFileSystemWatcher *m_watcher = nullptr;
    QHash<QString, quint64> m_present;
};

} // namespace platform
