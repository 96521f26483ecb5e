// Every fault a device can show at every kind of command of a firmware transfer, through the
// main window's update flow: a file with all four parts, a simulated device that vanishes,
// falls silent, rejects, spoils the check byte or answers with another command.
#include "AppSettings.h"
#include "DataCommunication.h"
#include "DeviceState.h"
#include "DeviceTimings.h"
#include "FirmwareFlowTimings.h"
#include "FirmwareImages.h"
#include "FirmwareState.h"
#include "LocalService.h"
#include "MainWindow.h"
#include "MainWindowTestAccess.h"
#include "ModelCatalogue.h"
#include "SimDevice.h"
#include "SimDeviceFolder.h"
#include "UiScale.h"

#include <QElapsedTimer>
#include <QLabel>
#include <QProgressBar>
#include <QSettings>
#include <QtTest>

#include <memory>

using FirmwareImages::image;

namespace {

const QString kVersion = QStringLiteral("A1B2C3D4E5F");
constexpr int kPeriodMs = 50;       // answer period of this test (1000 in the program)
constexpr int kRestartPauseMs = 300;
constexpr int kReopenLimitMs = 500;

// The file: DSP first (its image is the fixed region after the tag), then MCU, panel, A2B.
// Frame order: C; A2B 0x36 0x36 0x31 0x32 0x33; panel 0x36 0x31 0x32 0x33; DSP 0x36 0x3A
// 0x3B x 5958; MCU 0x37 0x38 0x38 0x39.
QByteArray firmwareFile()
{
    return QByteArray("WDSP") + image(0x40000, 1) + QByteArray("WMCU") + image(4 + 60, 2)
           + QByteArray("WPAN") + image(4 + 30, 3) + QByteArray("WA2B") + image(4 + 30, 4);
}

// Valid frames the device receives before the first frame of each command: the system
// information request of the identification, then the transfer's own.
int framesBefore(int command)
{
    switch (command) {
    case 0x36: return 1 + 0;
    case 0x31: return 1 + 2;
    case 0x32: return 1 + 3;
    case 0x33: return 1 + 4;
    case 0x3A: return 1 + 10;
    case 0x3B: return 1 + 11;
    case 0x37: return 1 + 11 + 5958;
    case 0x38: return 1 + 12 + 5958;
    case 0x39: return 1 + 14 + 5958;
    default: return -1;
    }
}

// Answer periods each command is waited for.
int answerPeriods(int command)
{
    switch (command) {
    case 0x31: case 0x37: return 12;
    case 0x32: case 0x38: return 5;
    case 0x33: case 0x39: return 3;
    case 0x36: return 8;
    case 0x3A: return 40;
    case 0x3B: return 10;
    default: return 0;
    }
}

} // namespace

class TestFaultMatrix : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    // The rows in three functions, each well inside the test function watchdog of QtTest on
    // a loaded machine; each also runs as its own CTest entry beside the others.
    void faultsBeforeTheDspData_data();
    void faultsBeforeTheDspData() { faults(); }
    void faultsInTheDspData_data();
    void faultsInTheDspData() { faults(); }
    void faultsAfterTheDspData_data();
    void faultsAfterTheDspData() { faults(); }
    void workerStoppedFromElsewhere();
    void removalSeenAfterTheReopen();

private:
    MainWindowTestAccess in() const { return MainWindowTestAccess(m_window.get()); }
    QString detail() const { return m_window->findChild<QLabel *>(QStringLiteral("label_nodevice_ties"))->text(); }
    int progress() const { return m_window->findChild<QProgressBar *>(QStringLiteral("QCheck_Bar"))->value(); }
    SimDevice *addDevice(const QStringList &options = QStringList());
    static void addRows(std::initializer_list<int> commands);
    void faults();

    LocalService m_service;
    SimDeviceFolder m_sim;
    std::unique_ptr<MainWindow> m_window;
    QElapsedTimer m_wall;
    QStringList m_table;
};

void TestFaultMatrix::initTestCase()
{
    g_uiScale = 1.0f;
    m_service.setCatalogue(QJsonDocument(QJsonObject{{"macList", QJsonArray{
        QJsonObject{{"macName", "K-100"}, {"mcuVersion", "A1B2C3D4"}},
    }}}));
    m_service.addFile("fw/all.bin", firmwareFile());
    QVERIFY(m_service.start());
    m_service.exportEnvironment();
    g_deviceTimings.handshakeS = 0.3;
    g_deviceTimings.restartPauseMs = kRestartPauseMs;
    g_deviceTimings.reopenLimitMs = kReopenLimitMs;
    g_deviceTimings.answerPeriodMs = kPeriodMs;
    g_firmwareFlowTimings.detectMs = 1500;
    m_wall.start();
}

void TestFaultMatrix::init()
{
    QVERIFY(m_sim.create(QStringLiteral("/tmp/kfm-XXXXXX")));
    QSettings(g_settingsOrganization, QStringLiteral("USB")).clear();
    QSettings(g_settingsOrganization, QStringLiteral("upgrade_fireware")).clear();
    g_usbPath.clear();
}

