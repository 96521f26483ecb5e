#pragma once

#include <QString>

namespace platform {

// The per-user private folder (single-instance lock, updater copy, message socket):
// $XDG_RUNTIME_DIR/kelvo, or /tmp/kelvo-<uid> when XDG_RUNTIME_DIR is unset. Created with
// mode 0700 when missing. Refused (empty result, reason in *error) when the path is not a
// real folder owned by this user; a folder of ours that is open to others is closed to 0700.
QString privateFolder(QString *error = nullptr);

// True when path is a regular file (not a link) owned by this user that no one else may write:
// the only kind of file from the private folder that the program starts.
bool isOwnPrivateFile(const QString &path, QString *error = nullptr);

} // namespace platform
