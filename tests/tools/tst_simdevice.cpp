/*
 * Runs a simulated device process in a temporary folder and talks to it over its Unix packet
 * socket. A test typically sets options on a SimDevice, starts it, exchanges 65-byte reports
 * through a Client and compares the answers, the files in the folder, the exit code and the JSON
 * log with what is expected. Requests come from request() and answers are judged by
 * isWellFormedAnswer(), so both sides of the frame format are spelled out here. Tests with a _data
 * function run once per row, each in a fresh folder.
 */
#include "SimDevice.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <cstring>

#include <poll.h>
#include <sys/un.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Frames built by hand here, independent of both the device and the launcher code.
QByteArray request(quint8 kind, quint8 cmd, quint8 target, int length, const QByteArray &payload = {})
{
    // Positions in the finished report are one higher than in f, because the report id goes in
    // front: sync at 1 to 4, kind at 5, command at 9, target at 10, length at 13 and 14 (low byte
    // first), payload from 15. For length L the check byte is at 15 + L and the end byte at 16 +
    // L.
    QByteArray f = QByteArray::fromHex("6f6f6fee");
    f += char(kind);
    f += char(0x01);
    f += char(0x00);
    f += char(0x09);
    f += char(cmd);
    f += char(target);
    f += QByteArray(2, 0);
    f += char(length & 0xFF);
    f += char(length >> 8);
    // Pads with zeros or cuts, so the payload has exactly the stated length: length 16 with the
    // single byte 0x03 gives 03 and fifteen zeros.
    f += payload.leftJustified(length, 0, true);
    quint8 x = 0;
    // Starts at the kind byte: the sync bytes and the report id are outside the check, the length
    // and payload inside.
    for (int i = 4; i < f.size(); ++i)
        x ^= quint8(f[i]);
    f += char(x);
    f += char(0xAA);
    // A payload of 48 bytes makes f exactly 64 long, so the report is 65 bytes with no padding.
    // Shorter frames are filled up with zeros.
    return QByteArray(1, 0) + f.leftJustified(64, 0);
}

// One zero byte and 32 pairs make 65 bytes, the size of a normal report but without the sync
// bytes.
QByteArray connectReport()
{
    QByteArray r(1, 0);
    for (int i = 0; i < 32; ++i)
        r += QByteArray::fromHex("4311");
    return r;
}

// Both ends are included, so from 5 to 22 covers 18 bytes.
quint8 xorOf(const QByteArray &r, int from, int to)
{
    quint8 x = 0;
    for (int i = from; i <= to; ++i)
        x ^= quint8(r[i]);
    return x;
}

// Holder connection of the test, closed on scope exit.
struct Client
{
    int fd = -1;
    ~Client() { close(); }
    // connectTo() gives 1 for an accepted connection and 0 for one the device turned away, so a
    // refusal counts as not open here.
    bool open(const QString &sock) { return SimDevice::connectTo(sock, 1000, &fd) == 1; }
    void close()
    {
        if (fd >= 0)
            ::close(fd);
        // Marks the descriptor as gone, so the destructor cannot close a number that something
        // else has since been given.
        fd = -1;
    }
    // MSG_NOSIGNAL turns a send to a device that has gone into a false return; otherwise SIGPIPE
    // would end the test program.
    bool send(const QByteArray &r) const { return ::send(fd, r.constData(), size_t(r.size()), MSG_NOSIGNAL) == r.size(); }
    // One message; empty on timeout; *eof set when the device closed the connection.
    QByteArray recv(int timeoutMs, bool *eof = nullptr) const
    {
        if (eof)
            *eof = false;
        pollfd p{fd, POLLIN, 0};
        // A timeout and a failed poll both return empty with *eof still false. Callers that must
        // tell silence from a closed connection have to pass eof.
        if (::poll(&p, 1, timeoutMs) != 1)
            return {};
        // The packet socket keeps message boundaries, so one recv() yields one whole report and 65
        // bytes fit easily.
        char buf[256];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // Errors such as a connection reset count as closed too, not just an orderly end.
        if (n <= 0) {
            if (eof)
                *eof = true;
            return {};
        }
        return QByteArray(buf, int(n));
    }
    QByteArray exchange(const QByteArray &r, int timeoutMs = 1000) const
    {
        // A failed send looks the same as no answer: both give an empty array.
        return send(r) ? recv(timeoutMs) : QByteArray();
    }
};

// errno of a plain connect to a socket path, 0 when it connected.
int connectError(const QString &sock)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const QByteArray path = QFile::encodeName(sock);
    // Copies at most one byte less than the field holds; the zeroed structure then supplies the
    // terminator.
    std::memcpy(addr.sun_path, path.constData(), size_t(qMin(path.size(), int(sizeof addr.sun_path) - 1)));
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    // errno is picked up before the descriptor is closed, because close() may overwrite it.
    const int error = ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 ? 0 : errno;
    ::close(fd);
    return error;
}

bool isWellFormedAnswer(const QByteArray &a)
{
    // The size test comes first so that the indexing after it stays inside the array.
    if (a.size() != 65 || a[0] != 0 || a.mid(1, 4) != QByteArray::fromHex("6f6f6fee"))
        return false;
    const int L = quint8(a[13]) | (quint8(a[14]) << 8);
    // L <= 48 is tested first and keeps 16 + L at 64 or below, the last index of a report. With L
    // = 8 the XOR runs over bytes 5 to 22, the check is at 23 and the end byte at 24.
    return L <= 48 && quint8(a[16 + L]) == 0xAA && quint8(a[15 + L]) == xorOf(a, 5, 14 + L);
}

} // namespace

// Qt Test runs the private slots in the order declared, calls init() and cleanup() around each
// row, and takes the rows of a test from the slot with the same name plus _data.
class TestSimDevice : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void attrBeforeSocket();
    void attrLine_data();
    void attrLine();
    void oneHolderAtATime();
    void restartAfterUpdateStart();
    void restartOnRequest();
    void restartUnderANewName_data();
    void restartUnderANewName();
    void restartRefusesConnectsAtFirst_data();
    void restartRefusesConnectsAtFirst();
    void removalOnTerm();
    void systemInfoRoundTrip_data();
    void systemInfoRoundTrip();
    void firmwareCommandsDone_data();
    void firmwareCommandsDone();
    void faults_data();
    void faults();
    void unanswered_data();
    void unanswered();
    void connectReportsNotAnswered();
    void vanish_data();
    void vanish();
    void eraseDelay();
    void pacing();
    void unpacedThroughput();
    void badCommandLine_data();
    void badCommandLine();
    void sameNameKeepsLiveDevice();
    void staleSocketReplaced();

