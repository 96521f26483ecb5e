#pragma once

#include <QObject>
#include <QString>

#include <sys/types.h>

class QLocalServer;
class QLocalSocket;

namespace platform {

// The tuning application's commands to the launcher (the Windows build's WM_COPYDATA).
// A sender connects to the socket, writes its message as UTF-8 followed by one zero byte and
// waits; the text up to the zero byte is handed to messageReceived, and once the receivers
// have returned the sender gets eight zero bytes (the result 0) and the connection closes.
// Only processes of the allowed user (this one's, by default) are served, checked on each
// connection by the peer's credentials; other connections are closed without a reply, as is
// one that sends no zero byte within the read time limit or more than kMaxMessageBytes.
class AppMessageServer : public QObject
{
    Q_OBJECT

public:
    static constexpr int kMaxMessageBytes = 64 * 1024;

    explicit AppMessageServer(QObject *parent = nullptr);
    ~AppMessageServer() override;

    // <per-user private folder>/<windowTitle>.msg; empty (reason in *error) without the folder.
    static QString socketPathFor(const QString &windowTitle, QString *error = nullptr);

    // Listens on path; a socket left there by an earlier run is replaced. False with the
    // reason in *error when it cannot (path too long, folder missing, ...).
    bool listen(const QString &path, QString *error = nullptr);
    void close();
    bool isListening() const;
    QString path() const;

    void setAllowedUid(uid_t uid) { m_allowedUid = uid; }
    void setReadTimeoutMs(int ms) { m_readTimeoutMs = ms; }

signals:
    // Emitted while the sender waits; connect directly (same thread) to handle the message
    // before the sender is answered.
    void messageReceived(const QString &text);
    // A connection closed without a message: another user's, too slow, too long.
    void connectionRefused(const QString &reason);

private:
    void acceptConnections();
    void readFrom(QLocalSocket *socket);
    void refuse(QLocalSocket *socket, const QString &reason);

    QLocalServer *m_server = nullptr;
    uid_t m_allowedUid;
    int m_readTimeoutMs = 5000;
};

} // namespace platform
