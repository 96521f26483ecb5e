#include "HID_UsbTool.h"
#include "HidrawDevice.h"

#include <TestPaths.h>

#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <thread>

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/input.h>
#include <linux/seccomp.h>
#include <linux/uhid.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

using platform::HidDevice;
using platform::HidrawDevice;

namespace {

// A HID device of our own made through /dev/uhid: the kernel gives it a real hidraw node.
// 64-byte input and output reports without report ids, as the DSP has.
class UhidDevice
{
public:
    ~UhidDevice()
    {
        if (m_fd >= 0) {
            destroy();
            ::close(m_fd);
        }
    }

    // The device goes away, as an unplugged (or restarting) one does.
    bool destroy()
    {
        uhid_event ev{};
        ev.type = UHID_DESTROY;
        return ::write(m_fd, &ev, sizeof ev) == ssize_t(sizeof ev);
    }

    // false when /dev/uhid cannot be opened (no module, no permission, no such node).
    bool open() { return (m_fd = ::open("/dev/uhid", O_RDWR | O_CLOEXEC | O_NONBLOCK)) >= 0; }

    bool create(const QByteArray &uniq)
    {
        static const uchar descriptor[] = {
            0x06, 0x00, 0xFF, // usage page: vendor
            0x09, 0x01,       // usage
            0xA1, 0x01,       // collection: application
            0x15, 0x00,       //   logical minimum 0
            0x26, 0xFF, 0x00, //   logical maximum 255
            0x75, 0x08,       //   report size 8
            0x95, 0x40,       //   report count 64
            0x09, 0x01,       //   usage
            0x81, 0x02,       //   input: data, variable, absolute
            0x95, 0x40,       //   report count 64
            0x09, 0x01,       //   usage
            0x91, 0x02,       //   output: data, variable, absolute
            0xC0,             // end collection
        };
        uhid_event ev{};
        ev.type = UHID_CREATE2;
        std::strncpy(reinterpret_cast<char *>(ev.u.create2.name), "kelvo test DSP", sizeof ev.u.create2.name - 1);
        std::strncpy(reinterpret_cast<char *>(ev.u.create2.uniq), uniq.constData(), sizeof ev.u.create2.uniq - 1);
        ev.u.create2.rd_size = sizeof descriptor;
        std::memcpy(ev.u.create2.rd_data, descriptor, sizeof descriptor);
        ev.u.create2.bus = BUS_USB;
        ev.u.create2.vendor = 0x0483;
        ev.u.create2.product = 0x5750;
        ev.u.create2.version = 0x0200;
        return ::write(m_fd, &ev, sizeof ev) == ssize_t(sizeof ev);
    }

    // One input report (64 data bytes) from the device.
    bool sendInput(const QByteArray &data)
    {
        uhid_event ev{};
        ev.type = UHID_INPUT2;
        ev.u.input2.size = quint16(data.size());
        std::memcpy(ev.u.input2.data, data.constData(), size_t(data.size()));
        return ::write(m_fd, &ev, sizeof ev) == ssize_t(sizeof ev);
    }

    // The next output report the host wrote, as the device got it; empty after timeoutMs.
    QByteArray takeOutput(int timeoutMs)
    {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < timeoutMs) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 10) <= 0)
                continue;
            uhid_event ev{};
            if (::read(m_fd, &ev, sizeof ev) <= 0)
                continue;
            if (ev.type == UHID_OUTPUT)
                return QByteArray(reinterpret_cast<const char *>(ev.u.output.data), ev.u.output.size);
        }
        return QByteArray();
    }

private:
    int m_fd = -1;
};

