/*
 * Checks HID_UsbTool together with the global state it shares with its callers: handles, path,
 * port, path list, flags, report buffers and the stored "USB" settings. Devices are either
 * in-process FakeHidPeer objects or separate SimDevice simulators, both in a temporary folder
 * named by an environment variable. A test usually adds devices, calls ConnectUSB(), and compares
 * the globals and settings with what the devices saw. Arrival and removal signals need the event
 * loop, so those tests wait with QTRY macros; the udev case sends its own netlink messages inside
 * a private network namespace. Since the tool and the globals outlive a single test, init() and
 * cleanup() have to reset them.
 */
#include "FakeHidPeer.h"

#include "AppSettings.h"
#include "DeviceNotifier.h"
#include "DeviceState.h"
#include "HID_UsbTool.h"
#include "HidFrame.h"
#include "SimDevice.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <cstring>
#include <memory>
#include <string>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

using platform::HidDevice;

namespace {

// Makes a new object on each call. QSettings cannot be copied, so returning it by value relies on
// C++17 constructing it directly in the caller. Objects on the same location within one process
// see each other's changes at once, so the tests can read what the tool has just stored.
QSettings usbSettings()
{
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, g_settingsOrganization, QStringLiteral("USB"));
}

// 1 when the device at path is free, 0 when someone holds it; a device closed a moment ago
// may still be finishing with the old connection.
int probe(const QString &path)
{
    int result = -1;
    QElapsedTimer t;
    t.start();
    // Runs at least once and stops at the first 1. Any other answer is retried until 300 ms have
    // passed, so probing a device that is really held takes at least that long.
    do {
        int fd = -1;
        result = SimDevice::connectTo(path, 1000, &fd);
        // The probe becomes the holder itself when it is granted, so it must let go at once.
        if (fd >= 0)
            ::close(fd);
        if (result == 1)
            break;
        QThread::msleep(5);
    } while (t.elapsed() < 300);
    return result;
}

// The hash libudev's socket filter compares a message's subsystem with (MurmurHash2, seed 0).
uint32_t subsystemHash(const char *text)
{
    const uint32_t m = 0x5bd1e995;
    int len = int(std::strlen(text));
    // The hash starts from seed xor length, which with seed 0 is just the length.
    uint32_t h = uint32_t(len);
    const auto *data = reinterpret_cast<const unsigned char *>(text);
    // Mixes in four bytes at a time. "hidraw" has six, so one round takes "hidr" and leaves "aw"
    // for the switch below. memcpy avoids an unaligned read.
    for (; len >= 4; data += 4, len -= 4) {
        uint32_t k;
        std::memcpy(&k, data, 4);
        k *= m;
        k ^= k >> 24;
        k *= m;
        h = h * m ^ k;
    }
    // Takes the one to three bytes left over, falling through from the highest. For "hidraw" len
    // is 2, so 'w' is shifted by 8, then 'a' goes in unshifted and the multiplication follows. A
    // length divisible by four matches no case.
    switch (len) {
    case 3:
        h ^= uint32_t(data[2]) << 16;
        Q_FALLTHROUGH();
    case 2:
        h ^= uint32_t(data[1]) << 8;
        Q_FALLTHROUGH();
    case 1:
        h ^= data[0];
        h *= m;
    }
    h ^= h >> 13;
    h *= m;
    h ^= h >> 15;
    return h;
}

// This thread in a network namespace of its own for as long as it lives, so that netlink
// messages made here reach only monitors made here.
class PrivateNetwork
{
public:
    // The current namespace is opened before unshare(), because afterwards this path would lead to
    // the new one. unshare() moves only the calling thread. If either step fails the thread stays
    // where it was and entered() is false.
    PrivateNetwork()
    {
        m_home = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        m_entered = m_home >= 0 && ::unshare(CLONE_NEWNET) == 0;
    }
    ~PrivateNetwork()
    {
        // Goes back only if the constructor left. A failure here is fatal, since the following
        // tests would otherwise run on in the wrong namespace.
        if (m_entered && ::setns(m_home, CLONE_NEWNET) != 0)
            qFatal("cannot go back to the network namespace of the tests");
        if (m_home >= 0)
            ::close(m_home);
    }
    bool entered() const { return m_entered; }

private:
    int m_home = -1;
    bool m_entered = false;
};

