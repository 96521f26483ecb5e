/*
 * Receives one text message per local connection and answers it after the receivers have run.
 * acceptConnections checks the sender's user, starts a time limit and passes incoming bytes to
 * readFrom, which collects them until a zero byte arrives. The bytes so far and the answered mark
 * are kept as properties on the socket, so the server holds no table of connections. Every
 * rejection goes through refuse, which closes without a reply.
 */
#include "AppMessageServer.h"

#include "PrivateFolder.h"

#include <QDebug>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QTimer>
#include <QVariant>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace platform {

namespace {

// Per connection, on the socket: the bytes so far, and whether it has been answered.
const char kDataProperty[] = "kelvoMessageData";
const char kAnsweredProperty[] = "kelvoMessageAnswered";

} // namespace

AppMessageServer::AppMessageServer(QObject *parent)
    : QObject(parent)
    , m_server(new QLocalServer(this))
    , m_allowedUid(::geteuid())
{
    connect(m_server, &QLocalServer::newConnection, this, &AppMessageServer::acceptConnections);
}

AppMessageServer::~AppMessageServer()
{
    close();
}

QString AppMessageServer::socketPathFor(const QString &windowTitle, QString *error)
{
    const QString folder = privateFolder(error);
    if (folder.isEmpty())
        return QString();
    return folder + QLatin1Char('/') + windowTitle + QStringLiteral(".msg");
}

bool AppMessageServer::listen(const QString &path, QString *error)
{
    close();
    // The limit counts encoded bytes, not characters, and the path needs room for its ending zero:
    // with the 108 bytes of Linux, 107 is the longest path accepted.
    if (QFile::encodeName(path).size() >= int(sizeof(sockaddr_un::sun_path))) {
        if (error)
            *error = QStringLiteral("socket path too long: %1").arg(path);
        return false;
    }
    // Only one launcher runs per user (the single-instance lock): what is there is stale.
    QLocalServer::removeServer(path);
    if (!m_server->listen(path)) {
        if (error)
            *error = m_server->errorString();
        return false;
    }
    return true;
}

void AppMessageServer::close()
{
    // Removes the socket file too.
    if (m_server->isListening())
        m_server->close();
}

bool AppMessageServer::isListening() const
{
    return m_server->isListening();
}

QString AppMessageServer::path() const
{
    return m_server->fullServerName();
}

void AppMessageServer::acceptConnections()
{
    // Takes every waiting connection, since several may be queued by the time this slot runs.
    while (QLocalSocket *socket = m_server->nextPendingConnection()) {
        // Connected before the checks, so the socket is deleted after a disconnect whichever way
        // the connection ends.
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);

        ucred cred {};
        socklen_t len = sizeof(cred);
        // The kernel recorded these credentials when the connection was made; the sender cannot
        // supply them in its message.
        if (::getsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0
            || len != sizeof(cred)) {
            refuse(socket, QStringLiteral("no peer credentials"));
            continue;
        }
        if (cred.uid != m_allowedUid) {
            refuse(socket, QStringLiteral("sender of user %1 (pid %2)").arg(cred.uid).arg(cred.pid));
            continue;
        }

        // A sender that never finishes its message does not keep the connection.
        auto *timer = new QTimer(socket);
        // The timer is a child of the socket and dies with it, so its handler cannot run with a
        // deleted socket.
        timer->setSingleShot(true);
        connect(timer, &QTimer::timeout, this, [this, socket] { refuse(socket, QStringLiteral("no message in time")); });
        timer->start(m_readTimeoutMs);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { readFrom(socket); });
        // Bytes that came before readyRead was connected might not raise the signal again, so they
        // are read here.
        if (socket->bytesAvailable() > 0)
            readFrom(socket);
    }
}

void AppMessageServer::readFrom(QLocalSocket *socket)
{
    if (socket->property(kAnsweredProperty).toBool())
        return; // answered already; anything after the zero byte is ignored
    // A message may come in several pieces, so the new bytes are joined to those kept from earlier
    // calls.
    QByteArray buffer = socket->property(kDataProperty).toByteArray() + socket->readAll();
    const int zero = buffer.indexOf('\0');
    if (zero < 0) {
        // The limit excludes the zero byte: 65536 bytes without one are kept, as the next byte may
        // be the zero, while 65537 are refused.
        if (buffer.size() > kMaxMessageBytes)
            refuse(socket, QStringLiteral("message too long"));
        else
            socket->setProperty(kDataProperty, buffer);
        return;
    }
    // Needed as well as the check above, because one read can bring both too much text and its
    // zero byte.
    if (zero > kMaxMessageBytes) {
        refuse(socket, QStringLiteral("message too long"));
        return;
    }
    // Set before the signal is emitted: if a receiver runs a nested event loop, more input on this
    // socket must not deliver the message twice.
    socket->setProperty(kAnsweredProperty, true);
    socket->setProperty(kDataProperty, QVariant());
    // From here the wait is for the receivers, so the sender's time limit must not cut the
    // connection off.
    for (QTimer *timer : socket->findChildren<QTimer *>())
        timer->stop();

    const QString text = QString::fromUtf8(buffer.constData(), zero);
    QPointer<QLocalSocket> guard(socket);
    emit messageReceived(text);
    // The handler may have run a nested event loop in which the sender went away.
    if (!guard)
        return;
    socket->write(QByteArray(8, '\0'));
    // Closes only after the pending reply has been written, unlike the abort in refuse.
    socket->disconnectFromServer();
}

void AppMessageServer::refuse(QLocalSocket *socket, const QString &reason)
{
    qDebug().noquote() << "[app message] refused:" << reason;
    emit connectionRefused(reason);
    socket->abort();
    // Deletion is deferred because refuse can run inside a signal of this socket or of its child
    // timer.
    socket->deleteLater();
}

} // namespace platform