// The hidraw node the kernel made for the device whose HID_UNIQ is uniq, as a path we can
// open: /dev/hidrawN where devtmpfs made it, else a node of our own in folder.
QString hidrawNodeOf(const QByteArray &uniq, const QString &folder, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    do {
        const QDir classDir(QStringLiteral("/sys/class/hidraw"));
        for (const QString &node : classDir.entryList({QStringLiteral("hidraw*")}, QDir::Dirs | QDir::System)) {
            QFile uevent(classDir.filePath(node + QStringLiteral("/device/uevent")));
            if (!uevent.open(QIODevice::ReadOnly) || !uevent.readAll().contains("HID_UNIQ=" + uniq + "\n"))
                continue;
            const QString dev = QStringLiteral("/dev/") + node;
            if (QFileInfo::exists(dev))
                return dev;
            QFile numbers(classDir.filePath(node + QStringLiteral("/dev")));
            if (!numbers.open(QIODevice::ReadOnly))
                return QString();
            const QList<QByteArray> majorMinor = numbers.readAll().trimmed().split(':');
            const QString own = folder + QLatin1Char('/') + node;
            if (majorMinor.size() != 2
                || ::mknod(QFile::encodeName(own).constData(), S_IFCHR | 0600,
                           makedev(majorMinor.at(0).toUInt(), majorMinor.at(1).toUInt())) != 0)
                return QString();
            return own;
        }
        QThread::msleep(10);
    } while (clock.elapsed() < timeoutMs);
    return QString();
}

// The hidraw nodes of the device whose HID_UNIQ is uniq, in a sysfs tree of our own below
// root, where they sit in the USB interface folder port (a uhid device has no USB device above
// it, so its own sysfs entry names neither a release nor a port). The tree is made anew each
// time, with what the kernel shows now.
bool mirrorUnderPort(const QString &root, const QByteArray &uniq, const QString &port)
{
    QDir(root + QStringLiteral("/class")).removeRecursively();
    QDir(root + QStringLiteral("/devices")).removeRecursively();
    const QString usbDevice = root + QStringLiteral("/devices/usb9/9-1");
    if (!QDir().mkpath(root + QStringLiteral("/class/hidraw")) || !QDir().mkpath(usbDevice + QLatin1Char('/') + port))
        return false;
    auto writeFile = [](const QString &path, const QByteArray &text) {
        QFile f(path);
        return f.open(QIODevice::WriteOnly) && f.write(text) == text.size();
    };
    if (!writeFile(usbDevice + QStringLiteral("/bcdDevice"), "0200\n"))
        return false;
    const QDir classDir(QStringLiteral("/sys/class/hidraw"));
    for (const QString &node : classDir.entryList({QStringLiteral("hidraw*")}, QDir::Dirs | QDir::System)) {
        QFile uevent(classDir.filePath(node + QStringLiteral("/device/uevent")));
        if (!uevent.open(QIODevice::ReadOnly))
            continue;
        const QByteArray text = uevent.readAll();
        if (!text.contains("HID_UNIQ=" + uniq + "\n"))
            continue;
        const QString hidName = QFileInfo(classDir.filePath(node + QStringLiteral("/device"))).canonicalFilePath().section('/', -1);
        const QString hid = usbDevice + QLatin1Char('/') + port + QLatin1Char('/') + hidName;
        if (!QDir().mkpath(hid + QStringLiteral("/hidraw/") + node) || !writeFile(hid + QStringLiteral("/uevent"), text)
            || !QFile::link(QStringLiteral("../../../") + hidName, hid + QStringLiteral("/hidraw/") + node + QStringLiteral("/device"))
            || !QFile::link(hid + QStringLiteral("/hidraw/") + node, root + QStringLiteral("/class/hidraw/") + node))
            return false;
    }
    return true;
}

} // namespace

class TestHidraw : public QObject
{
    Q_OBJECT

private slots:
    void enumeratesUsbDevicesOfTheFixture();
    void missingRootListsNothing();
    void openIsExclusive();
    void kernelWriteTimeoutIsATimeout();
    void realNodeThroughUhid();
    void restartedDeviceIsFoundByItsPort_data();
    void restartedDeviceIsFoundByItsPort();
    void realNodeComesBackUnderANewNumber();
};

