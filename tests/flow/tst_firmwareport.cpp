// A firmware update through the main window where the device comes back from each restart
// under another path on the same port, as a hidraw device does: the reopen finds it by its
// port, waits for it there within its bound, and never takes a device on another port.
#include "AppSettings.h"
#include "DataCommunication.h"
#include "DeviceState.h"
#include "DeviceTimings.h"
#include "FirmwareFlowTimings.h"
#include "FirmwareImages.h"
#include "FirmwareState.h"
#include "HidFrame.h"
#include "LocalService.h"
#include "MainWindow.h"
#include "MainWindowTestAccess.h"
#include "ModelCatalogue.h"
#include "NamedChild.h"
#include "QMsgBox.h"
#include "SimDevice.h"
#include "SimDeviceFolder.h"
#include "UiScale.h"
#include "myPushButton.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QtEndian>
#include <QtTest>

#include <memory>
#include <mutex>

using FirmwareImages::image;

namespace {

const QString kVersion = QStringLiteral("A1B2C3D4E5F");
const QString kPort = QStringLiteral("1-4:1.0");
constexpr int kDspImageSize = 0x3FFFB; // file offsets 4 .. 0x3FFFE
const QString kDone = QString::fromUtf8("设备固件更新完成，请稍后");
constexpr int kReopenLimitMs = 4000; // the device is looked for on its port this long after the pause

QList<QJsonObject> framesIn(const QList<QJsonObject> &log)
{
    return SimDevice::select(SimDevice::select(log, QStringLiteral("dir"), QStringLiteral("in")),
                             QStringLiteral("type"), QStringLiteral("frame"));
}

// The DSP image as the device received it: every 0x3B but the last carries its address and
// 44 bytes, the last one the bytes left. Empty when an address is not the next one.
QByteArray receivedDsp(const QList<QJsonObject> &log)
{
    QList<QByteArray> chunks;
    for (const QJsonObject &e : framesIn(log)) {
        if (e.value(QLatin1String("command")).toInt() == 0x3B)
            chunks << FirmwareImages::payloadOf(e);
    }
    QByteArray out;
    for (int i = 0; i + 1 < chunks.size(); ++i) {
        if (chunks[i].size() != 48 || qFromLittleEndian<quint32>(chunks[i].constData()) != quint32(out.size()))
            return QByteArray();
        out += chunks[i].mid(4);
    }
    if (!chunks.isEmpty() && out.size() < kDspImageSize)
        out += chunks.last().left(kDspImageSize - out.size());
    return out;
}

// Frames other than read requests (identification): the connect handshake or any firmware frame.
int firmwareReportsIn(const QList<QJsonObject> &log)
{
    int n = 0;
    for (const QJsonObject &e : SimDevice::select(log, QStringLiteral("dir"), QStringLiteral("in"))) {
        if (e.value(QLatin1String("type")) != QLatin1String("frame") || e.value(QLatin1String("kind")).toInt() != 0xA2)
            ++n;
    }
    return n;
}

// The launcher's lines about opening the device, from any thread.
std::mutex s_openLinesLock;
QStringList s_openLines;
QtMessageHandler s_previousHandler = nullptr;

void keepOpenLines(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (message.startsWith(QLatin1String("[open usb]")) || message.startsWith(QLatin1String("[reopen usb]"))) {
        std::lock_guard<std::mutex> lock(s_openLinesLock);
        s_openLines << message;
    }
    if (s_previousHandler)
        s_previousHandler(type, context, message);
}

int openLinesWith(const QString &text)
{
    std::lock_guard<std::mutex> lock(s_openLinesLock);
    return s_openLines.filter(text).size();
}

} // namespace

class TestFirmwarePort : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void updateFindsTheRestartedDevice_data();
    void updateFindsTheRestartedDevice();
    void deviceOnAnotherPortGetsNoFirmware_data();
    void deviceOnAnotherPortGetsNoFirmware();
    void reopenWaitsForTheDeviceOnItsPort_data();
    void reopenWaitsForTheDeviceOnItsPort();
    void closeButtonDuringTheReopenWait_data();
    void closeButtonDuringTheReopenWait();