// Sends what udevd sends its listeners once the rules for a device event have run.
bool sendUdevEvent(const char *action, const char *subsystem, const char *devname, int seqnum)
{
    std::string properties;
    // The NUL has to be pushed separately, because appending the string does not include its
    // terminator.
    auto add = [&properties](const std::string &line) {
        properties += line;
        properties.push_back('\0');
    };
    add(std::string("ACTION=") + action);
    add(std::string("DEVPATH=/devices/virtual/kelvo-test/") + subsystem + "/node" + std::to_string(seqnum));
    add(std::string("SUBSYSTEM=") + subsystem);
    if (devname)
        add(std::string("DEVNAME=") + devname);
    add("SEQNUM=" + std::to_string(seqnum));

    // Eight prefix bytes and eight 32-bit fields make 40 bytes without padding, so the properties
    // begin at offset 40. The device type hash and the tag fields stay zero through the
    // initialiser.
    struct Header
    {
        char prefix[8];
        uint32_t magic, headerSize, propertiesOffset, propertiesLength;
        uint32_t subsystemHash, devtypeHash, tagBloomHigh, tagBloomLow;
    } header{};
    // Copies eight bytes: the seven letters and the terminating NUL, which belongs to the prefix.
    std::memcpy(header.prefix, "libudev", 8);
    header.magic = htonl(0xfeedcafe);
    header.headerSize = sizeof header;
    header.propertiesOffset = sizeof header;
    header.propertiesLength = uint32_t(properties.size());
    // The magic and the hashes travel in network byte order, while the sizes and offsets above
    // stay in host order.
    header.subsystemHash = htonl(subsystemHash(subsystem));
    std::string message(reinterpret_cast<const char *>(&header), sizeof header);
    message += properties;

    // A netlink socket belongs to the namespace its thread is in when it is created, so this one
    // reaches only monitors in the same namespace.
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
    if (fd < 0)
        return false;
    sockaddr_nl to{};
    to.nl_family = AF_NETLINK;
    // nl_groups is a bit mask, so the value 2 selects the second multicast group.
    to.nl_groups = 2; // udevd's group
    const bool sent = ::sendto(fd, message.data(), message.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to)
                      == ssize_t(message.size());
    ::close(fd);
    return sent;
}

} // namespace

class TestUsbTool : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void connectChoosesDevice_data();
    void connectChoosesDevice();
    void onlyMatchingDevicesAreListed();
    void foreignArrivalIsNeverOpened();
    void noDeviceLeavesOnlyName();
    void closeReleasesEverything();
    void bothHandleNamesAreOneDevice();
    void notificationsCarryThePath();
    void notificationsEndWithTheOwner();
    void hidrawNotificationsComeFromUdev();
    void removalWhileOpenFailsNextIo();
    void simulatorRestartIsRemovalThenArrival();
    void reopenFindsTheDeviceOnItsPort_data();
    void reopenFindsTheDeviceOnItsPort();

private:
    // The default ids are ones the tool accepts; tests pass others to get a device it must ignore.
    // Returns null if the device could not be started.
    FakeHidPeer *addDevice(const QString &name, const QString &ids = QStringLiteral("vendor=0x0483 product=0x5750 release=0x0200"));

    QTemporaryDir *m_dir = nullptr;
    std::vector<std::unique_ptr<FakeHidPeer>> m_devices;
    std::vector<std::unique_ptr<SimDevice>> m_sims;
    // One object for all tests, so whatever a test leaves open has to be closed in cleanup().
    HID_UsbTool m_tool;
};