private:
    // Owned here; set only between init() and cleanup(), null otherwise.
    QTemporaryDir *m_dir = nullptr;
};

void TestSimDevice::init()
{
    // The short folder path leaves room for the socket's name, since a Unix socket path has to fit
    // into 108 bytes on Linux.
    m_dir = new QTemporaryDir(QStringLiteral("/tmp/ksim-XXXXXX"));
    QVERIFY(m_dir->isValid());
}

void TestSimDevice::cleanup()
{
    // Deleting the object removes the folder with whatever is left in it. The test's local
    // SimDevice has already been destroyed by then.
    delete m_dir;
    m_dir = nullptr;
}

void TestSimDevice::attrBeforeSocket()
{
    // Non-blocking, so the read loop below ends once the queue is empty instead of waiting for
    // more events.
    const int in = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    QVERIFY(in >= 0);
    // The watch must stand before the device starts or its first files would be missed.
    // IN_MOVED_TO also catches a file written under another name and then renamed.
    QVERIFY(inotify_add_watch(in, QFile::encodeName(m_dir->path()).constData(), IN_CREATE | IN_MOVED_TO) >= 0);
    SimDevice dev(m_dir->path(), QStringLiteral("d1"));
    QVERIFY(dev.start());

    QStringList appeared;   // names as they became visible under their final name
    // Events are read in place through a pointer, so the buffer needs the alignment of
    // inotify_event.
    char buf[4096] __attribute__((aligned(__alignof__(inotify_event))));
    ssize_t n;
    while ((n = ::read(in, buf, sizeof buf)) > 0) {
        for (char *p = buf; p < buf + n;) {
            auto *ev = reinterpret_cast<inotify_event *>(p);
            if (ev->len)
                appeared << QString::fromLocal8Bit(ev->name);
            // Records vary in size: the name follows the fixed part and len includes its padding.
            p += sizeof(inotify_event) + ev->len;
        }
    }
    ::close(in);
    const int attr = appeared.indexOf(QStringLiteral("d1.attr"));
    const int sock = appeared.indexOf(QStringLiteral("d1.sock"));
    // indexOf() gives -1 for a name that never came. attr >= 0 together with sock > attr therefore
    // demands both names, in that order.
    QVERIFY2(attr >= 0 && sock > attr, qPrintable(appeared.join(QLatin1Char(' '))));
}

void TestSimDevice::attrLine_data()
{
    QTest::addColumn<int>("vendor");
    QTest::addColumn<int>("product");
    QTest::addColumn<int>("release");
    QTest::addColumn<QString>("port");
    QTest::addColumn<QByteArray>("line");
    // Numbers are expected as four lower-case hex digits and the line ends in a newline. The port
    // field is there only when a port was set.
    QTest::newRow("default") << 0x0483 << 0x5750 << 0x0200 << "" << QByteArray("vendor=0x0483 product=0x5750 release=0x0200\n");
    QTest::newRow("other release") << 0x0483 << 0x5750 << 0x0100 << "" << QByteArray("vendor=0x0483 product=0x5750 release=0x0100\n");
    QTest::newRow("other ids") << 0x1a2b << 0x00c1 << 0xffff << "" << QByteArray("vendor=0x1a2b product=0x00c1 release=0xffff\n");
    QTest::newRow("with a port") << 0x0483 << 0x5750 << 0x0200 << "1-4:1.0"
                                 << QByteArray("vendor=0x0483 product=0x5750 release=0x0200 port=1-4:1.0\n");
}

void TestSimDevice::attrLine()
{
    QFETCH(int, vendor);
    QFETCH(int, product);
    QFETCH(int, release);
    QFETCH(QString, port);
    QFETCH(QByteArray, line);
    SimDevice dev(m_dir->path(), QStringLiteral("d1"));
    dev.setIds(vendor, product, release);
    dev.setPort(port);
    QVERIFY(dev.start());
    QFile f(dev.attrPath());
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), line);
}

void TestSimDevice::oneHolderAtATime()
{
    SimDevice dev(m_dir->path(), QStringLiteral("d1"));
    QVERIFY(dev.start());
    // hold() takes the device's single connection; the connects that follow must be turned away
    // until release().
    QVERIFY(dev.hold());

    int fd = -1;
    QCOMPARE(SimDevice::connectTo(dev.socketPath(), 1000, &fd), 0);
    QCOMPARE(fd, -1);

    // The refused connection got 0x00 and was closed by the device.
    Client second;
    QCOMPARE(SimDevice::connectTo(dev.socketPath(), 1000, &second.fd), 0);

    // Closing frees the device at once, as closing a locked device node would.
    dev.release();
    Client next;
    QVERIFY(next.open(dev.socketPath()));
    QVERIFY(isWellFormedAnswer(next.exchange(request(0xA2, 0x04, 0x00, 8))));

    const QList<QJsonObject> log = dev.log();
    // Accepted are hold() and next, refused are the two connectTo() calls, and the one disconnect
    // belongs to release(), as next is still open when the log is read.
    QCOMPARE(SimDevice::select(log, "event", "connect").size(), 2);
    QCOMPARE(SimDevice::select(log, "event", "refused").size(), 2);
    QCOMPARE(SimDevice::select(log, "event", "disconnect").size(), 1);
}

