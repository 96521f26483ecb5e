#pragma once

#include <QString>
#include <QTemporaryDir>

// The updater's scratch folder, <temporary folder>/UpgradeSoftware-XXXXXX, removed when the
// object goes. It is locked while this updater lives, so that a later updater can tell it
// from the folder of one that was killed.
class ScratchFolder
{
public:
    ScratchFolder();
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder &) = delete;
    ScratchFolder &operator=(const ScratchFolder &) = delete;

    bool isValid() const { return m_fd >= 0; }
    QString path() const { return m_dir.path(); }
    QString filePath(const QString &name) const { return m_dir.filePath(name); }

    // Removes the scratch folders of this user that no living updater holds; returns them.
    QStringList removeStale() const;

private:
    QTemporaryDir m_dir;
    int m_fd = -1;
};