FakeHidPeer *TestUsbTool::addDevice(const QString &name, const QString &ids)
{
    m_devices.push_back(std::make_unique<FakeHidPeer>(m_dir->path(), name, ids));
    // The vector owns the device. This pointer stays good when the vector grows, because only the
    // unique_ptr moves, not the device.
    FakeHidPeer *dev = m_devices.back().get();
    return dev->start() ? dev : nullptr;
}

void TestUsbTool::init()
{
    m_dir = new QTemporaryDir(QStringLiteral("/tmp/kut-XXXXXX"));
    QVERIFY(m_dir->isValid());
    qputenv("KELVO_HID_SIM_DIR", m_dir->path().toLocal8Bit());
    usbSettings().clear();
    // CloseUSB() keeps g_usbPath, so without this a path from the previous test would influence
    // the next detection.
    g_usbPath.clear();
    g_usbPathList.clear();
    g_usbIndex = 0;
}

void TestUsbTool::cleanup()
{
    // The order matters: the tool lets go while its device still exists, then the devices stop,
    // and only then does their folder disappear.
    m_tool.CloseUSB();
    m_devices.clear();
    m_sims.clear();
    delete m_dir;
    m_dir = nullptr;
    qunsetenv("KELVO_HID_SIM_DIR");
}

void TestUsbTool::connectChoosesDevice_data()
{
    QTest::addColumn<bool>("real");        // the simulator program instead of the in-test device
    QTest::addColumn<bool>("withB");
    QTest::addColumn<int>("index");
    QTest::addColumn<bool>("recorded");    // "Path" = A left by someone else, also preset as g_usbPath
    QTest::addColumn<bool>("aHeldElsewhere");
    QTest::addColumn<QString>("opened");   // "a", "b" or "" for none
    QTest::addColumn<int>("aConnections"); // -1: not checked

    // Six cases for each kind of device, twelve rows in all. With index 1, A is opened once and
    // let go on the way to B. With index 2 there is no third device, so A is opened once on the
    // way and again as the fallback, which makes two connections. A recorded A is passed over
    // without any connection.
    for (const bool real : {false, true}) {
        const char *kind = real ? "simulator" : "test device";
        // Returns a pointer because a plain auto return type would drop the reference, and
        // QTestData cannot be copied.
        auto row = [&](const char *name) { return &QTest::newRow(qPrintable(QStringLiteral("%1: %2").arg(QLatin1String(kind), QLatin1String(name)))); };
        *row("index 0 opens A") << real << true << 0 << false << false << "a" << 1;
        *row("index 1 opens A, then B") << real << true << 1 << false << false << "b" << 1;
        *row("index 2 falls back to A") << real << true << 2 << false << false << "a" << 2;
        *row("recorded A is skipped") << real << true << 0 << true << false << "b" << 0;
        *row("recorded A, only A") << real << false << 0 << true << false << "" << 0;
        *row("A held elsewhere") << real << true << 0 << false << true << "b" << -1;
    }
}