void TestSimDevice::restartAfterUpdateStart()
{
    SimDevice dev(m_dir->path(), QStringLiteral("d1"));
    dev.setRestartMs(300);
    QVERIFY(dev.start());
    Client c;
    QVERIFY(c.open(dev.socketPath()));

    const QByteArray start = request(0xA1, 0x36, 0x00, 16, QByteArray(1, 0x03));
    // Checks request() itself against literal bytes. The check byte works out as a1 ^ 01 ^ 09 ^ 36
    // ^ 10 ^ 03 = 8c; zero bytes change nothing.
    QCOMPARE(start.mid(1, 32).toHex(), QByteArray("6f6f6feea1010009360000001000" "03" "000000000000000000000000000000" "8caa"));
    QVERIFY(c.send(start));
    const QByteArray answer = c.recv(1000);
    QVERIFY(isWellFormedAnswer(answer));
    QCOMPARE(quint8(answer[5]), quint8(0x51));
    QCOMPARE(quint8(answer[9]), quint8(0x36));

    // Answer first, then the device goes away for the restart time and comes back.
    QElapsedTimer t;
    t.start();
    bool eof = false;
    // An empty result alone could be a timeout; eof shows that the device closed the connection.
    QVERIFY(c.recv(1000, &eof).isEmpty());
    QVERIFY(eof);
    QVERIFY(dev.waitForSocketGone(1000));
    QVERIFY(dev.waitForSocket(3000));
    // The restart time may already be running when the timer starts after the answer, so the bound
    // is 250 ms rather than the full 300.
    QVERIFY2(t.elapsed() >= 250, qPrintable(QString::number(t.elapsed())));
    QVERIFY(QFile::exists(dev.attrPath()));

    Client again;
    // Connects anew, since the old connection ended with the restart; an answered request shows
    // the device is working again.
    QVERIFY(again.open(dev.socketPath()));
    QVERIFY(isWellFormedAnswer(again.exchange(request(0xA1, 0x37, 0x00, 4))));

    const QList<QJsonObject> restarts = SimDevice::select(dev.log(), "event", "restart");
    QCOMPARE(restarts.size(), 1);
    QCOMPARE(restarts[0].value("reason").toString(), QStringLiteral("after update start"));
}

void TestSimDevice::restartOnRequest()
{
    SimDevice dev(m_dir->path(), QStringLiteral("d1"));
    dev.setRestartMs(50);
    QVERIFY(dev.start());
    Client c;
    QVERIFY(c.open(dev.socketPath()));
    QVERIFY(dev.restart());
    bool eof = false;
    // The result does not matter here, only that the connection held across the restart is closed.
    c.recv(1000, &eof);
    QVERIFY(eof);
    Client again;
    QVERIFY(again.open(dev.socketPath()));
    // One listen event from the start and one from the restart.
    QCOMPARE(SimDevice::select(dev.log(), "event", "listen").size(), 2);
}

void TestSimDevice::restartUnderANewName_data()
{
    QTest::addColumn<QString>("port");     // --port; empty: none
    QTest::addColumn<QString>("expected"); // the port every name is on
    QTest::newRow("port given") << "1-4:1.0" << "1-4:1.0";
    // With no port given, the first name serves as the port and stays the same across renames, so
    // the names d1, d1-1 and d1-2 can be matched to one device.
    QTest::newRow("first name is the port") << "" << "d1";
}

// Like a hidraw node: the old name goes away, the new name's attributes (same port) come
// before its socket, and each restart gives another name.
void TestSimDevice::restartUnderANewName()
{
    QFETCH(QString, port);
    QFETCH(QString, expected);
    SimDevice dev(m_dir->path(), QStringLiteral("d1"));
    dev.setRestartMs(100);
    dev.setPort(port);
    dev.setNewNameOnRestart(true);
    QVERIFY(dev.start());
    // Set up after start(), so the files appearing under the first name are not among the events.
    const int in = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    QVERIFY(in >= 0);
    QVERIFY(inotify_add_watch(in, QFile::encodeName(m_dir->path()).constData(), IN_CREATE | IN_MOVED_TO | IN_DELETE) >= 0);

    Client c;
    QVERIFY(c.open(dev.socketPath()));
    QVERIFY(isWellFormedAnswer(c.exchange(request(0xA1, 0x36, 0x00, 16, QByteArray(1, 0x01)))));
    // The first rename follows from the update start command, the second from restart(), so both
    // ways of restarting are covered.
    QTRY_COMPARE_WITH_TIMEOUT(dev.currentName(), QStringLiteral("d1-1"), 3000);
    QVERIFY(dev.waitForSocket(3000));
    QVERIFY(dev.restart());
    QCOMPARE(dev.currentName(), QStringLiteral("d1-2"));

    QStringList events; // "+name" appeared, "-name" removed
    char buf[4096] __attribute__((aligned(__alignof__(inotify_event))));
    ssize_t n;
    while ((n = ::read(in, buf, sizeof buf)) > 0) {
        for (char *p = buf; p < buf + n;) {
            auto *ev = reinterpret_cast<inotify_event *>(p);
            const QString name = QString::fromLocal8Bit(ev->name);
            // Names with a leading dot are skipped, leaving only the names a launcher would look
            // for.
            if (ev->len && !name.startsWith(QLatin1Char('.')))
                events << ((ev->mask & IN_DELETE) ? QLatin1Char('-') : QLatin1Char('+')) + name;
            p += sizeof(inotify_event) + ev->len;
        }
    }
    ::close(in);
    // The socket goes before its attributes and comes after them, so a visible socket has its
    // attribute file beside it at each step of both restarts.
    QCOMPARE(events, QStringList({"-d1.sock", "-d1.attr", "+d1-1.attr", "+d1-1.sock",
                                  "-d1-1.sock", "-d1-1.attr", "+d1-2.attr", "+d1-2.sock"}));
    QFile attr(dev.attrPath());
    QVERIFY(attr.open(QIODevice::ReadOnly));
    QCOMPARE(attr.readAll(), QByteArray("vendor=0x0483 product=0x5750 release=0x0200 port=") + expected.toLatin1() + '\n');

    // The device answers under its new name, and leaves nothing behind when it ends.
    Client again;
    QVERIFY(again.open(dev.socketPath()));
    QVERIFY(isWellFormedAnswer(again.exchange(request(0xA1, 0x37, 0x00, 4))));
    QVERIFY(dev.stop());
    // QDir::System is needed to list sockets; without it a leftover one would go unnoticed.
    QCOMPARE(QDir(m_dir->path()).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot), QStringList());
}

void TestSimDevice::restartRefusesConnectsAtFirst_data()
{
    QTest::addColumn<bool>("newName");
    QTest::addColumn<bool>("stopWhileRefusing");
    QTest::newRow("same name, then connects are taken") << false << false;
    QTest::newRow("new name, then connects are taken") << true << false;
    QTest::newRow("stopped while refusing") << true << true;
}