void TestHidraw::enumeratesUsbDevicesOfTheFixture()
{
    // hidraw3 is a Bluetooth HID device behind a USB dongle and hidraw4 a virtual device on the
    // USB bus: neither is a USB HID device with a release number of its own.
    const QList<HidDevice::Info> found = HidrawDevice::enumerate(QStringLiteral(KELVO_TEST_FIXTURES "/sysfs"));

    struct Row { const char *path; quint16 vendor, product, release; const char *port; };
    const Row expected[] = {
        {"/dev/hidraw0", 0x0483, 0x5750, 0x0200, "1-2:1.0"},
        {"/dev/hidraw1", 0x0483, 0x5750, 0x0100, "1-3:1.0"},
        {"/dev/hidraw2", 0x046D, 0xC31C, 0x6400, "1-4:1.0"},
        {"/dev/hidraw10", 0x0483, 0x5750, 0x0200, "1-5.1:1.0"}, // behind a hub whose own bcdDevice is 0x0100
    };
    QCOMPARE(found.size(), int(sizeof expected / sizeof expected[0]));
    for (int i = 0; i < found.size(); ++i) {
        QCOMPARE(found[i].path, QString::fromLatin1(expected[i].path));
        QCOMPARE(found[i].vendorId, expected[i].vendor);
        QCOMPARE(found[i].productId, expected[i].product);
        QCOMPARE(found[i].release, expected[i].release);
        QCOMPARE(found[i].port, QString::fromLatin1(expected[i].port));
    }
}

void TestHidraw::missingRootListsNothing()
{
    QVERIFY(HidrawDevice::enumerate(QStringLiteral("/nonexistent-sysfs")).isEmpty());
    QVERIFY(HidrawDevice::enumerate(QStringLiteral(KELVO_TEST_FIXTURES "/sysfs/devices")).isEmpty());
}

void TestHidraw::openIsExclusive()
{
    // flock works on any file, so a plain file stands in for the device node.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString node = dir.filePath(QStringLiteral("hidraw0"));
    QFile f(node);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.close();

    QString error;
    auto first = HidrawDevice::open(node, &error);
    QVERIFY2(first, qPrintable(error));
    QVERIFY(!HidrawDevice::open(node, &error));
    QCOMPARE(error, QStringLiteral("held by another program"));
    first->close();
    first.reset();
    QVERIFY(HidrawDevice::open(node, &error));

    QVERIFY(!HidrawDevice::open(dir.filePath(QStringLiteral("hidraw9")), &error));
    QVERIFY(!error.isEmpty());
}

// The kernel gives up on an output report the device does not take with ETIMEDOUT. A seccomp
// filter of the writing thread makes its one write of a whole report fail that way, so the
// real system call path of the backend meets the real error.
void TestHidraw::kernelWriteTimeoutIsATimeout()
{
#if !defined(__x86_64__)
    QSKIP("filter written for x86-64");
#else
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString node = dir.filePath(QStringLiteral("hidraw0"));
    QFile f(node);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.close();
    QString error;
    auto device = HidrawDevice::open(node, &error);
    QVERIFY2(device, qPrintable(error));

    bool filtered = false;
    HidDevice::Status status = HidDevice::Status::Ok;
    std::thread writer([&] {
        sock_filter code[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_write, 0, 3),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, HidDevice::ReportSize, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ETIMEDOUT),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog program{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
            return;
        filtered = true;
        uchar report[HidDevice::ReportSize] = {};
        status = device->write(report, 1000);
    });
    writer.join();
    if (!filtered)
        QSKIP("seccomp filters are not available here");
    QCOMPARE(int(status), int(HidDevice::Status::Timeout));
    // The device itself is still usable.
    uchar report[HidDevice::ReportSize] = {};
    QCOMPARE(int(device->write(report, 1000)), int(HidDevice::Status::Ok));
#endif
}