void TestUsbTool::connectChoosesDevice()
{
    QFETCH(bool, real);
    QFETCH(bool, withB);
    QFETCH(int, index);
    QFETCH(bool, recorded);
    QFETCH(bool, aHeldElsewhere);
    QFETCH(QString, opened);
    QFETCH(int, aConnections);

    QStringList names({QStringLiteral("a")});
    if (withB)
        names << QStringLiteral("b");
    // Filled in the order of names, so index 0 is A and index 1, where present, is B.
    QStringList paths;
    for (const QString &name : qAsConst(names)) {
        if (real) {
            m_sims.push_back(std::make_unique<SimDevice>(m_dir->path(), name));
            QVERIFY(m_sims.back()->start());
            paths << m_sims.back()->socketPath();
        } else {
            FakeHidPeer *dev = addDevice(name);
            QVERIFY(dev);
            paths << dev->path();
        }
    }
    const QString a = paths.at(0);
    // Another program's connection holds A.
    int holderFd = -1;
    if (aHeldElsewhere)
        QCOMPARE(SimDevice::connectTo(a, 1000, &holderFd), 1);
    if (recorded) {
        // Sets up both traces of a device in use elsewhere: the stored record and the path preset
        // in this program.
        usbSettings().setValue(QStringLiteral("Path"), a);
        g_usbPath = a;
    }
    g_usbIndex = index;

    const bool ok = m_tool.ConnectUSB();

    // Turns the expected name into an index into paths; -1 means that ConnectUSB() must fail.
    const int at = opened == QLatin1String("a") ? 0 : opened == QLatin1String("b") ? 1 : -1;
    QCOMPARE(ok, at >= 0);
    QCOMPARE(g_usbConnected.load(), ok);
    if (ok) {
        QCOMPARE(g_usbPath, paths.at(at));
        QCOMPARE(g_usbReadHandle.path(), paths.at(at));
        QCOMPARE(usbSettings().value(QStringLiteral("Path")).toString(), paths.at(at));
    } else {
        // Reached only in the row where A is recorded and alone, so the stored path compared below
        // is the one this test wrote.
        QVERIFY(g_usbPath.isEmpty());
        QVERIFY(!g_usbReadHandle.isOpen());
        // Only the other program's record is left.
        QCOMPARE(usbSettings().value(QStringLiteral("Path")).toString(), a);
    }
    if (aConnections >= 0) {
        // Has to be counted before the probes at the end, which connect to the devices themselves.
        // The simulator runs as its own program, so its connections are counted from its log.
        const int seen = real ? SimDevice::select(m_sims.front()->log(), QStringLiteral("event"), QStringLiteral("connect")).size()
                              : m_devices.front()->connections();
        QCOMPARE(seen, aConnections);
    }
    // The test's own hold on A must end before the probes, or A would look held although the tool
    // opened B.
    if (holderFd >= 0)
        ::close(holderFd);
    // What this program opened is held; what it opened on the way and closed again is free.
    for (int i = 0; i < paths.size(); ++i)
        QCOMPARE(probe(paths.at(i)), i == at ? 0 : 1);
}

void TestUsbTool::onlyMatchingDevicesAreListed()
{
    QVERIFY(addDevice(QStringLiteral("a")));
    QVERIFY(addDevice(QStringLiteral("b-old"), QStringLiteral("vendor=0x0483 product=0x5750 release=0x0100")));
    QVERIFY(addDevice(QStringLiteral("c-product"), QStringLiteral("vendor=0x0483 product=0x5751 release=0x0200")));
    QVERIFY(addDevice(QStringLiteral("d-vendor"), QStringLiteral("vendor=0x0484 product=0x5750 release=0x0200")));
    QVERIFY(addDevice(QStringLiteral("e")));

    QVERIFY(m_tool.FindUSBDevices());
    // The three devices left out each differ from the accepted ids in one field only: release,
    // product or vendor. The first and the last device remain, in path order.
    QCOMPARE(g_usbPathList, QStringList({m_devices[0]->path(), m_devices[4]->path()}));
}

void TestUsbTool::foreignArrivalIsNeverOpened()
{
    // An arrival names any HID device; the window stores its path before detecting.
    FakeHidPeer *mouse = addDevice(QStringLiteral("a-mouse"), QStringLiteral("vendor=0x046d product=0xc077 release=0x0100"));
    QVERIFY(mouse);
    g_usbPath = mouse->path();
    // OpenUSB() must refuse even though the path exists and would accept a connection.
    QVERIFY(!m_tool.OpenUSB());
    QVERIFY(!g_usbReadHandle.isOpen());

    FakeHidPeer *dsp = addDevice(QStringLiteral("b-dsp"));
    QVERIFY(dsp);
    QVERIFY(m_tool.ConnectUSB());
    QCOMPARE(g_usbReadHandle.path(), dsp->path());
    // The mouse was turned down by its attributes alone, both by OpenUSB() and by the detection
    // after it.
    QCOMPARE(mouse->connections(), 0);
}