private:
    SimDevice *addDevice(const QString &name);
    // The device the update is for, on kPort; newName: back from each restart under another name.
    SimDevice *addUpdatedDevice(bool newName = true);
    void openWindow();
    bool waitDone(int timeoutMs);
    QString detail() const { return namedChild<QLabel>(m_window.get(), "label_nodevice_ties")->text(); }
    MainWindowTestAccess in() const { return MainWindowTestAccess(m_window.get()); }

    LocalService m_service;
    SimDeviceFolder m_sim;
    std::unique_ptr<MainWindow> m_window;
};

void TestFirmwarePort::initTestCase()
{
    g_uiScale = 1.0f;
    m_service.setCatalogue(QJsonDocument(QJsonObject{{"macList", QJsonArray{
        QJsonObject{{"macName", "K-100"}, {"mcuVersion", "A1B2C3D4"}},
    }}}));
    QVERIFY(m_service.start());
    m_service.exportEnvironment();
    g_deviceTimings.handshakeS = 0.2;
    g_deviceTimings.restartPauseMs = 1500;
    g_deviceTimings.reopenLimitMs = kReopenLimitMs;
    g_firmwareFlowTimings.detectMs = 1500;
    s_previousHandler = qInstallMessageHandler(keepOpenLines);
}

void TestFirmwarePort::init()
{
    QVERIFY(m_sim.create(QStringLiteral("/tmp/kfp-XXXXXX")));
    QSettings(g_settingsOrganization, QStringLiteral("USB")).clear();
    QSettings(g_settingsOrganization, QStringLiteral("upgrade_fireware")).clear();
    m_service.setFirmware(QJsonDocument(QJsonObject()));
    m_service.clearLog();
    g_usbPath.clear();
    g_firmwareFlowTimings.detectMs = 1500;
    g_deviceTimings.reopenLimitMs = kReopenLimitMs;
    std::lock_guard<std::mutex> lock(s_openLinesLock);
    s_openLines.clear();
}

void TestFirmwarePort::cleanup()
{
    m_window.reset();
    m_sim.clear();
    g_firmwareUpdating = false;
    g_commActive = false;
}

SimDevice *TestFirmwarePort::addDevice(const QString &name)
{
    auto *device = m_sim.add(name);
    device->setVersion(kVersion);
    device->setRestartMs(150);
    return device;
}

SimDevice *TestFirmwarePort::addUpdatedDevice(bool newName)
{
    SimDevice *device = addDevice(QStringLiteral("dsp0"));
    device->setPort(kPort);
    device->setNewNameOnRestart(newName);
    return device;
}

