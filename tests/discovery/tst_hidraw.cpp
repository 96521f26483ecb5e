#include "HidrawDevice.h"

#include <TestPaths.h>

#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <cstddef>
#include <thread>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

using platform::HidDevice;
using platform::HidrawDevice;

class TestHidraw : public QObject
{
    Q_OBJECT

private slots:
    void enumeratesUsbDevicesOfTheFixture();
    void missingRootListsNothing();
    void openIsExclusive();
    void kernelWriteTimeoutIsATimeout();
};

void TestHidraw::enumeratesUsbDevicesOfTheFixture()
{
    // hidraw3 is a Bluetooth HID device behind a USB dongle and hidraw4 a virtual device on the
    // USB bus: neither is a USB HID device with a release number of its own.
    const QList<HidDevice::Info> found = HidrawDevice::enumerate(QStringLiteral(KELVO_TEST_FIXTURES "/sysfs"));

    struct Row { const char *path; quint16 vendor, product, release; };
    const Row expected[] = {
        {"/dev/hidraw0", 0x0483, 0x5750, 0x0200},
        {"/dev/hidraw1", 0x0483, 0x5750, 0x0100},
        {"/dev/hidraw2", 0x046D, 0xC31C, 0x6400},
        {"/dev/hidraw10", 0x0483, 0x5750, 0x0200}, // behind a hub whose own bcdDevice is 0x0100
    };
    QCOMPARE(found.size(), int(sizeof expected / sizeof expected[0]));
    for (int i = 0; i < found.size(); ++i) {
        QCOMPARE(found[i].path, QString::fromLatin1(expected[i].path));
        QCOMPARE(found[i].vendorId, expected[i].vendor);
        QCOMPARE(found[i].productId, expected[i].product);
        QCOMPARE(found[i].release, expected[i].release);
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

QTEST_GUILESS_MAIN(TestHidraw)
#include "tst_hidraw.moc"