void TestFaultMatrix::cleanup()
{
    m_window.reset();
    m_sim.clear();
    g_firmwareUpdating = false;
    g_commActive = false;
}

void TestFaultMatrix::cleanupTestCase()
{
    qInfo("%s", qPrintable(QStringLiteral("\n| command | fault | ends after the last answer | limit |\n|---|---|---|---|\n")
                           + m_table.join(QLatin1Char('\n'))));
    qInfo("fault matrix: %d rows in %.1f s", m_table.size(), double(m_wall.elapsed()) / 1000.0);
}

SimDevice *TestFaultMatrix::addDevice(const QStringList &options)
{
    auto *device = m_sim.add(QStringLiteral("dsp0"));
    device->setVersion(kVersion);
    device->setRestartMs(150);
    for (int i = 0; i + 1 < options.size(); i += 2)
        device->addOption(options.at(i), options.at(i + 1));
    return device;
}

void TestFaultMatrix::addRows(std::initializer_list<int> commands)
{
    QTest::addColumn<int>("command"); // 0xFF: the connect handshake
    QTest::addColumn<QString>("fault");
    for (int command : commands) {
        if (command == 0xFF) {
            QTest::newRow("connect: vanishes") << 0xFF << "vanish";
            continue;
        }
        for (const char *fault : {"vanish", "silent", "reject", "bad check", "wrong command"}) {
            QTest::newRow(qPrintable(QStringLiteral("0x%1: %2").arg(command, 2, 16, QLatin1Char('0')).arg(QLatin1String(fault))))
                << command << QString::fromLatin1(fault);
        }
    }
}

// A2B and panel, and the start of the DSP's own part.
void TestFaultMatrix::faultsBeforeTheDspData_data()
{
    addRows({0xFF, 0x36, 0x31, 0x32, 0x33});
}

void TestFaultMatrix::faultsInTheDspData_data()
{
    addRows({0x3A, 0x3B});
}

// Behind the whole DSP image: the MCU's part.
void TestFaultMatrix::faultsAfterTheDspData_data()
{
    addRows({0x37, 0x38, 0x39});
}

