/*
 * Exercises HidDevice and HidHandle against fake devices that are Unix sockets in a temporary
 * folder, each described by an attribute file. A test starts a FakeHidPeer, opens its path, and
 * then checks both ends: the status the caller gets and what the peer saw. Blocking calls run on a
 * second thread through Timed while the test thread closes, cancels or removes the device. Those
 * calls ask for 5000 ms but must end far sooner, so a result that came from the timeout cannot
 * pass. The folder is handed over through an environment variable, which has to be set before the
 * device code looks for devices.
 */
#include "FakeHidPeer.h"

#include "HidDevice.h"
#include "HidHandle.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <cstring>
#include <thread>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using platform::HidDevice;
using platform::HidHandle;
using Status = HidDevice::Status;

Q_DECLARE_METATYPE(HidDevice::Status)

namespace {

// Builds a full-size report with a marker near the front and one at index 64, so a transfer that
// loses its tail is noticed. ReportSize must be at least 65 for that index to exist.
QByteArray report(uchar first)
{
    QByteArray r(HidDevice::ReportSize, '\0');
    r[1] = char(first);
    r[64] = char(0x5A);
    return r;
}

// Runs fn on its own thread and tells how long it took once joined.
struct Timed
{
    std::thread thread;
    // Both results stay at -1 until fn has returned; read them after join().
    std::atomic<qint64> ms{-1};
    std::atomic<int> status{-1};

    template<typename Fn> void start(Fn fn)
    {
        // fn is copied into the thread, but the callers' lambdas capture by reference, so the
        // handle and buffer they use must outlive join(). join() must also run before a Timed is
        // destroyed, because destroying a joinable std::thread ends the program.
        thread = std::thread([this, fn] {
            QElapsedTimer t;
            t.start();
            status = int(fn());
            ms = t.elapsed();
        });
    }
    void join() { thread.join(); }
};

} // namespace

// Qt Test calls init() before and cleanup() after each test function or data row, so each one
// starts with an empty folder.
class TestHidTransport : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void enumerateListsSocketsWithAttributes();
    void openIsExclusive();
    void openWithoutGrantGivesUpAfterOneSecond();
    void reportsTravelWhole();
    void readTimesOutAndPurgeDrops();
    void lostDeviceFailsAtOnce_data();
    void lostDeviceFailsAtOnce();
    void closeWhileReadingEndsTheRead();
    void cancelEndsOnlyTheWaitingRead();

private:
    QTemporaryDir *m_dir = nullptr;
};

void TestHidTransport::init()
{
    // A short path matters here: socket paths below it must fit into sun_path, which holds 108
    // bytes on Linux.
    m_dir = new QTemporaryDir(QStringLiteral("/tmp/kht-XXXXXX"));
    QVERIFY(m_dir->isValid());
    qputenv("KELVO_HID_SIM_DIR", m_dir->path().toLocal8Bit());
}

void TestHidTransport::cleanup()
{
    // Deleting the QTemporaryDir also deletes the folder. The peers are locals of the test
    // functions, so they are gone by then.
    delete m_dir;
    m_dir = nullptr;
    qunsetenv("KELVO_HID_SIM_DIR");
}