// Like a new hidraw node before udev lets the user open it: the socket is back after the
// restart, but a connect is refused (root included) for the refusal time; then it listens.
void TestSimDevice::restartRefusesConnectsAtFirst()
{
    QFETCH(bool, newName);
    QFETCH(bool, stopWhileRefusing);
    // Has to outlast the waits up to connectError(), or that connect would find the device already
    // listening.
    constexpr int refuseMs = 1500;
    SimDevice dev(m_dir->path(), QStringLiteral("d1"));
    dev.setRestartMs(50);
    dev.setRefuseMs(refuseMs);
    dev.setNewNameOnRestart(newName);
    QVERIFY(dev.start());
    Client c;
    QVERIFY(c.open(dev.socketPath()));
    const QString before = dev.socketPath();
    QVERIFY(isWellFormedAnswer(c.exchange(request(0xA1, 0x36, 0x00, 16, QByteArray(1, 0x01)))));
    QVERIFY(dev.waitForSocketGone(3000));
    // With a new name, wait until socketPath() has moved on, so that the next wait looks at the
    // new socket. With the same name the condition holds at once.
    QTRY_VERIFY_WITH_TIMEOUT(dev.socketPath() != before || !newName, 3000);
    QVERIFY(dev.waitForSocket(3000));
    // ECONNREFUSED means that the socket file exists but nobody listens on it; a missing file
    // would give ENOENT.
    QCOMPARE(connectError(dev.socketPath()), ECONNREFUSED);

    if (stopWhileRefusing) {
        QVERIFY(dev.stop());
        QCOMPARE(dev.exitCode(), 0);
        // A device that is stopped before it listens again must still remove both of its files.
        QCOMPARE(QDir(m_dir->path()).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot), QStringList());
        return;
    }
    Client again;
    bool opened = false;
    // The macro evaluates its expression repeatedly, and once more after success. Testing opened
    // first prevents a second open(), which would meet a device that already has its holder.
    QTRY_VERIFY_WITH_TIMEOUT(opened || (opened = again.open(dev.socketPath())), 10000);
    QVERIFY(isWellFormedAnswer(again.exchange(request(0xA1, 0x37, 0x00, 4))));

    const QList<QJsonObject> log = dev.log();
    const QList<QJsonObject> present = SimDevice::select(log, "event", "present");
    const QList<QJsonObject> listens = SimDevice::select(log, "event", "listen");
    // One present event against two listen events: the first start listens without a refusal
    // phase, only the restart has one.
    QCOMPARE(present.size(), 1);
    QCOMPARE(listens.size(), 2);
    QCOMPARE(present[0].value("path").toString(), dev.socketPath());
    QCOMPARE(listens[1].value("path").toString(), dev.socketPath());
    // Both times come from the device's log, so the polling on this side does not affect the
    // result.
    const double refused = listens[1].value("t_ms").toDouble() - present[0].value("t_ms").toDouble();
    QVERIFY2(refused >= refuseMs, qPrintable(QString::number(refused)));
}

void TestSimDevice::removalOnTerm()
{
    SimDevice dev(m_dir->path(), QStringLiteral("d1"));
    QVERIFY(dev.start());
    Client c;
    QVERIFY(c.open(dev.socketPath()));
    QVERIFY(isWellFormedAnswer(c.exchange(request(0xA2, 0x04, 0x00, 8))));
    // Stopped while a client is still connected, which must not hold up the exit or leave files
    // behind.
    QVERIFY(dev.stop());
    QCOMPARE(dev.exitCode(), 0);
    QVERIFY(!QFile::exists(dev.socketPath()));
    QVERIFY(!QFile::exists(dev.attrPath()));

    // Everything buffered reached the log, ending with the exit.
    const QList<QJsonObject> log = dev.log();
    QVERIFY(!log.isEmpty());
    QCOMPARE(log.last().value("event").toString(), QStringLiteral("exit"));
    QCOMPARE(SimDevice::select(log, "dir", "in").size(), 1);
}

void TestSimDevice::systemInfoRoundTrip_data()
{
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("serial");
    QTest::addColumn<QByteArray>("versionBytes");
    QTest::newRow("11 characters") << "A1B2C3D4E5F" << QString() << QByteArray("A1B2C3D4E5F");
    // Versions shorter than the 11-byte field are filled with zeros, so an empty one reads as
    // eleven zeros.
    QTest::newRow("short") << "V2" << QString() << QByteArray("V2").leftJustified(11, 0);
    QTest::newRow("empty") << "" << QString() << QByteArray(11, 0);
    QTest::newRow("with serial") << "A1B2C3D4E5F" << "SN-0042-XYZ" << QByteArray("A1B2C3D4E5F");
}

void TestSimDevice::systemInfoRoundTrip()
{
    QFETCH(QString, version);
    QFETCH(QString, serial);
    QFETCH(QByteArray, versionBytes);
    SimDevice dev(m_dir->path(), QStringLiteral("d1"));
    dev.setVersion(version);
    dev.setSerial(serial);
    QVERIFY(dev.start());
    Client c;
    QVERIFY(c.open(dev.socketPath()));

    const QByteArray req = QByteArray(1, 0)
        + QByteArray::fromHex("6f6f6feea2010009040000000800" "0000000000000000" "a6aa") + QByteArray(40, 0);
    // Compares the helper with literal bytes once more: a2 ^ 01 ^ 09 ^ 04 ^ 08 = a6. The 24 frame
    // bytes, the id in front and 40 zeros make 65.
    QCOMPARE(req, request(0xA2, 0x04, 0x00, 8));
    const QByteArray a = c.exchange(req);
    QVERIFY(isWellFormedAnswer(a));
    QCOMPARE(quint8(a[5]), quint8(0x53));   // 'S'
    QCOMPARE(quint8(a[8]), quint8(0x09));   // class
    QCOMPARE(quint8(a[9]), quint8(0x04));
    // The payload must be at least as long as the version field that is read from it next.
    QVERIFY((quint8(a[13]) | (quint8(a[14]) << 8)) >= 11);
    QCOMPARE(a.mid(15, 11), versionBytes);

    // A device with a serial sends a second report unasked. Without one nothing may follow, and
    // 100 ms of silence is taken as proof.
    const QByteArray s = c.recv(serial.isEmpty() ? 100 : 1000);
    if (serial.isEmpty()) {
        QVERIFY(s.isEmpty());
    } else {
        QVERIFY(isWellFormedAnswer(s));
        QCOMPARE(quint8(s[5]), quint8(0x53));
        QCOMPARE(quint8(s[9]), quint8(0x12));
        // The serial report's payload starts with eight zeros, so the text begins at byte 15 + 8 =
        // 23 and is closed by a zero byte.
        QCOMPARE(s.mid(15, 8), QByteArray(8, 0));
        QCOMPARE(s.mid(23, serial.size() + 1), serial.toLatin1() + QByteArray(1, 0));
    }

    const QList<QJsonObject> in = SimDevice::select(dev.log(), "dir", "in");
    // A single request is logged, although it may have brought two answers.
    QCOMPARE(in.size(), 1);
    QCOMPARE(in[0].value("command").toInt(), 0x04);
    QCOMPARE(in[0].value("kind").toInt(), 0xA2);
    QCOMPARE(in[0].value("payload").toString(), QStringLiteral("0000000000000000"));
    QCOMPARE(in[0].value("check_ok").toBool(), true);
    QCOMPARE(in[0].value("action").toString(), QStringLiteral("answer"));
    QVERIFY(!in[0].contains("warnings"));
}