// The backend on a real hidraw node: the report id the kernel leaves out is put in front of
// what is read, purge drops what the kernel queued, and a write reaches the device whole.
// Also shows how long the kernel itself keeps a write when the device does not take it.
void TestHidraw::realNodeThroughUhid()
{
    UhidDevice uhid;
    if (!uhid.open())
        QSKIP("no /dev/uhid here: no real hidraw node can be made");
    const QByteArray uniq = "kelvo-" + QByteArray::number(QCoreApplication::applicationPid());
    QVERIFY(uhid.create(uniq));
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString node = hidrawNodeOf(uniq, dir.path(), 3000);
    QVERIFY2(!node.isEmpty(), "the kernel made no hidraw node for the device");

    QString error;
    std::unique_ptr<HidDevice> device = HidrawDevice::open(node, &error);
    QVERIFY2(device, qPrintable(error));

    QByteArray data;
    for (int i = 0; i < 64; ++i)
        data.append(char(i + 1));
    uchar report[HidDevice::ReportSize];
    QVERIFY(uhid.sendInput(data));
    QCOMPARE(device->read(report, 1000), HidDevice::Status::Ok);
    QCOMPARE(report[0], uchar(0x00));
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(report + 1), 64), data);

    QVERIFY(uhid.sendInput(QByteArray(64, 'a')));
    QVERIFY(uhid.sendInput(QByteArray(64, 'b')));
    device->purge();
    QCOMPARE(device->read(report, 100), HidDevice::Status::Timeout);

    uchar out[HidDevice::ReportSize] = {0x00};
    for (int i = 1; i < HidDevice::ReportSize; ++i)
        out[i] = uchar(0x80 + i);
    QCOMPARE(device->write(out, 1000), HidDevice::Status::Ok);
    const QByteArray got = uhid.takeOutput(1000);
    // The device gets the data bytes, with the id byte 0 in front or without it.
    QVERIFY2(got.size() == 64 || (got.size() == 65 && got.at(0) == 0), qPrintable(got.toHex()));
    QCOMPARE(got.right(64), QByteArray(reinterpret_cast<const char *>(out + 1), 64));

    // The device takes nothing more: each write still comes back within the write limit.
    qint64 slowest = 0;
    for (int i = 0; i < 100; ++i) {
        QElapsedTimer clock;
        clock.start();
        const HidDevice::Status status = device->write(out, 1000);
        slowest = qMax(slowest, clock.elapsed());
        QVERIFY(status == HidDevice::Status::Ok || status == HidDevice::Status::Timeout);
    }
    qInfo("slowest of 100 writes the device did not take: %lld ms", slowest);
    QVERIFY(slowest <= 1100);
    device->close();
}

// The fixture's tree, then the same tree after the device on 1-2:1.0 restarted while its old
// node was still open: it came back as hidraw5 with a new HID device number, the other
// device on 1-5.1:1.0 stayed hidraw10.
void TestHidraw::restartedDeviceIsFoundByItsPort_data()
{
    QTest::addColumn<QString>("root");
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("path"); // empty: no supported device there

    const QString before = QStringLiteral(KELVO_TEST_FIXTURES "/sysfs");
    const QString after = QStringLiteral(KELVO_TEST_FIXTURES "/sysfs/after-restart");
    QTest::newRow("before: our device") << before << "1-2:1.0" << "/dev/hidraw0";
    QTest::newRow("before: the other one") << before << "1-5.1:1.0" << "/dev/hidraw10";
    QTest::newRow("before: an older release") << before << "1-3:1.0" << "";
    QTest::newRow("before: another product") << before << "1-4:1.0" << "";
    QTest::newRow("after: our device, new number") << after << "1-2:1.0" << "/dev/hidraw5";
    QTest::newRow("after: the other one unchanged") << after << "1-5.1:1.0" << "/dev/hidraw10";
    QTest::newRow("after: a port now empty") << after << "1-3:1.0" << "";
    QTest::newRow("no port known") << after << "" << "";
}