void TestUsbTool::noDeviceLeavesOnlyName()
{
    QVERIFY(addDevice(QStringLiteral("old"), QStringLiteral("vendor=0x0483 product=0x5750 release=0x0100")));
    {
        // The inner scope destroys this object, which writes its values out before the tool looks
        // at the settings.
        QSettings s = usbSettings();
        s.setValue(QStringLiteral("Path"), QStringLiteral("/tmp/left-over.sock"));
        s.setValue(QStringLiteral("Other"), 3);
    }
    // Leftovers of an earlier connection, so the checks below show that a search without a result
    // clears them and does not just leave defaults in place.
    g_usbPathList = QStringList({QStringLiteral("stale")});
    g_usbConnected = true;

    QVERIFY(!m_tool.FindUSBDevices());
    QVERIFY(g_usbPathList.isEmpty());
    QVERIFY(!g_usbConnected.load());
    QSettings s = usbSettings();
    // "Path" and the unrelated "Other" are both gone, so the whole group was cleared before the
    // name was written.
    QCOMPARE(s.allKeys(), QStringList({QStringLiteral("Name")}));
    QCOMPARE(s.value(QStringLiteral("Name")).toString(), QStringLiteral("Kelvo"));

    // The detection step fails cleanly as well.
    QVERIFY(!m_tool.ConnectUSB());
    QVERIFY(g_usbPath.isEmpty());
}

void TestUsbTool::closeReleasesEverything()
{
    FakeHidPeer *a = addDevice(QStringLiteral("a"));
    QVERIFY(a);
    QVERIFY(m_tool.ConnectUSB());
    // Makes sure that the device has registered its holder, so the wait for release further down
    // cannot succeed too early.
    QVERIFY(a->waitForHolder(true, 1000));
    // The flag and the two report bytes are set by hand to nonzero values, so that the reset by
    // CloseUSB() can be seen.
    g_commActive = true;
    g_inputReport[5] = 0x11;
    g_outputReport[7] = 0x22;

    QVERIFY(m_tool.CloseUSB());
    QVERIFY(!g_usbReadHandle.isOpen());
    QVERIFY(!g_usbConnected.load());
    QVERIFY(!g_commActive.load());
    QCOMPARE(g_inputReport[5], uchar(0));
    QCOMPARE(g_outputReport[7], uchar(0));
    QVERIFY(!usbSettings().contains(QStringLiteral("Path")));
    QVERIFY(a->waitForHolder(false, 1000));
    // The path is kept for the next detection, and a second close is harmless.
    QCOMPARE(g_usbPath, a->path());
    QVERIFY(m_tool.CloseUSB());
}

void TestUsbTool::bothHandleNamesAreOneDevice()
{
    FakeHidPeer *a = addDevice(QStringLiteral("a"));
    QVERIFY(a);
    QVERIFY(m_tool.ConnectUSB());
    QVERIFY(g_usbWriteHandle.isOpen());

    uchar report[HidDevice::ReportSize] = {0x00, 0x6F};
    QCOMPARE(g_usbWriteHandle.write(report, 100), HidDevice::Status::Ok);
    QVERIFY(a->waitForReceived(1, 1000));

    // Closing through the write name must close the read name too. A second connection behind it
    // would leave the read handle open.
    QVERIFY(g_usbWriteHandle.close());
    QVERIFY(!g_usbReadHandle.isOpen());
    QVERIFY(!g_usbReadHandle.close()); // already closed, once
    QCOMPARE(g_usbReadHandle.read(report, 100), HidDevice::Status::Closed);
}