void TestSimDevice::firmwareCommandsDone_data()
{
    QTest::addColumn<int>("command");
    QTest::addColumn<int>("target");
    QTest::addColumn<int>("length");
    // Lengths go up to 48, the largest payload a report can carry.
    QTest::newRow("part header panel") << 0x31 << 0x04 << 4;
    QTest::newRow("part data a2b") << 0x32 << 0x10 << 48;
    QTest::newRow("part checksum") << 0x33 << 0x04 << 1;
    QTest::newRow("mcu header") << 0x37 << 0x00 << 4;
    QTest::newRow("mcu data") << 0x38 << 0x00 << 48;
    QTest::newRow("update end") << 0x39 << 0x00 << 1;
    QTest::newRow("dsp erase") << 0x3A << 0x00 << 16;
    QTest::newRow("dsp data") << 0x3B << 0x00 << 48;
}

void TestSimDevice::firmwareCommandsDone()
{
    QFETCH(int, command);
    QFETCH(int, target);
    QFETCH(int, length);
    SimDevice dev(m_dir->path(), QStringLiteral("d1"));
    QVERIFY(dev.start());
    Client c;
    QVERIFY(c.open(dev.socketPath()));
    // Fills the payload with 0x5A rather than zeros, so a payload that was lost or cut would show
    // in the log comparison below.
    const QByteArray a = c.exchange(request(0xA1, quint8(command), quint8(target), length, QByteArray(length, char(0x5A))));
    QVERIFY(isWellFormedAnswer(a));
    QCOMPARE(quint8(a[5]), quint8(0x51));       // 'Q'
    QCOMPARE(int(quint8(a[9])), command);       // command byte at report byte 9
    // The answer repeats the target as well as the command, so it can be matched to its request.
    QCOMPARE(int(quint8(a[10])), target);

    const QList<QJsonObject> in = SimDevice::select(dev.log(), "dir", "in");
    QCOMPARE(in.size(), 1);
    QCOMPARE(in[0].value("payload").toString(), QString(QByteArray(length, char(0x5A)).toHex()));
    QCOMPARE(in[0].value("target").toInt(), target);
}

void TestSimDevice::faults_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QByteArray>("commands");   // sent in order, each waits for its answer
    QTest::addColumn<QString>("expected");      // per command: Q, S, R, check, cmd, none

    QTest::newRow("reject") << QStringList{"--reject", "0x37"} << QByteArray("\x37\x38") << "R Q";
    // A command given without @ is affected in each of its frames, here both 0x38 frames.
    QTest::newRow("bad check") << QStringList{"--bad-check", "0x38"} << QByteArray("\x37\x38\x38") << "Q check check";
    QTest::newRow("wrong command") << QStringList{"--wrong-command", "0x39"} << QByteArray("\x39") << "cmd";
    QTest::newRow("no answer to a command") << QStringList{"--no-answer", "0x3b"} << QByteArray("\x3b\x39") << "none Q";
    // The number after @ counts frames of that command from 1, so only the second of the three is
    // rejected.
    QTest::newRow("only the k-th frame") << QStringList{"--reject", "0x3b@2"} << QByteArray("\x3b\x3b\x3b") << "Q R Q";
    // Counts frames of whatever command: 0x04 and the first 0x38 are answered, the other two are
    // not.
    QTest::newRow("no answer after n") << QStringList{"--no-answer-after", "2"} << QByteArray("\x04\x38\x38\x39") << "S Q none none";
    QTest::newRow("faults of two commands") << QStringList{"--reject", "0x37", "--bad-check", "0x04"}
                                            << QByteArray("\x04\x37\x38") << "check R Q";
}

void TestSimDevice::faults()
{
    QFETCH(QStringList, options);
    QFETCH(QByteArray, commands);
    QFETCH(QString, expected);
    SimDevice dev(m_dir->path(), QStringLiteral("d1"));
    // The options alternate between name and value and are handed on one by one in that order.
    for (const QString &o : options)
        dev.addOption(o);
    QVERIFY(dev.start());
    Client c;
    QVERIFY(c.open(dev.socketPath()));

    const QStringList want = expected.split(QLatin1Char(' '));
    // Guards the table itself: a row needs one expected word per command byte, or want[i] would
    // run past the end.
    QCOMPARE(want.size(), commands.size());
    for (int i = 0; i < commands.size(); ++i) {
        const quint8 cmd = quint8(commands[i]);
        // 0x04 is a read and needs kind 0xA2; the other commands in the table go out as kind 0xA1.
        const QByteArray r = cmd == 0x04 ? request(0xA2, cmd, 0, 8) : request(0xA1, cmd, 0, 4);
        // Where silence is expected the wait is cut to 150 ms to keep the test short.
        const QByteArray a = c.exchange(r, want[i] == "none" ? 150 : 1000);
        QString got;
        // The order matters: the command and kind bytes are looked at only once the frame has
        // proved well formed. Kind 0x51 then reads as Q, 0x52 as R and 0x53 as S.
        if (a.isEmpty())
            got = "none";
        else if (!isWellFormedAnswer(a))
            got = "check";
        else if (quint8(a[9]) != cmd)
            got = "cmd";
        else
            got = QString(QChar(a[5]));
        // The frame number is added to both sides so that a failure shows which frame of the row
        // went wrong.
        QCOMPARE(got + QStringLiteral(" for frame %1").arg(i), want[i] + QStringLiteral(" for frame %1").arg(i));
    }
    // The log marks every altered answer, and a bad check reads as such.
    const QList<QJsonObject> log = dev.log();
    QCOMPARE(SimDevice::select(log, "dir", "in").size(), commands.size());
    const QList<QJsonObject> out = SimDevice::select(log, "dir", "out");
    // Unanswered frames leave no outgoing entry in the log, so they are taken off the count.
    QCOMPARE(out.size(), commands.size() - want.count("none"));
    QStringList faultsSeen;
    for (const QJsonObject &o : out) {
        if (o.contains("fault"))
            faultsSeen << o.value("fault").toString();
    }
    QStringList faultsWanted;
    for (const QString &w : want) {
        if (w == "R")
            faultsWanted << "reject";
        else if (w == "check")
            faultsWanted << "bad_check";
        else if (w == "cmd")
            faultsWanted << "wrong_command";
    }
    // Compared as lists, so the faults must match in order as well as in number.
    QCOMPARE(faultsSeen, faultsWanted);
    QCOMPARE(SimDevice::select(out, "check_ok", false).size(), want.count("check"));
}