void TestHidTransport::enumerateListsSocketsWithAttributes()
{
    // Started before "a" but expected after it, which shows that the result does not follow
    // creation order.
    FakeHidPeer b(m_dir->path(), QStringLiteral("b"), QStringLiteral("vendor=0x0483 product=0x5750 release=0x0100"));
    FakeHidPeer a(m_dir->path(), QStringLiteral("a"), QStringLiteral("vendor=0x1A2b product=0x0001 release=0x0200 port=1-4:1.0"));
    FakeHidPeer noIds(m_dir->path(), QStringLiteral("c"), QStringLiteral("garbage"));
    QVERIFY(b.start());
    QVERIFY(a.start());
    QVERIFY(noIds.start());
    // Not sockets, or a socket without its attribute file.
    QFile plain(m_dir->filePath(QStringLiteral("d.sock")));
    QVERIFY(plain.open(QIODevice::WriteOnly));
    plain.close();
    // Gives d.sock valid attributes, so the only thing that can rule it out is that it is a plain
    // file.
    QFile plainAttr(m_dir->filePath(QStringLiteral("d.attr")));
    QVERIFY(plainAttr.open(QIODevice::WriteOnly));
    plainAttr.write("vendor=0x0483 product=0x5750 release=0x0200\n");
    plainAttr.close();
    FakeHidPeer lost(m_dir->path(), QStringLiteral("e"));
    QVERIFY(lost.start());
    QVERIFY(QFile::remove(m_dir->filePath(QStringLiteral("e.attr"))));

    const QList<HidDevice::Info> found = HidDevice::enumerate();
    // Five names are in the folder: c has unusable attributes, d is no socket and e lost its
    // attribute file, which leaves a and b.
    QCOMPARE(found.size(), 2);
    QCOMPARE(found[0].path, a.path());
    QCOMPARE(found[0].vendorId, quint16(0x1A2B));
    QCOMPARE(found[0].productId, quint16(0x0001));
    QCOMPARE(found[0].release, quint16(0x0200));
    QCOMPARE(found[0].port, QStringLiteral("1-4:1.0"));
    QCOMPARE(found[1].path, b.path());
    QCOMPARE(found[1].release, quint16(0x0100));
    QCOMPARE(found[1].port, QStringLiteral("b")); // no port given: the name
    QVERIFY(found[0].path.startsWith(QLatin1Char('/')));
    // Listing connects to nothing.
    QCOMPARE(a.connections(), 0);
}

void TestHidTransport::openIsExclusive()
{
    FakeHidPeer a(m_dir->path(), QStringLiteral("a"));
    QVERIFY(a.start());

    QString error;
    auto first = HidDevice::open(a.path(), &error);
    QVERIFY2(first, qPrintable(error));
    QVERIFY(first->isOpen());
    QCOMPARE(first->path(), a.path());
    QVERIFY(a.waitForHolder(true, 1000));

    QElapsedTimer t;
    t.start();
    auto second = HidDevice::open(a.path(), &error);
    QVERIFY(!second);
    // A refusal has to come as an answer. Running into the one-second wait for a grant would
    // exceed this limit.
    QVERIFY(t.elapsed() < 500);
    QCOMPARE(error, QStringLiteral("held by another program"));

    // Closing releases the connection, after which the device can be opened again.
    first->close();
    QVERIFY(!first->isOpen());
    first.reset();
    // The peer notices the close on its own side, so wait for that before opening again; otherwise
    // the new open could still meet the old holder.
    QVERIFY(a.waitForHolder(false, 1000));
    auto third = HidDevice::open(a.path(), &error);
    QVERIFY2(third, qPrintable(error));

    QVERIFY(!HidDevice::open(m_dir->filePath(QStringLiteral("missing.sock")), &error));
    QVERIFY(!error.isEmpty());
}