void TestFirmwarePort::openWindow()
{
    m_window.reset(new MainWindow);
    m_window->show();
    QTRY_VERIFY_WITH_TIMEOUT(!in().startupBusy(), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(in().status() == int(MainStatus::DeviceReady), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(!g_commActive && !in().dataComm(), 5000);
}

// The completion text, or false as soon as the update has failed.
bool TestFirmwarePort::waitDone(int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (detail() != kDone && in().status() != int(MainStatus::FirmwareUpdateFailed) && clock.elapsed() < timeoutMs)
        QTest::qWait(5);
    return detail() == kDone;
}

void TestFirmwarePort::updateFindsTheRestartedDevice_data()
{
    QTest::addColumn<QByteArray>("dsp");      // empty: no DSP part
    QTest::addColumn<QByteArray>("mcu");
    QTest::addColumn<QByteArray>("pan");      // empty: no panel part
    QTest::addColumn<bool>("newName");        // back from each restart under another name
    QTest::addColumn<int>("restarts");

    const QByteArray dsp = image(0x40000, 5);
    const QByteArray mcu = image(4 + 100, 6);
    const QByteArray pan = image(4 + 60, 7);
    const QByteArray none;
    QTest::newRow("DSP and MCU, new name") << dsp << mcu << none << true << 1;
    QTest::newRow("MCU only, new name") << none << mcu << none << true << 1;
    QTest::newRow("panel and MCU, a new name at each of two restarts") << none << mcu << pan << true << 2;
    QTest::newRow("DSP and MCU, old name") << dsp << mcu << none << false << 1;
    QTest::newRow("MCU only, old name") << none << mcu << none << false << 1;
}

// Every image arrives whole, under whichever name the device came back; the device path
// follows it, and the device is identified there again after the update.
void TestFirmwarePort::updateFindsTheRestartedDevice()
{
    QFETCH(QByteArray, dsp);
    QFETCH(QByteArray, mcu);
    QFETCH(QByteArray, pan);
    QFETCH(bool, newName);
    QFETCH(int, restarts);
    QByteArray file;
    if (!dsp.isEmpty())
        file += QByteArray("WDSP") + dsp;
    file += QByteArray("WMCU") + mcu;
    if (!pan.isEmpty())
        file += QByteArray("WPAN") + pan;
    m_service.addFile("fw/port.bin", file);

    SimDevice *device = addUpdatedDevice(newName);
    QVERIFY(device->start());
    openWindow();

    in().firmwareUrl() = m_service.url("files/fw/port.bin");
    m_window->StartFirmwareUpdate();
    QCOMPARE(in().status(), int(MainStatus::FirmwareUpdating));
    QVERIFY(waitDone(120000));
    const QString lastName = newName ? QStringLiteral("dsp0-%1").arg(restarts) : QStringLiteral("dsp0");
    QCOMPARE(device->currentName(), lastName);
    QCOMPARE(g_usbPath, device->socketPath());
    QVERIFY(in().waitStatus(MainStatus::DeviceReady, 10000));
    QCOMPARE(g_usbPath, device->socketPath());

    const QList<QJsonObject> log = device->log();
    if (!dsp.isEmpty())
        QVERIFY(receivedDsp(log) == file.mid(4, kDspImageSize));
    QVERIFY(FirmwareImages::isImageWithFiller(FirmwareImages::received(log, 0x37, 0x38), mcu));
    if (!pan.isEmpty())
        QVERIFY(FirmwareImages::isImageWithFiller(FirmwareImages::received(log, 0x31, 0x32), pan));
    QCOMPARE(SimDevice::select(log, QStringLiteral("event"), QStringLiteral("restart")).size(), restarts);
    const QList<QJsonObject> listens = SimDevice::select(log, QStringLiteral("event"), QStringLiteral("listen"));
    QCOMPARE(listens.size(), restarts + 1);
    QCOMPARE(listens.last().value(QLatin1String("path")).toString(), device->socketPath());
    // One end command, and after it the system information request of the identification.
    const QList<QJsonObject> frames = framesIn(log);
    QCOMPARE(frames.last().value(QLatin1String("command")).toInt(), 0x04);
    int ends = 0;
    for (const QJsonObject &e : frames)
        ends += e.value(QLatin1String("command")).toInt() == 0x39;
    QCOMPARE(ends, 1);
}

void TestFirmwarePort::deviceOnAnotherPortGetsNoFirmware_data()
{
    QTest::addColumn<bool>("comesBack"); // the updated device is back for the reopen
    QTest::newRow("our device back under a new name") << true;
    QTest::newRow("our device not back within the bound, the other one alone") << false;
}

// A matching device on another port shows up while the updated device restarts. It gets no
// firmware frame: the transfer goes on with the device on the port, or, when that one is not
// back, ends in the failure state.
void TestFirmwarePort::deviceOnAnotherPortGetsNoFirmware()
{
    QFETCH(bool, comesBack);
    const QByteArray mcu = image(4 + 300, 8);
    m_service.addFile("fw/port.bin", QByteArray("WMCU") + mcu);
    SimDevice *device = addUpdatedDevice();
    if (!comesBack)
        device->setRestartMs(g_deviceTimings.restartPauseMs + kReopenLimitMs + 3000);
    QVERIFY(device->start());
    openWindow();

    in().firmwareUrl() = m_service.url("files/fw/port.bin");
    m_window->StartFirmwareUpdate();
    QCOMPARE(in().status(), int(MainStatus::FirmwareUpdating));
    QTRY_VERIFY_WITH_TIMEOUT(g_hexCurrentCmd == int(HidCommand::UpdateStart), 10000);
    QVERIFY(device->waitForSocketGone(5000));
    // The old device is let go for the pause (a held hidraw node keeps its number).
    QTRY_VERIFY_WITH_TIMEOUT(!g_usbReadHandle.isOpen(), 1000);

    // Listed before ours: a first-match search by anything but the port would take it.
    SimDevice *other = addDevice(QStringLiteral("a-dsp"));
    other->setPort(QStringLiteral("1-5:1.0"));
    QVERIFY(other->start());
    QVERIFY2(!g_usbConnected && in().status() == int(MainStatus::FirmwareUpdating),
             "the other device came too late: the restart pause was over");

    if (comesBack) {
        QVERIFY(waitDone(30000));
        QCOMPARE(g_usbPath, device->socketPath());
        QVERIFY(FirmwareImages::isImageWithFiller(FirmwareImages::received(device->log(), 0x37, 0x38), mcu));
    } else {
        QVERIFY(in().waitStatus(MainStatus::FirmwareUpdateFailed, kReopenLimitMs + 10000));
    }
    QTRY_VERIFY_WITH_TIMEOUT(!g_firmwareUpdating, 5000);
    QTest::qWait(300);
    QCOMPARE(firmwareReportsIn(other->log()), 0);
}

void TestFirmwarePort::reopenWaitsForTheDeviceOnItsPort_data()
{
    const int pause = g_deviceTimings.restartPauseMs;
    QTest::addColumn<int>("restartMs"); // the socket away this long
    QTest::addColumn<int>("refuseMs");  // then there, refusing connects, this long
    QTest::addColumn<bool>("completes");
    QTest::addColumn<QString>("seen");  // what a look on the port found before it opened
    // Open only well after the pause, well before the bound ends.
    QTest::newRow("node there, not openable for less than the bound")
        << 150 << pause + 1000 << true << "Connection refused";
    QTest::newRow("device back late, within the bound") << pause + 1500 << 0 << true << "no supported device on port";
    // Not openable until well past the bound; openable again when detection looks.
    QTest::newRow("node there, not openable for longer than the bound")
        << 150 << pause + kReopenLimitMs + 2500 << false << "Connection refused";
}

// After the restart pause the device is looked for on its port until it opens, within the
// bound: a node that is there but not openable yet and a device that comes back late are
// waited for, and the transfer completes whole. Past the bound the update fails, the device
// got nothing more, and detection finds it again.
void TestFirmwarePort::reopenWaitsForTheDeviceOnItsPort()
{
    QFETCH(int, restartMs);
    QFETCH(int, refuseMs);
    QFETCH(bool, completes);
    QFETCH(QString, seen);
    const QByteArray mcu = image(4 + 300, 9);
    m_service.addFile("fw/port.bin", QByteArray("WMCU") + mcu);
    SimDevice *device = addUpdatedDevice();
    device->setRestartMs(restartMs);
    device->setRefuseMs(refuseMs);
    QVERIFY(device->start());
    openWindow();
    // Detection after the failure comes once the node is openable again.
    g_firmwareFlowTimings.detectMs = 4000;

    QList<int> statuses;
    QTimer watch;
    connect(&watch, &QTimer::timeout, this, [&] {
        if (statuses.isEmpty() || statuses.last() != in().status())
            statuses << in().status();
    });
    watch.start(1);
    QElapsedTimer clock;
    clock.start();
    in().firmwareUrl() = m_service.url("files/fw/port.bin");
    m_window->StartFirmwareUpdate();
    QCOMPARE(in().status(), int(MainStatus::FirmwareUpdating));
    const bool done = waitDone(g_deviceTimings.restartPauseMs + kReopenLimitMs + 30000);
    const qint64 endedAt = clock.elapsed();
    QCOMPARE(done, completes);
    QVERIFY2(openLinesWith(seen) > 0, qPrintable(s_openLines.join(QLatin1Char('\n'))));

    if (completes) {
        QCOMPARE(g_usbPath, device->socketPath());
        QVERIFY(FirmwareImages::isImageWithFiller(FirmwareImages::received(device->log(), 0x37, 0x38), mcu));
        QVERIFY(in().waitStatus(MainStatus::DeviceReady, 15000));
        return;
    }
    QCOMPARE(in().status(), int(MainStatus::FirmwareUpdateFailed));
    QVERIFY2(endedAt >= g_deviceTimings.restartPauseMs + kReopenLimitMs, qPrintable(QString::number(endedAt)));
    QTRY_VERIFY_WITH_TIMEOUT(!g_firmwareUpdating && !in().dataComm(), 5000);
    // Detection runs again after the failure and identifies the device on its new node.
    QVERIFY(in().waitStatus(MainStatus::DeviceReady, 20000));
    const int failedAt = statuses.indexOf(int(MainStatus::FirmwareUpdateFailed));
    QVERIFY(failedAt >= 0 && statuses.indexOf(int(MainStatus::Detecting), failedAt) > failedAt);
    QCOMPARE(g_usbPath, device->socketPath());
    // Nothing of the update after the start command: the identification is all it heard since.
    const QList<QJsonObject> log = device->log();
    QList<int> commands;
    for (const QJsonObject &e : framesIn(log))
        commands << e.value(QLatin1String("command")).toInt();
    const int start = commands.indexOf(0x36);
    QVERIFY(start >= 0);
    QCOMPARE(commands.mid(start + 1), QList<int>{0x04});
}

void TestFirmwarePort::closeButtonDuringTheReopenWait_data()
{
    QTest::addColumn<bool>("confirm");
    QTest::newRow("cancelled: the update goes on") << false;
    QTest::newRow("confirmed: the program ends") << true;
}

// While the restarted device is waited for, the window's close button asks its question at
// once: Cancel leaves the update to complete when the device opens, OK ends the program's event
// loop, and the device hears nothing more.
void TestFirmwarePort::closeButtonDuringTheReopenWait()
{
    QFETCH(bool, confirm);
    const QByteArray mcu = image(4 + 300, 10);
    m_service.addFile("fw/port.bin", QByteArray("WMCU") + mcu);
    // The program's own bound: the wait is long enough to be seen on a loaded machine.
    g_deviceTimings.reopenLimitMs = DeviceTimings().reopenLimitMs;
    SimDevice *device = addUpdatedDevice();
    device->setRefuseMs(g_deviceTimings.restartPauseMs + 5000);
    QVERIFY(device->start());
    openWindow();
    in().firmwareUrl() = m_service.url("files/fw/port.bin");
    m_window->StartFirmwareUpdate();
    QTRY_VERIFY_WITH_TIMEOUT(openLinesWith(QStringLiteral("Connection refused")) > 0, 15000);

    bool asked = false;
    bool askedDuringTheWait = false;
    QTimer answer;
    connect(&answer, &QTimer::timeout, this, [&] {
        for (QWidget *w : QApplication::topLevelWidgets()) {
            auto *box = qobject_cast<QMsgBox *>(w);
            if (asked || !box || !box->isVisible())
                continue;
            asked = true;
            // Not reopened yet: the port has not given the device's new path.
            askedDuringTheWait = openLinesWith(QStringLiteral("is now")) == 0
                                 && in().status() == int(MainStatus::FirmwareUpdating);
            QTest::mouseClick(namedChild<QPushButton>(box, confirm ? "QB_next" : "QB_cancel"), Qt::LeftButton);
        }
    });
    answer.start(1);
    auto *close = namedChild<myPushButton>(m_window.get(), "QBtn_Close");
    if (!confirm) {
        QTest::mouseClick(close, Qt::LeftButton); // returns once answered
        QVERIFY(asked && askedDuringTheWait);
        QVERIFY(waitDone(g_deviceTimings.reopenLimitMs + 30000));
        QVERIFY(FirmwareImages::isImageWithFiller(FirmwareImages::received(device->log(), 0x37, 0x38), mcu));
        return;
    }
    QTimer::singleShot(0, this, [close] { QTest::mouseClick(close, Qt::LeftButton); });
    QTimer bound;
    bound.setSingleShot(true);
    connect(&bound, &QTimer::timeout, qApp, [] { QCoreApplication::exit(99); });
    bound.start(20000);
    QCOMPARE(QCoreApplication::exec(), 0);
    QVERIFY(asked && askedDuringTheWait);
    // What the program does after its event loop: the window goes, and its worker with it.
    m_window.reset();
    QList<int> commands;
    for (const QJsonObject &e : framesIn(device->log()))
        commands << e.value(QLatin1String("command")).toInt();
    QCOMPARE(commands.mid(commands.indexOf(0x36)), QList<int>{0x36});
}

QTEST_MAIN(TestFirmwarePort)
#include "tst_firmwareport.moc"