// Each row: the transfer breaks off within the limit of the command where the fault is, the
// window shows the failure with firmware mode left and no worker, and a device arriving
// afterwards is identified again.
void TestFaultMatrix::faults()
{
    QFETCH(int, command);
    QFETCH(QString, fault);
    const QString at = QStringLiteral("0x%1@1").arg(command, 2, 16, QLatin1Char('0'));
    QStringList options;
    if (fault == QLatin1String("vanish") && command != 0xFF)
        options << QStringLiteral("--vanish-after") << QString::number(framesBefore(command));
    else if (fault == QLatin1String("silent"))
        options << QStringLiteral("--no-answer") << at;
    else if (fault == QLatin1String("reject"))
        options << QStringLiteral("--reject") << at;
    else if (fault == QLatin1String("bad check"))
        options << QStringLiteral("--bad-check") << at;
    else if (fault == QLatin1String("wrong command"))
        options << QStringLiteral("--wrong-command") << at;
    SimDevice *device = addDevice(options);
    QVERIFY(device->start());

    m_window.reset(new MainWindow);
    m_window->show();
    QTRY_COMPARE_WITH_TIMEOUT(in().status(), int(MainStatus::DeviceReady), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(!g_commActive && !in().dataComm(), 5000);

    // The last sign of progress: a new text or progress value on the status display.
    QElapsedTimer clock;
    clock.start();
    qint64 lastActivity = 0;
    QString lastText;
    int lastValue = -1;
    QTimer watch;
    connect(&watch, &QTimer::timeout, this, [&] {
        if (in().status() != int(MainStatus::FirmwareUpdating))
            return;
        const QString text = detail();
        const int value = progress();
        if (text != lastText || value != lastValue) {
            lastText = text;
            lastValue = value;
            lastActivity = clock.elapsed();
        }
    });
    watch.start(1);
    in().firmwareUrl() = m_service.url("files/fw/all.bin");
    m_window->StartFirmwareUpdate();
    QCOMPARE(in().status(), int(MainStatus::FirmwareUpdating));
    if (command == 0xFF) {
        while (detail() != QString::fromUtf8("连接Usb") && clock.elapsed() < 3000)
            QTest::qWait(1);
        QVERIFY(device->stop()); // the socket and its files go while the handshake runs
    }

    QElapsedTimer failing;
    failing.start();
    while (in().status() == int(MainStatus::FirmwareUpdating) && failing.elapsed() < 60000)
        QTest::qWait(1);
    const qint64 endedAt = clock.elapsed();
    watch.stop();
    QCOMPARE(in().status(), int(MainStatus::FirmwareUpdateFailed));
    const qint64 waited = endedAt - lastActivity;
    // Its own limit (the restart pause too, for a start command or a reopen, and the reopen's
    // bound for a start command whose device does not come back), and no more.
    const qint64 limit = qint64(answerPeriods(command)) * kPeriodMs + kRestartPauseMs + 1000
                         + (command == 0x36 ? kReopenLimitMs : 0);
    m_table << QStringLiteral("| 0x%1 | %2 | %3 ms | %4 ms |")
                   .arg(command, 2, 16, QLatin1Char('0')).arg(fault).arg(waited).arg(limit);
    QVERIFY2(waited <= limit, qPrintable(QStringLiteral("%1 ms after the last answer").arg(waited)));
    QVERIFY(!g_firmwareUpdating);
    QVERIFY(!g_commActive);
    QTRY_VERIFY_WITH_TIMEOUT(!in().dataComm(), 5000);

    // The fault hit the command of the row: nothing was sent after it.
    if (device->isRunning())
        QVERIFY(device->stop());
    const QList<QJsonObject> frames = SimDevice::select(
        SimDevice::select(device->log(), QStringLiteral("dir"), QStringLiteral("in")), QStringLiteral("type"),
        QStringLiteral("frame"));
    QVERIFY(!frames.isEmpty());
    QCOMPARE(frames.last().value(QLatin1String("command")).toInt(), command == 0xFF ? 0x04 : command);

    // A device arriving afterwards is identified again, even one made under the old socket
    // path before the window looked at the folder.
    SimDevice *again = addDevice();
    QVERIFY(again->start());
    QTRY_COMPARE_WITH_TIMEOUT(in().status(), int(MainStatus::DeviceReady), 10000);
    QCOMPARE(g_deviceVersion, kVersion);
}

// A firmware worker stopped from elsewhere ends before its update: the update then ends as
// failed, with firmware mode left, and is not shown as running with no worker.
void TestFaultMatrix::workerStoppedFromElsewhere()
{
    QVERIFY(addDevice()->start());
    m_window.reset(new MainWindow);
    m_window->show();
    QTRY_COMPARE_WITH_TIMEOUT(in().status(), int(MainStatus::DeviceReady), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(!g_commActive && !in().dataComm(), 5000);
    // Every state shown, in order, and whether firmware mode was still set in it.
    QList<QPair<int, bool>> states;
    QTimer watch;
    connect(&watch, &QTimer::timeout, this, [&] {
        const QPair<int, bool> now(in().status(), g_firmwareUpdating.load());
        if (states.isEmpty() || states.last() != now)
            states << now;
    });
    watch.start(1);
    in().firmwareUrl() = m_service.url("files/fw/all.bin");
    m_window->StartFirmwareUpdate();
    QCOMPARE(in().status(), int(MainStatus::FirmwareUpdating));
    QTRY_VERIFY_WITH_TIMEOUT(progress() > 20, 10000);

    const int before = states.size();
    in().dataComm()->StopThread();
    QTest::qWait(3000);
    QString shown;
    for (int i = before - 1; i < states.size(); ++i)
        shown += QStringLiteral(" %1%2").arg(states.at(i).first).arg(states.at(i).second ? QStringLiteral("(fw)") : QString());
    qInfo("states after the stop:%s", qPrintable(shown));
    // Straight from the update to its failure, with firmware mode left; nothing in between.
    QVERIFY2(states.size() > before, qPrintable(shown));
    QVERIFY2(states.at(before) == qMakePair(int(MainStatus::FirmwareUpdateFailed), false), qPrintable(shown));
    QVERIFY(!g_firmwareUpdating);
    QTRY_VERIFY_WITH_TIMEOUT(!in().dataComm(), 3000);
}

// A removal of the device that reaches the window only after the device came back from its
// restart and was reopened (the folder is looked at late) belongs to the replaced connection:
// the transfer goes on to its end.
void TestFaultMatrix::removalSeenAfterTheReopen()
{
    SimDevice *device = addDevice();
    QVERIFY(device->start());
    m_window.reset(new MainWindow);
    m_window->show();
    QTRY_COMPARE_WITH_TIMEOUT(in().status(), int(MainStatus::DeviceReady), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(!g_commActive && !in().dataComm(), 5000);
    bool failed = false;
    QTimer watch;
    connect(&watch, &QTimer::timeout, this, [&] {
        failed |= in().status() == int(MainStatus::FirmwareUpdateFailed);
    });
    watch.start(1);
    in().firmwareUrl() = m_service.url("files/fw/all.bin");
    m_window->StartFirmwareUpdate();
    QCOMPARE(in().status(), int(MainStatus::FirmwareUpdating));
    // Past four restarts, in the DSP data.
    QTRY_VERIFY_WITH_TIMEOUT(progress() > 20, 15000);
    m_window->HandleDeviceRemoval(device->socketPath());
    QTRY_COMPARE_WITH_TIMEOUT(detail(), QString::fromUtf8("设备固件更新完成，请稍后"), 30000);
    QVERIFY(!failed);
}

QTEST_MAIN(TestFaultMatrix)
#include "tst_faultmatrix.moc"
