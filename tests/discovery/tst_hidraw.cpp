#include "HidrawDevice.h"

#include <TestPaths.h>

#include <QTemporaryDir>
#include <QtTest>

using platform::HidDevice;
using platform::HidrawDevice;

class TestHidraw : public QObject
{
    Q_OBJECT

private slots:
    void enumeratesUsbDevicesOfTheFixture();
    void missingRootListsNothing();
    void openIsExclusive();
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

QTEST_GUILESS_MAIN(TestHidraw)
#include "tst_hidraw.moc"