void TestSimDevice::unanswered_data()
{
    QTest::addColumn<QByteArray>("report");
    QTest::addColumn<QString>("error");   // first error the log names

    QByteArray badCheck = request(0xA2, 0x04, 0, 8);
    // With an 8-byte payload the check byte is at 15 + 8 = 23 and the end byte at 24. The right
    // check is 0xa6, so 0xa7 is off by one bit.
    badCheck[23] = char(0xA7);
    QByteArray badEnd = request(0xA2, 0x04, 0, 8);
    badEnd[24] = char(0xAB);
    QByteArray reportId = request(0xA2, 0x04, 0, 8);
    // The report id and the sync bytes are not covered by the check byte, so this row and the next
    // have just the one error.
    reportId[0] = 0x01;
    QByteArray noSync = request(0xA2, 0x04, 0, 8);
    noSync[4] = 0x6F;
    QByteArray tooLong = request(0xA1, 0x38, 0, 48);
    // One more than the largest payload. The check no longer fits either, but the length has to be
    // the first error named.
    tooLong[13] = 49;

    QTest::newRow("bad check") << badCheck << "check expected 0xa6, got 0xa7";
    QTest::newRow("bad end") << badEnd << "end expected 0xaa, got 0xab";
    QTest::newRow("report id") << reportId << "report id expected 0x00, got 0x01";
    QTest::newRow("no sync") << noSync << "sync expected 6f6f6fee at report byte 1, got 6f6f6f6f";
    QTest::newRow("length over 48") << tooLong << "length expected at most 48, got 49";
    QTest::newRow("64-byte report") << request(0xA2, 0x04, 0, 8).left(64) << "report length expected 65, got 64";
    QTest::newRow("66-byte report") << request(0xA2, 0x04, 0, 8) + QByteArray(1, 0) << "report length expected 65, got 66";
    QTest::newRow("300-byte message") << QByteArray(300, 0x11) << "report length expected 65, got 300";
    // This row and the two after it are correct frames that the device has no answer to, so no
    // error text is expected, only the drop.
    QTest::newRow("unknown read command") << request(0xA2, 0x05, 0, 8) << QString();
    QTest::newRow("serial without serial") << request(0xA2, 0x12, 0, 8) << QString();
    QTest::newRow("answer kind sent to the device") << request(0x51, 0x37, 0, 1) << QString();
}

void TestSimDevice::unanswered()
{
    QFETCH(QByteArray, report);
    QFETCH(QString, error);
    SimDevice dev(m_dir->path(), QStringLiteral("d1"));
    QVERIFY(dev.start());
    Client c;
    QVERIFY(c.open(dev.socketPath()));
    QVERIFY(c.exchange(report, 150).isEmpty());
    // The device is not stuck: a good request after it is answered.
    QVERIFY(isWellFormedAnswer(c.exchange(request(0xA2, 0x04, 0, 8))));

    const QList<QJsonObject> in = SimDevice::select(dev.log(), "dir", "in");
    QCOMPARE(in.size(), 2);
    QCOMPARE(in[0].value("action").toString(), QStringLiteral("drop"));
    // The log keeps at most the first 256 bytes of a message, which matters for the 300-byte row.
    QCOMPARE(in[0].value("hex").toString(), QString(report.left(256).toHex()));
    // Rows without an error text check only that the report was dropped.
    if (!error.isEmpty())
        QCOMPARE(in[0].value("errors").toArray().first().toString(), error);
    if (error.startsWith("check"))
        QCOMPARE(in[0].value("check_ok").toBool(), false);
    QCOMPARE(in[1].value("action").toString(), QStringLiteral("answer"));
}

void TestSimDevice::connectReportsNotAnswered()
{
    SimDevice dev(m_dir->path(), QStringLiteral("d1"));
    QVERIFY(dev.start());
    Client c;
    QVERIFY(c.open(dev.socketPath()));
    // Sent back to back without reading, so the device has to take a run of reports while the
    // client stays silent.
    for (int i = 0; i < 50; ++i)
        QVERIFY(c.send(connectReport()));
    QVERIFY(c.recv(150).isEmpty());
    const QByteArray a = c.exchange(request(0xA1, 0x36, 0, 16, QByteArray(1, 0x01)));
    QVERIFY(isWellFormedAnswer(a));
    QCOMPARE(quint8(a[9]), quint8(0x36));

    const QList<QJsonObject> log = dev.log();
    const QList<QJsonObject> connects = SimDevice::select(log, "type", "connect");
    // Fifty reports give a single connect entry plus one connect_run entry whose count covers them
    // all, which keeps the log small.
    QCOMPARE(connects.size(), 1);
    QCOMPARE(connects[0].value("action").toString(), QStringLiteral("ignore"));
    const QList<QJsonObject> runs = SimDevice::select(log, "event", "connect_run");
    QCOMPARE(runs.size(), 1);
    QCOMPARE(runs[0].value("count").toInt(), 50);
}

void TestSimDevice::vanish_data()
{
    QTest::addColumn<QString>("mode");
    QTest::newRow("exit") << "exit";
    QTest::newRow("stay") << "stay";
}