void TestUsbTool::notificationsCarryThePath()
{
    QObject owner;
    platform::DeviceNotifier *notifier = m_tool.RegisterUSBNotify(&owner);
    QVERIFY(notifier);
    QCOMPARE(notifier->parent(), &owner);
    // Asking again for the same owner yields the same notifier, so one arrival is not signalled by
    // two objects.
    QCOMPARE(m_tool.RegisterUSBNotify(&owner), notifier);
    QSignalSpy arrived(notifier, &platform::DeviceNotifier::deviceArrived);
    QSignalSpy removed(notifier, &platform::DeviceNotifier::deviceRemoved);
    QVERIFY(arrived.isValid());
    QVERIFY(removed.isValid());

    FakeHidPeer *a = addDevice(QStringLiteral("a"));
    QVERIFY(a);
    QElapsedTimer t;
    t.start();
    // The macro runs the event loop while it waits; a plain comparison here would see no signal
    // yet.
    QTRY_COMPARE_WITH_TIMEOUT(arrived.count(), 1, 5000);
    QCOMPARE(arrived.at(0).at(0).toString(), a->path());
    const qint64 arrivalMs = t.elapsed();

    a->stop();
    t.restart();
    QTRY_COMPARE_WITH_TIMEOUT(removed.count(), 1, 5000);
    QCOMPARE(removed.at(0).at(0).toString(), a->path());
    qInfo("arrival after %lld ms, removal after %lld ms", arrivalMs, t.elapsed());

    // The attribute file alone is no device; a socket coming back is a new arrival.
    QTest::qWait(50);
    // After the wait the count is still 1, so the attribute file that stop() leaves behind was not
    // taken for a device.
    QCOMPARE(arrived.count(), 1);
    QVERIFY(a->start());
    QTRY_COMPARE_WITH_TIMEOUT(arrived.count(), 2, 5000);
    QCOMPARE(removed.count(), 1);

    // Replaced between two looks at the folder (the file system hands the new socket the old
    // one's inode): still a removal and an arrival.
    a->stop();
    // No event loop runs between stop() and start(), so a comparison of names alone would find
    // nothing changed. The expected totals are three arrivals and two removals.
    QVERIFY(a->start());
    QTRY_COMPARE_WITH_TIMEOUT(arrived.count(), 3, 5000);
    QCOMPARE(removed.count(), 2);
}

void TestUsbTool::notificationsEndWithTheOwner()
{
    auto *owner = new QObject;
    QPointer<platform::DeviceNotifier> notifier = m_tool.RegisterUSBNotify(owner);
    QVERIFY(notifier);
    QSignalSpy arrived(notifier.data(), &platform::DeviceNotifier::deviceArrived);
    QVERIFY(arrived.isValid());
    delete owner;
    // The notifier is a child of the owner and is deleted with it; QPointer turns null when that
    // happens.
    QVERIFY(notifier.isNull());
    QVERIFY(addDevice(QStringLiteral("a")));
    QTest::qWait(100);
    // The spy outlives the notifier and keeps its list, so it can still show that the new device
    // caused no signal.
    QCOMPARE(arrived.count(), 0);
}

