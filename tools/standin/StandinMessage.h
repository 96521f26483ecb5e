#pragma once

#include <QByteArray>
#include <QString>

// The tuning application's side of the launcher's application messages: connect to the
// launcher's socket, write the text as UTF-8 and one zero byte, wait for the eight zero bytes.

// <per-user private folder>/<title>.msg, the private folder being $XDG_RUNTIME_DIR/kelvo or
// /tmp/kelvo-<uid>. Never created. Checked as the launcher checks it: empty (reason in *error)
// when it is not a real folder or not this user's; a folder of ours open to others is closed to
// 0700. A missing folder gives the path: no launcher listens there.
QString launcherSocketPath(const QString &windowTitle, QString *error = nullptr);

enum class SendResult {
    Answered,      // the eight zero bytes came back
    NoLauncher,    // no socket, or the connection was refused
    NoAnswer,      // connected, but no complete answer within the time limit (or closed early)
    WrongAnswer,   // eight bytes came back, not all zero
    Refused,       // the socket folder is not this user's private folder: nothing was sent
};

SendResult sendAppMessage(const QString &socketPath, const QString &text, int timeoutMs, QString *detail = nullptr);
const char *sendResultName(SendResult result);