void TestSimDevice::vanish()
{
    QFETCH(QString, mode);
    SimDevice dev(m_dir->path(), QStringLiteral("d1"));
    // Two frames are answered; the third makes the device go away.
    dev.addOption("--vanish-after", "2");
    dev.addOption("--vanish-mode", mode);
    QVERIFY(dev.start());
    Client c;
    QVERIFY(c.open(dev.socketPath()));
    QVERIFY(isWellFormedAnswer(c.exchange(request(0xA1, 0x37, 0, 4))));
    QVERIFY(isWellFormedAnswer(c.exchange(request(0xA1, 0x38, 0, 48))));
    // Sent without exchange(), because that could not tell a closed connection from a missing
    // answer.
    QVERIFY(c.send(request(0xA1, 0x38, 0, 48)));
    bool eof = false;
    QVERIFY(c.recv(1000, &eof).isEmpty());
    QVERIFY(eof);
    QVERIFY(dev.waitForSocketGone(1000));

    // In exit mode the process ends with code 0 and takes its attribute file along. In stay mode
    // it keeps running and only the socket disappears.
    if (mode == "exit") {
        QTRY_VERIFY(!dev.isRunning());
        QCOMPARE(dev.exitCode(), 0);
        QVERIFY(!QFile::exists(dev.attrPath()));
    } else {
        // Gives a process that wrongly exits the time to do so before it is checked.
        QTest::qWait(200);
        QVERIFY(dev.isRunning());
        QVERIFY(!QFile::exists(dev.socketPath()));
        QVERIFY(QFile::exists(dev.attrPath()));
        QVERIFY(dev.stop());
    }
    const QList<QJsonObject> in = SimDevice::select(dev.log(), "dir", "in");
    QCOMPARE(in.size(), 3);
    // The frame that triggers it is still logged, with its own action.
    QCOMPARE(in[2].value("action").toString(), QStringLiteral("vanish"));
}

void TestSimDevice::eraseDelay()
{
    SimDevice dev(m_dir->path(), QStringLiteral("d1"));
    dev.setEraseMs(200);
    QVERIFY(dev.start());
    Client c;
    QVERIFY(c.open(dev.socketPath()));
    QElapsedTimer t;
    // Started before the send, so the measured time includes the whole delay.
    t.start();
    QVERIFY(c.send(request(0xA1, 0x3A, 0, 16)));
    // No answer may come in the first half of the 200 ms delay.
    QVERIFY(c.recv(100).isEmpty());
    const QByteArray a = c.recv(2000);
    QVERIFY(isWellFormedAnswer(a));
    QCOMPARE(quint8(a[9]), quint8(0x3A));
    QVERIFY2(t.elapsed() >= 195, qPrintable(QString::number(t.elapsed())));

    // Only the erase waits.
    t.restart();
    QVERIFY(isWellFormedAnswer(c.exchange(request(0xA1, 0x3B, 0, 48))));
    // The bound lies below the erase time, so an erase delay applied to this command would fail
    // here.
    QVERIFY(t.elapsed() < 150);
}

void TestSimDevice::pacing()
{
    SimDevice dev(m_dir->path(), QStringLiteral("d1"));
    dev.setFrameUs(1000);
    dev.setLogPath(QString());
    QVERIFY(dev.start());
    Client c;
    QVERIFY(c.open(dev.socketPath()));
    const QByteArray r = request(0xA1, 0x3B, 0, 48);
    // A first exchange outside the measurement, so that the loop starts in step with the frames.
    QVERIFY(isWellFormedAnswer(c.exchange(r)));

    const int n = 250;
    qint64 fastest = std::numeric_limits<qint64>::max();
    QElapsedTimer total;
    total.start();
    for (int i = 0; i < n; ++i) {
        QElapsedTimer one;
        one.start();
        QVERIFY(isWellFormedAnswer(c.exchange(r)));
        fastest = qMin(fastest, one.nsecsElapsed());
    }
    // Mean in milliseconds: 250 exchanges in 500 ms give 2.0, two frames of 1 ms each.
    const double perExchangeMs = total.nsecsElapsed() / 1e6 / n;
    qInfo("paced at 1 ms frames: %.3f ms per exchange, fastest %.3f ms", perExchangeMs, fastest / 1e6);
    // Back to back, each request waits for the next frame and its answer for the one after.
    QVERIFY2(perExchangeMs >= 1.9 && perExchangeMs <= 5.0, qPrintable(QString::number(perExchangeMs)));
    // A late answer can shorten one exchange, but none is answered within the frame that took it.
    QVERIFY2(fastest >= 900000, qPrintable(QString::number(fastest)));

    // A second request written before the answer arrives is taken one frame later, not at once.
    QVERIFY(c.send(r));
    QVERIFY(c.send(r));
    QElapsedTimer two;
    two.start();
    QVERIFY(isWellFormedAnswer(c.recv(1000)));
    QVERIFY(isWellFormedAnswer(c.recv(1000)));
    // The second answer comes at least one frame after the sends, however late this side
    // reads (a gap between the two reads would shrink under load).
    QVERIFY2(two.nsecsElapsed() >= 900000, qPrintable(QString::number(two.nsecsElapsed())));
}