void TestUsbTool::hidrawNotificationsComeFromUdev()
{
    // udevd's events are made here by playing udevd, in a network namespace of this thread's
    // own: the real libudev monitor receives them, nothing outside this test sees them.
    qunsetenv("KELVO_HID_SIM_DIR");
    // Declared before the owner, so the owner and its notifier are destroyed first and the
    // namespace is left last. The notifier must be created after this line, because its socket
    // belongs to the namespace current at that moment.
    PrivateNetwork network;
    if (!network.entered())
        QSKIP("no network namespace of our own here (needs CAP_SYS_ADMIN)");
    QObject owner;
    platform::DeviceNotifier *notifier = m_tool.RegisterUSBNotify(&owner);
    QVERIFY(notifier);
    // Without the folder variable the tool must choose the udev notifier; otherwise the rest would
    // test the wrong class.
    QCOMPARE(notifier->metaObject()->className(), "platform::UdevNotifier");
    QSignalSpy arrived(notifier, &platform::DeviceNotifier::deviceArrived);
    QSignalSpy removed(notifier, &platform::DeviceNotifier::deviceRemoved);
    QVERIFY(arrived.isValid());
    QVERIFY(removed.isValid());

    QVERIFY(sendUdevEvent("add", "hidraw", "/dev/hidraw7", 101));
    QTRY_COMPARE_WITH_TIMEOUT(arrived.count(), 1, 5000);
    QCOMPARE(arrived.at(0).at(0).toString(), QStringLiteral("/dev/hidraw7"));
    QVERIFY(sendUdevEvent("remove", "hidraw", "/dev/hidraw7", 102));
    QTRY_COMPARE_WITH_TIMEOUT(removed.count(), 1, 5000);
    QCOMPARE(removed.at(0).at(0).toString(), QStringLiteral("/dev/hidraw7"));

    // Not reported: another subsystem, another action, an event without a device node, and a
    // simulated device (no folder is watched).
    QVERIFY(sendUdevEvent("add", "input", "/dev/input/event3", 103));
    // Uses the right subsystem and a known node, so only the action can be the reason for ignoring
    // it.
    QVERIFY(sendUdevEvent("change", "hidraw", "/dev/hidraw7", 104));
    QVERIFY(sendUdevEvent("add", "hidraw", nullptr, 105));
    QVERIFY(addDevice(QStringLiteral("a")));
    // A last arrival shows that the ones before it were read and passed over.
    QVERIFY(sendUdevEvent("add", "hidraw", "/dev/hidraw8", 106));
    // Messages arrive in the order sent, so a total of two means that none of the ignored events
    // was counted before this one.
    QTRY_COMPARE_WITH_TIMEOUT(arrived.count(), 2, 5000);
    QCOMPARE(arrived.at(1).at(0).toString(), QStringLiteral("/dev/hidraw8"));
    QCOMPARE(removed.count(), 1);
}

void TestUsbTool::removalWhileOpenFailsNextIo()
{
    FakeHidPeer *a = addDevice(QStringLiteral("a"));
    QVERIFY(a);
    QVERIFY(m_tool.ConnectUSB());
    a->stop();

    uchar report[HidDevice::ReportSize] = {};
    QElapsedTimer t;
    t.start();
    QCOMPARE(g_usbReadHandle.read(report, 5000), HidDevice::Status::Disconnected);
    // The loss is not used up by the read: the write fails the same way, and both together stay
    // below the limit although each could wait 5000 ms.
    QCOMPARE(g_usbWriteHandle.write(report, 5000), HidDevice::Status::Disconnected);
    QVERIFY2(t.elapsed() < 1000, qPrintable(QString::number(t.elapsed())));
    // Closing still succeeds when the device has already gone, and it clears the connected flag.
    QVERIFY(m_tool.CloseUSB());
    QVERIFY(!g_usbConnected.load());
}

