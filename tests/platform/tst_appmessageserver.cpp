/*
 * Checks AppMessageServer over a real local socket: a text ended by a zero byte is emitted through
 * messageReceived, answered with eight zero bytes and followed by a close, while a refused
 * connection is closed with no answer. Server and in-process senders share one thread, so the
 * tests wait with QTest's event-loop waits; a plain sleep would stop both ends. Each test gets a
 * new folder and a listening server from init(), and cleanup() drops them again. A sender under
 * another user id has to be a separate process, because the kernel reports the credentials of the
 * process that connects.
 */
#include "AppMessageServer.h"
#include "OtherUser.h"
#include "TestPaths.h"

#include <QElapsedTimer>
#include <QFile>
#include <QLocalSocket>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>

using platform::AppMessageServer;

namespace {

// A sender in this process: connects, writes, collects what comes back until closed.
struct Sender
{
    QLocalSocket socket;
    QByteArray received;
    bool closed = false;

    // The handlers are connected before connectToServer(), so that an early close or answer is not
    // missed. They capture this, so a Sender has to stay where it was built.
    explicit Sender(const QString &path)
    {
        QObject::connect(&socket, &QLocalSocket::readyRead, [this] { received += socket.readAll(); });
        QObject::connect(&socket, &QLocalSocket::disconnected, [this] { closed = true; });
        socket.connectToServer(path);
    }
    bool waitConnected() { return socket.waitForConnected(5000); }
    void send(const QByteArray &bytes)
    {
        // flush() writes at once instead of waiting for the event loop, which lets delivered()
        // hand over its pieces as separate writes.
        socket.write(bytes);
        socket.flush();
    }
};

} // namespace

class TestAppMessageServer : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void delivered_data();
    void delivered();
    void answeredOnlyAfterTheHandler();
    void refused_data();
    void refused();
    void otherUsersProcessRefused();
    void listening();

private:
    QString path() const { return m_dir->filePath(QStringLiteral("Kelvo（V1.0.0）.msg")); }

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<AppMessageServer> m_server;
};

// Qt Test runs this before every test function and every data row, so settings changed on the
// server, such as the allowed user or the timeout, do not reach the next row.
void TestAppMessageServer::init()
{
    m_dir.reset(new QTemporaryDir(QStringLiteral("/tmp/kms-XXXXXX")));
    QVERIFY(m_dir->isValid());
    m_server.reset(new AppMessageServer);
    QString error;
    QVERIFY2(m_server->listen(path(), &error), qPrintable(error));
}

void TestAppMessageServer::cleanup()
{
    // The server goes first, while the folder holding its socket file still exists.
    m_server.reset();
    m_dir.reset();
}

void TestAppMessageServer::delivered_data()
{
    QTest::addColumn<QList<QByteArray>>("pieces");
    QTest::addColumn<QString>("text");
    // The length is given because a QByteArray built from a bare literal stops at the first zero:
    // 15 characters and the terminator make 16.
    QTest::newRow("close") << QList<QByteArray>{QByteArray("0a1b__VX__close\0", 16)} << "0a1b__VX__close";
    QTest::newRow("UTF-8") << QList<QByteArray>{QStringLiteral("upgrade__Kelvo Amp/4 八").toUtf8() + '\0'}
                           << QStringLiteral("upgrade__Kelvo Amp/4 八");
    QTest::newRow("empty") << QList<QByteArray>{QByteArray(1, '\0')} << "";
    QTest::newRow("ends at the first zero") << QList<QByteArray>{QByteArray("abc\0def\0", 8)} << "abc";
    // Only the last piece carries the zero byte, so the three writes must come out as one message.
    QTest::newRow("in pieces") << QList<QByteArray>{"not_supp", "ort_", QByteArray("model\0", 6)}
                               << "not_support_model";
}

void TestAppMessageServer::delivered()
{
    QFETCH(QList<QByteArray>, pieces);
    QFETCH(QString, text);
    QSignalSpy spy(m_server.get(), &AppMessageServer::messageReceived);
    Sender sender(path());
    QVERIFY(sender.waitConnected());
    for (const QByteArray &piece : pieces) {
        sender.send(piece);
        QTest::qWait(30);
    }
    QTRY_VERIFY(sender.closed);
    QCOMPARE(sender.received, QByteArray(8, '\0'));
    // Also holds for the row with text after its first zero: "def" must not become a second
    // message.
    QCOMPARE(spy.count(), 1);
    QCOMPARE(spy.at(0).at(0).toString(), text);
}

void TestAppMessageServer::answeredOnlyAfterTheHandler()
{
    Sender sender(path());
    // A non-empty start value, so that a handler that never ran fails the comparison with the
    // empty array below.
    QByteArray seenInHandler = "not called";
    connect(m_server.get(), &AppMessageServer::messageReceived, this, [&] {
        // Let the sender's side run: nothing may have come back yet.
        QTest::qWait(100);
        seenInHandler = sender.received;
    });
    QVERIFY(sender.waitConnected());
    sender.send(QByteArray("new_model_recheck_sn\0", 21));
    QTRY_VERIFY(sender.closed);
    QCOMPARE(seenInHandler, QByteArray());
    QCOMPARE(sender.received, QByteArray(8, '\0'));
}