void TestHidTransport::openWithoutGrantGivesUpAfterOneSecond()
{
    // Listens but never accepts, so no grant byte ever comes.
    const QString path = m_dir->filePath(QStringLiteral("mute.sock"));
    // With a listening socket, connect() succeeds from the backlog without an accept(), so open()
    // gets as far as waiting for the grant.
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    QVERIFY(fd >= 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    qstrncpy(addr.sun_path, QFile::encodeName(path).constData(), sizeof addr.sun_path);
    QCOMPARE(::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    QCOMPARE(::listen(fd, 4), 0);

    QElapsedTimer t;
    t.start();
    QString error;
    QVERIFY(!HidDevice::open(path, &error));
    const qint64 ms = t.elapsed();
    ::close(fd);
    // The lower bound shows that open() really waited, with 50 ms of slack for timer rounding; the
    // upper bound leaves room for a busy machine.
    QVERIFY2(ms >= 950 && ms < 1500, qPrintable(QString::number(ms)));
    qInfo("open gave up after %lld ms", ms);
    QCOMPARE(error, QStringLiteral("no answer from the device"));
}

void TestHidTransport::reportsTravelWhole()
{
    FakeHidPeer a(m_dir->path(), QStringLiteral("a"));
    QVERIFY(a.start());
    auto dev = HidDevice::open(a.path());
    QVERIFY(dev);

    const QByteArray out = report(0x6F);
    QCOMPARE(dev->write(reinterpret_cast<const uchar *>(out.constData()), 100), Status::Ok);
    QVERIFY(a.waitForReceived(1, 1000));
    QCOMPARE(a.received().first(), out);

    const QByteArray in = report(0xEE);
    QVERIFY(a.send(in));
    uchar buf[HidDevice::ReportSize];
    QCOMPARE(dev->read(buf, 1000), Status::Ok);
    QCOMPARE(QByteArray(reinterpret_cast<char *>(buf), sizeof buf), in);

    // A short message from a faulty device reads as a zero-padded report.
    QVERIFY(a.send(QByteArray("\x00\x11\x22", 3)));
    QCOMPARE(dev->read(buf, 1000), Status::Ok);
    // buf still held the previous report, with 0x5A at index 64, so equality also proves that the
    // rest was zeroed and not merely left alone.
    QByteArray expected(HidDevice::ReportSize, '\0');
    expected[1] = 0x11;
    expected[2] = 0x22;
    QCOMPARE(QByteArray(reinterpret_cast<char *>(buf), sizeof buf), expected);
}

void TestHidTransport::readTimesOutAndPurgeDrops()
{
    FakeHidPeer a(m_dir->path(), QStringLiteral("a"));
    QVERIFY(a.start());
    auto dev = HidDevice::open(a.path());
    QVERIFY(dev);

    uchar buf[HidDevice::ReportSize];
    // A pattern that differs from zero, so that a read which clears the buffer before timing out
    // would be noticed.
    std::memset(buf, 0xCC, sizeof buf);
    QElapsedTimer t;
    t.start();
    QCOMPARE(dev->read(buf, 150), Status::Timeout);
    QVERIFY2(t.elapsed() >= 140 && t.elapsed() < 1500, qPrintable(QString::number(t.elapsed())));
    QCOMPARE(buf[0], uchar(0xCC)); // untouched

    QVERIFY(a.send(report(1)));
    QVERIFY(a.send(report(2)));
    // Lets both reports arrive first. One that came in after purge() would make the next read
    // return Ok instead of Timeout.
    QTest::qWait(50);
    dev->purge();
    QCOMPARE(dev->read(buf, 50), Status::Timeout);
    // Report 3 must be the next one read, so purge() drops what is queued without harming later
    // traffic.
    QVERIFY(a.send(report(3)));
    QCOMPARE(dev->read(buf, 1000), Status::Ok);
    QCOMPARE(buf[1], uchar(3));
}

void TestHidTransport::lostDeviceFailsAtOnce_data()
{
    QTest::addColumn<bool>("unplug");   // files removed too, not only the connection
    QTest::addColumn<bool>("waiting");  // a read is already waiting when the device goes
    QTest::addColumn<bool>("writeNext");

    // In the two waiting rows writeNext selects the call made after the waiting read has already
    // failed.
    QTest::newRow("dropped, waiting read") << false << true << false;
    QTest::newRow("unplugged, waiting read") << true << true << false;
    QTest::newRow("unplugged, next read") << true << false << false;
    QTest::newRow("unplugged, next write") << true << false << true;
}

void TestHidTransport::lostDeviceFailsAtOnce()
{
    QFETCH(bool, unplug);
    QFETCH(bool, waiting);
    QFETCH(bool, writeNext);

    FakeHidPeer a(m_dir->path(), QStringLiteral("a"));
    QVERIFY(a.start());
    HidHandle handle;
    handle.attach(HidDevice::open(a.path()));
    QVERIFY(handle.isOpen());

    auto lose = [&] {
        if (unplug)
            a.stop();
        else
            a.dropHolder();
    };

    uchar buf[HidDevice::ReportSize] = {};
    if (waiting) {
        Timed reader;
        reader.start([&] { return handle.read(buf, 5000); });
        // Gives the reader thread time to get into read(), so that the loss hits a waiting call.
        QTest::qWait(100);
        QElapsedTimer t;
        t.start();
        lose();
        reader.join();
        QCOMPARE(Status(reader.status.load()), Status::Disconnected);
        // The clock started just before the loss, so this measures the reaction and not the 100 ms
        // spent waiting above.
        QVERIFY2(t.elapsed() < 1000, qPrintable(QString::number(t.elapsed())));
    } else {
        lose();
        QTest::qWait(20);
    }

    QElapsedTimer t;
    t.start();
    // Runs in every row. After a waiting read has reported the loss, a further call must report it
    // again instead of blocking for 5000 ms.
    const Status next = writeNext ? handle.write(buf, 5000) : handle.read(buf, 5000);
    QCOMPARE(next, Status::Disconnected);
    QVERIFY(t.elapsed() < 1000);
    // Still attached until someone closes it.
    QVERIFY(handle.close());
    // close() returns true only for the call that actually detaches the device.
    QVERIFY(!handle.close());
}

void TestHidTransport::closeWhileReadingEndsTheRead()
{
    FakeHidPeer a(m_dir->path(), QStringLiteral("a"));
    QVERIFY(a.start());
    HidHandle handle;
    handle.attach(HidDevice::open(a.path()));
    QVERIFY(handle.isOpen());
    QCOMPARE(handle.path(), a.path());

    uchar buf[HidDevice::ReportSize];
    Timed reader;
    reader.start([&] { return handle.read(buf, 5000); });
    QTest::qWait(100);
    QElapsedTimer t;
    t.start();
    // Called while the other thread is inside read() on the same handle; the read must end with
    // Closed, not Disconnected or Timeout.
    QVERIFY(handle.close());
    reader.join();
    QCOMPARE(Status(reader.status.load()), Status::Closed);
    QVERIFY2(t.elapsed() < 1000, qPrintable(QString::number(t.elapsed())));
    qInfo("read ended %lld ms after close", t.elapsed());

    QVERIFY(!handle.isOpen());
    QVERIFY(handle.path().isEmpty());
    // With nothing attached, calls return Closed instead of waiting for their timeout.
    QCOMPARE(handle.read(buf, 1000), Status::Closed);
    QCOMPARE(handle.write(buf, 1000), Status::Closed);
    // The connection went away with the last user, so the device is free again.
    QVERIFY(a.waitForHolder(false, 1000));
    QVERIFY(HidDevice::open(a.path()));
}

void TestHidTransport::cancelEndsOnlyTheWaitingRead()
{
    FakeHidPeer a(m_dir->path(), QStringLiteral("a"));
    QVERIFY(a.start());
    HidHandle handle;
    handle.attach(HidDevice::open(a.path()));

    // A cancel with nothing waiting does not spoil the next read.
    handle.cancel();
    uchar buf[HidDevice::ReportSize];
    QVERIFY(a.send(report(7)));
    QCOMPARE(handle.read(buf, 1000), Status::Ok);
    QCOMPARE(buf[1], uchar(7));

    Timed reader;
    reader.start([&] { return handle.read(buf, 5000); });
    QTest::qWait(100);
    handle.cancel();
    reader.join();
    QCOMPARE(Status(reader.status.load()), Status::Cancelled);
    // Measured on the reader's thread from the start of its read, so it includes the 100 ms wait
    // above and leaves about 200 ms for the cancel to take effect.
    QVERIFY(reader.ms.load() < 300);

    // The cancel was used up by the read it ended: the device is still attached and the next
    // report arrives normally.
    QVERIFY(a.send(report(8)));
    QCOMPARE(handle.read(buf, 1000), Status::Ok);
    QCOMPARE(buf[1], uchar(8));
}

QTEST_GUILESS_MAIN(TestHidTransport)
#include "tst_hidtransport.moc"