void TestUsbTool::simulatorRestartIsRemovalThenArrival()
{
    SimDevice sim(m_dir->path(), QStringLiteral("dsp"));
    sim.setRestartMs(300);
    QVERIFY(sim.start());
    QObject owner;
    platform::DeviceNotifier *notifier = m_tool.RegisterUSBNotify(&owner);
    QSignalSpy arrived(notifier, &platform::DeviceNotifier::deviceArrived);
    QSignalSpy removed(notifier, &platform::DeviceNotifier::deviceRemoved);
    QVERIFY(arrived.isValid());
    QVERIFY(removed.isValid());
    QVERIFY(m_tool.ConnectUSB());
    QCOMPARE(g_usbPath, sim.socketPath());

    QVERIFY(sim.restart());
    uchar report[HidDevice::ReportSize] = {};
    QElapsedTimer t;
    t.start();
    // read() blocks this thread, so the loss is learnt from the connection itself; the event loop
    // gets its turn in the waits below.
    QCOMPARE(g_usbReadHandle.read(report, 5000), HidDevice::Status::Disconnected);
    QVERIFY(t.elapsed() < 1000);
    QTRY_COMPARE_WITH_TIMEOUT(removed.count(), 1, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(arrived.count(), 1, 5000);
    QCOMPARE(removed.at(0).at(0).toString(), sim.socketPath());
    QCOMPARE(arrived.at(0).at(0).toString(), sim.socketPath());

    // The restarted device opens again under the same path.
    QVERIFY(m_tool.CloseUSB());
    // The old handle had to be closed first. The path is unchanged, but the connection behind it
    // ended with the restart.
    QVERIFY(m_tool.ConnectUSB());
    QCOMPARE(g_usbReadHandle.path(), sim.socketPath());
}

void TestUsbTool::reopenFindsTheDeviceOnItsPort_data()
{
    QTest::addColumn<QString>("backAs");  // the name it comes back under; empty: not back
    QTest::addColumn<QString>("backPort"); // the port written for it
    QTest::addColumn<bool>("other");      // a matching device on another port (listed first)
    QTest::addColumn<bool>("opened");

    QTest::newRow("same name") << "m-dsp" << "1-4:1.0" << false << true;
    QTest::newRow("new name, same port") << "n-dsp" << "1-4:1.0" << false << true;
    // "a-dsp" is listed before "n-dsp", so taking the first matching device would open the wrong
    // one.
    QTest::newRow("new name, beside another device") << "n-dsp" << "1-4:1.0" << true << true;
    QTest::newRow("not back, only another device") << "" << "" << true << false;
    // Same ids and a new name, but port 1-5 instead of 1-4, so it does not count as the same
    // device.
    QTest::newRow("back on another port") << "n-dsp" << "1-5:1.0" << false << false;
}

// The restarted device is found by its port, whatever its path now is; a device on any
// other port is never opened by the reopen.
void TestUsbTool::reopenFindsTheDeviceOnItsPort()
{
    QFETCH(QString, backAs);
    QFETCH(QString, backPort);
    QFETCH(bool, other);
    QFETCH(bool, opened);
    const QString ids = QStringLiteral("vendor=0x0483 product=0x5750 release=0x0200 port=%1");
    FakeHidPeer *dsp = addDevice(QStringLiteral("m-dsp"), ids.arg(QStringLiteral("1-4:1.0")));
    QVERIFY(dsp);
    QVERIFY(m_tool.ConnectUSB());
    // ConnectUSB() records the port, and the reopen below depends on it.
    QCOMPARE(g_usbPort, QStringLiteral("1-4:1.0"));
    const QString oldPath = g_usbPath;

    // The restart, as the worker meets it: the device is let go, then goes away.
    g_usbConnected = false;
    g_usbReadHandle.close();
    dsp->stop();
    FakeHidPeer *foreign = other ? addDevice(QStringLiteral("a-dsp"), ids.arg(QStringLiteral("1-6:1.0"))) : nullptr;
    FakeHidPeer *back = backAs.isEmpty() ? nullptr : addDevice(backAs, ids.arg(backPort));
    // A null pointer is fine where the row asks for no such device; where it asks for one, the
    // device must have started.
    QVERIFY(!other || foreign);
    QVERIFY(backAs.isEmpty() || back);

    QCOMPARE(m_tool.OpenUSBOnPort(), opened);
    QCOMPARE(g_usbConnected.load(), opened);
    if (opened) {
        QCOMPARE(g_usbPath, back->path());
        QCOMPARE(g_usbReadHandle.path(), back->path());
        QVERIFY(back->waitForHolder(true, 1000));
        // A successful reopen also updates the stored path, which matters when the device returned
        // under a new name.
        QCOMPARE(usbSettings().value(QStringLiteral("Path")).toString(), back->path());
        QCOMPARE(g_usbPort, QStringLiteral("1-4:1.0"));
    } else {
        // A failed reopen keeps the old path, unlike a failed ConnectUSB(), which leaves it empty.
        QCOMPARE(g_usbPath, oldPath);
        QVERIFY(!g_usbReadHandle.isOpen());
    }
    if (foreign)
        QCOMPARE(foreign->connections(), 0);
    // The device on the wrong port was judged by its attributes and never connected to.
    if (back && !opened)
        QCOMPARE(back->connections(), 0);
}

QTEST_GUILESS_MAIN(TestUsbTool)
#include "tst_usbtool.moc"
