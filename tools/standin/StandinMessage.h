#pragma once

#include <QByteArray>
#include <QString>

// The tuning application's side of the launcher's application messages: connect to the
// launcher's socket, write the text as UTF-8 and one zero byte, wait for the eight zero bytes.

// <per-user private folder>/<title>.msg, the private folder being $XDG_RUNTIME_DIR/kelvo or
// /tmp/kelvo-<uid>. Only computed, never created.
QString launcherSocketPath(const QString &windowTitle);

enum class SendResult {
    Answered,      // the eight zero bytes came back
    NoLauncher,    // no socket, or the connection was refused
    NoAnswer,      // connected, but no complete answer within the time limit (or closed early)
    WrongAnswer,   // eight bytes came back, not all zero
};

SendResult sendAppMessage(const QString &socketPath, const QString &text, int timeoutMs, QString *detail = nullptr);
const char *sendResultName(SendResult result);