// On-CPU time of a process in ns (scheduler statistics), -1 when unknown.
static qint64 cpuNs(qint64 pid)
{
    // The kernel's schedstat file starts with the time spent on the CPU. An empty or unreadable
    // line fails the number conversion and gives -1 as well.
    QFile f(QStringLiteral("/proc/%1/schedstat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    bool ok = false;
    const qint64 ns = f.readLine().split(' ').value(0).toLongLong(&ok);
    return ok ? ns : -1;
}

void TestSimDevice::unpacedThroughput()
{
    SimDevice dev(m_dir->path(), QStringLiteral("d1"));
    QVERIFY(dev.start());   // with its log: logging must stay cheap
    Client c;
    QVERIFY(c.open(dev.socketPath()));
    const QByteArray r = request(0xA1, 0x3B, 0, 48);
    // Done before the first CPU reading, so the cost of starting up and connecting stays out of
    // the figures.
    QVERIFY(isWellFormedAnswer(c.exchange(r)));
    const qint64 cpuBefore = cpuNs(dev.processId());
    if (cpuBefore < 0)
        QSKIP("no scheduler statistics in /proc");
    const int n = 5000;
    QElapsedTimer t;
    t.start();
    for (int i = 0; i < n; ++i) {
        if (!isWellFormedAnswer(c.exchange(r)))
            QFAIL(qPrintable(QStringLiteral("exchange %1 failed").arg(i)));
    }
    // 5000 exchanges in half a second give 10,000 per second.
    const double perSecond = n / (t.nsecsElapsed() / 1e9);
    // Nanoseconds to microseconds, then per exchange: 500 ms of CPU time over 5000 exchanges is
    // 100 us.
    const double cpuUsPerExchange = (cpuNs(dev.processId()) - cpuBefore) / 1e3 / n;
    qInfo("unpaced, logged: %.0f round trips per second, device CPU %.1f us per exchange", perSecond,
          cpuUsPerExchange);
    // Both figures swing with the machine's load (a busy shared host does ~2,000/s, an idle one
    // 30,000/s), so the bounds only catch real faults: pacing by default (1 ms frames give 500/s)
    // or heavy work per report.
    QVERIFY2(perSecond > 800, qPrintable(QString::number(perSecond)));
    QVERIFY2(cpuUsPerExchange < 200.0, qPrintable(QString::number(cpuUsPerExchange)));
    // The extra one is the exchange before the loop. An exact count shows that no answer went
    // unlogged at full speed.
    QCOMPARE(SimDevice::select(dev.log(), "dir", "out").size(), n + 1);
}

void TestSimDevice::badCommandLine_data()
{
    QTest::addColumn<QStringList>("args");   // DIR stands for the test's folder
    QTest::addColumn<int>("exitCode");
    // The rows expect code 2 when the arguments themselves are wrong, and 1 when they are valid
    // but the folder, socket or log cannot be used.
    const QStringList base{"--dir", "DIR", "--name", "d1"};
    QTest::newRow("no name") << QStringList{"--dir", "DIR"} << 2;
    QTest::newRow("name with a slash") << QStringList{"--dir", "DIR", "--name", "a/b"} << 2;
    // One byte more than the 11-byte version field.
    QTest::newRow("version of 12 bytes") << base + QStringList{"--version", "A1B2C3D4E5F6"} << 2;
    // A report's 48 payload bytes less the eight leading zeros leave 40 for the serial.
    QTest::newRow("serial of 41 bytes") << base + QStringList{"--serial", QString(41, 'S')} << 2;
    QTest::newRow("occurrence 0") << base + QStringList{"--reject", "0x3b@0"} << 2;
    QTest::newRow("command over 0xff") << base + QStringList{"--no-answer", "0x100"} << 2;
    QTest::newRow("vendor not a number") << base + QStringList{"--vendor", "0483h"} << 2;
    QTest::newRow("port with a blank") << base + QStringList{"--port", "1-4 1.0"} << 2;
    QTest::newRow("unknown option") << base + QStringList{"--colour"} << 2;
    QTest::newRow("missing value") << base + QStringList{"--frame-us"} << 2;
    QTest::newRow("folder is a file") << QStringList{"--dir", "DIR/file", "--name", "d1"} << 1;
    // The name alone has 100 characters; with the folder and .sock the path passes the 108 bytes a
    // socket address holds.
    QTest::newRow("socket path too long") << QStringList{"--dir", "DIR", "--name", QString(100, 'n')} << 1;
    QTest::newRow("log not writable") << base + QStringList{"--log", "DIR/file/log"} << 1;
}

void TestSimDevice::badCommandLine()
{
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);
    // A regular file that some rows use as if it were a folder. Opening a path below it fails for
    // root too, unlike a lack of permissions.
    QFile file(m_dir->filePath("file"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    // Replaces DIR wherever it occurs in an argument, as in DIR/file/log. The match is
    // case-sensitive, so the option --dir is left alone.
    args.replaceInStrings(QStringLiteral("DIR"), m_dir->path());

    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(SimDevice::executable(), args);
    // The process has to end by itself; one that started up despite the bad arguments would run
    // into the timeout.
    QVERIFY(p.waitForFinished(5000));
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), exitCode);
    QVERIFY(!p.readAll().isEmpty());   // says why
    // Only the test's own file may remain. Hidden and system entries are listed too, so temporary
    // files and sockets would be seen.
    QCOMPARE(QDir(m_dir->path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
             QStringList{"file"});
}

void TestSimDevice::sameNameKeepsLiveDevice()
{
    SimDevice first(m_dir->path(), QStringLiteral("d1"));
    first.setIds(0x0483, 0x5750, 0x0200);
    QVERIFY(first.start());
    SimDevice second(m_dir->path(), QStringLiteral("d1"));
    second.setIds(0x1111, 0x2222, 0x3333);
    // The name is taken by a live device, so the second start has to fail and its process end with
    // code 1.
    QVERIFY(!second.start(1000));
    QTRY_VERIFY(!second.isRunning());
    QCOMPARE(second.exitCode(), 1);

    QFile attr(first.attrPath());
    QVERIFY(attr.open(QIODevice::ReadOnly));
    // Still the first device's ids: the second must not have touched the attribute file before
    // giving up.
    QCOMPARE(attr.readAll(), QByteArray("vendor=0x0483 product=0x5750 release=0x0200\n"));
    // The first device's socket must also still be in place and accept a holder.
    QVERIFY(first.hold());
}

void TestSimDevice::staleSocketReplaced()
{
    // A socket file nobody listens on, as a killed device leaves it.
    const QByteArray path = QFile::encodeName(m_dir->filePath("d1.sock"));
    const int s = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    QVERIFY(s >= 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // qstrncpy() writes a terminating zero even when it has to cut the path.
    qstrncpy(addr.sun_path, path.constData(), sizeof addr.sun_path);
    // bind() creates the socket file, and closing the descriptor does not remove it, so the file
    // stays behind without a listener.
    QCOMPARE(::bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ::close(s);
    QVERIFY(QFile::exists(m_dir->filePath("d1.sock")));

    SimDevice dev(m_dir->path(), QStringLiteral("d1"));
    // The leftover file must not be mistaken for a live device, whose name would make the start
    // fail as in sameNameKeepsLiveDevice().
    QVERIFY(dev.start());
    Client c;
    QVERIFY(c.open(dev.socketPath()));
    QVERIFY(isWellFormedAnswer(c.exchange(request(0xA2, 0x04, 0, 8))));
}

// Creates a QCoreApplication only, so no display is needed. The .moc file is included because the
// Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestSimDevice)
#include "tst_simdevice.moc"