void TestHidraw::restartedDeviceIsFoundByItsPort()
{
    QFETCH(QString, root);
    QFETCH(QString, port);
    QFETCH(QString, path);
    QCOMPARE(HID_UsbTool::PathOnPort(HidrawDevice::enumerate(root), port), path);
}

// A real device restarting while its old node is held open: the kernel keeps the old number,
// the device comes back under a new node, and it is found there by its port and works. The
// old node stays dead.
void TestHidraw::realNodeComesBackUnderANewNumber()
{
    auto first = std::make_unique<UhidDevice>();
    if (!first->open())
        QSKIP("no /dev/uhid here: no real hidraw node can be made");
    const QByteArray uniq = "kelvo-restart-" + QByteArray::number(QCoreApplication::applicationPid());
    const QString port = QStringLiteral("9-1:1.0");
    QVERIFY(first->create(uniq));
    QTemporaryDir nodes;
    QTemporaryDir tree;
    QVERIFY(nodes.isValid() && tree.isValid());
    const QString oldNode = hidrawNodeOf(uniq, nodes.path(), 3000);
    QVERIFY2(!oldNode.isEmpty(), "the kernel made no hidraw node for the device");
    QVERIFY(mirrorUnderPort(tree.path(), uniq, port));
    const QString oldPath = HID_UsbTool::PathOnPort(HidrawDevice::enumerate(tree.path()), port);
    QCOMPARE(QFileInfo(oldPath).fileName(), QFileInfo(oldNode).fileName());

    QString error;
    std::unique_ptr<HidDevice> old = HidrawDevice::open(oldNode, &error);
    QVERIFY2(old, qPrintable(error));

    // The restart: the device goes away and comes back while the old node is still open.
    QVERIFY(first->destroy());
    uchar report[HidDevice::ReportSize] = {};
    QCOMPARE(old->read(report, 2000), HidDevice::Status::Disconnected);
    auto second = std::make_unique<UhidDevice>();
    QVERIFY(second->open());
    QVERIFY(second->create(uniq));
    QString newNode;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 3000 && (newNode.isEmpty() || QFileInfo(newNode).fileName() == QFileInfo(oldNode).fileName())) {
        newNode = hidrawNodeOf(uniq, nodes.path(), 100);
        QThread::msleep(10);
    }
    QVERIFY2(!newNode.isEmpty(), "the restarted device got no hidraw node");
    QVERIFY2(QFileInfo(newNode).fileName() != QFileInfo(oldNode).fileName(),
             "the kernel gave the held number to the restarted device");

    // Found again on its port, under the new node, and it talks.
    QVERIFY(mirrorUnderPort(tree.path(), uniq, port));
    const QString found = HID_UsbTool::PathOnPort(HidrawDevice::enumerate(tree.path()), port);
    QCOMPARE(QFileInfo(found).fileName(), QFileInfo(newNode).fileName());
    std::unique_ptr<HidDevice> reopened = HidrawDevice::open(newNode, &error);
    QVERIFY2(reopened, qPrintable(error));
    QVERIFY(second->sendInput(QByteArray(64, 'n')));
    QCOMPARE(reopened->read(report, 1000), HidDevice::Status::Ok);
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(report + 1), 64), QByteArray(64, 'n'));
    uchar out[HidDevice::ReportSize] = {0x00, 0x5A};
    QCOMPARE(reopened->write(out, 1000), HidDevice::Status::Ok);
    QCOMPARE(second->takeOutput(1000).right(64).left(1), QByteArray(1, 0x5A));
    QCOMPARE(old->write(out, 100), HidDevice::Status::Disconnected);
    old->close();
    reopened->close();
}

QTEST_GUILESS_MAIN(TestHidraw)
#include "tst_hidraw.moc"