void TestAppMessageServer::refused_data()
{
    QTest::addColumn<int>("uidOffset");
    QTest::addColumn<QByteArray>("bytes");
    // A complete message, which leaves the user id as the only reason to refuse it.
    QTest::newRow("another user") << 1 << QByteArray("close\0", 6);
    QTest::newRow("no zero byte in time") << 0 << QByteArray("close");
    QTest::newRow("too long") << 0 << QByteArray(AppMessageServer::kMaxMessageBytes + 1, 'x');
}

void TestAppMessageServer::refused()
{
    QFETCH(int, uidOffset);
    QFETCH(QByteArray, bytes);
    // Stands in for a sender of another user: the credentials are the kernel's, the expected
    // user is moved.
    m_server->setAllowedUid(::geteuid() + uid_t(uidOffset));
    // Short enough for the row without a zero byte to be closed well within the 5 s wait below.
    m_server->setReadTimeoutMs(300);
    QSignalSpy messages(m_server.get(), &AppMessageServer::messageReceived);
    QSignalSpy refusals(m_server.get(), &AppMessageServer::connectionRefused);
    Sender sender(path());
    QVERIFY(sender.waitConnected());
    sender.send(bytes);
    QTRY_VERIFY_WITH_TIMEOUT(sender.closed, 5000);
    QCOMPARE(sender.received, QByteArray());
    QCOMPARE(messages.count(), 0);
    QCOMPARE(refusals.count(), 1);
}

void TestAppMessageServer::otherUsersProcessRefused()
{
    OtherUser other;
    if (!other.unavailable().isEmpty())
        QSKIP(qPrintable(other.unavailable()));
    QVERIFY(other.isValid());
    // Open the way for nobody, so that only the server's own check stands in between.
    QVERIFY(QFile::setPermissions(m_dir->path(), QFile::Permissions(0x7777)));
    // Each hex digit holds read, write and execute for one of owner, user, group and other.
    // Connecting needs write permission on the socket file and search permission on its folder.
    QVERIFY(QFile::setPermissions(path(), QFile::Permissions(0x7777)));

    // A copy nobody can run wherever the build folder lies.
    const QString sender = other.copy(QStringLiteral(KELVO_STANDIN_EXE), QStringLiteral("sender"));
    QVERIFY(!sender.isEmpty());

    QSignalSpy messages(m_server.get(), &AppMessageServer::messageReceived);
    auto sendAsNobody = [&] {
        QProcess p;
        p.setProcessEnvironment(other.environment(QProcessEnvironment::systemEnvironment()));
        p.start(other.program(), other.arguments({sender, "--send", "new_model_recheck_sn", "--socket", path()}));
        if (!p.waitForStarted(5000))
            return -1;
        // The server answers from this thread's event loop: keep it running.
        QElapsedTimer clock;
        clock.start();
        while (p.state() != QProcess::NotRunning && clock.elapsed() < 20000)
            QTest::qWait(20);
        // The exit code if the sender ended, -2 if it still runs after 20 s, -1 above if it never
        // started; neither negative value matches an expected result.
        return p.state() == QProcess::NotRunning ? p.exitCode() : -2;
    };
    QCOMPARE(sendAsNobody(), 2); // connected, closed without an answer
    QCOMPARE(messages.count(), 0);

    // The same sender is served once its user is the expected one.
    m_server->setAllowedUid(65534);
    // The new user id applies to the server already listening. The spy counts on from the refused
    // attempt, so the total of 1 belongs to this one.
    QCOMPARE(sendAsNobody(), 0);
    QCOMPARE(messages.count(), 1);
}

void TestAppMessageServer::listening()
{
    // A socket left by an earlier run is replaced; closing removes it.
    m_server->close();
    // A plain file takes the socket's place here; listen() has to clear it, since binding to an
    // existing path fails.
    QFile stale(path());
    QVERIFY(stale.open(QIODevice::WriteOnly));
    stale.close();
    QVERIFY(m_server->listen(path()));
    Sender sender(path());
    QVERIFY(sender.waitConnected());
    m_server->close();
    QVERIFY(!QFile::exists(path()));

    QString error;
    // 125 characters in all, more than the 108 bytes Linux has for a local socket's path.
    QVERIFY(!m_server->listen(QStringLiteral("/tmp/") + QString(120, 'x'), &error));
    QVERIFY(error.contains(QStringLiteral("too long")));
    QVERIFY(!m_server->listen(m_dir->filePath(QStringLiteral("missing/x.msg")), &error));
    QVERIFY(!error.isEmpty());

    qputenv("XDG_RUNTIME_DIR", m_dir->path().toUtf8());
    QCOMPARE(AppMessageServer::socketPathFor(QStringLiteral("T")), m_dir->path() + QStringLiteral("/kelvo/T.msg"));
}

QTEST_GUILESS_MAIN(TestAppMessageServer)
#include "tst_appmessageserver.moc"
