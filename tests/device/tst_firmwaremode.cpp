// Firmware mode of the device worker where the link does not go as planned: the end command
// not done, the device gone before the update start is written, the link lost for good.
#include "DataCommunication.h"
#include "DeviceState.h"
#include "DeviceTimings.h"
#include "FirmwareState.h"
#include "HID_UsbTool.h"
#include "SimDevice.h"

#include <QTemporaryDir>
#include <QtTest>

#include <sys/resource.h>

#include <memory>

namespace {

DeviceTimings fastTimings()
{
    DeviceTimings t;
    t.handshakeS = 0.05;
    t.writeLimitMs = 300;
    t.idleSleepMs = 5;
    t.answerPeriodMs = 40;
    t.restartPauseMs = 250;
    t.giveUpSleepMs = 1;
    return t;
}

double processCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// What the worker reported, counted on the test's thread (queued from the worker).
struct Reports
{
    int closed = 0;
    int done = 0;
    int reopen = 0;
    int texts = 0;
    QList<int> percents;
};

} // namespace

class TestFirmwareMode : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void endCommandNotDone_data();
    void endCommandNotDone();
    void deviceGoneBeforeUpdateStartIsWritten();
    void lostLinkDoesNotSpin();

private:
    DataCommunication *startWorker(Reports &reports, bool reopen);

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<HID_UsbTool> m_tool;
    std::unique_ptr<DataCommunication> m_worker;
};

void TestFirmwareMode::init()
{
    m_dir.reset(new QTemporaryDir(QStringLiteral("/tmp/kfm-XXXXXX")));
    QVERIFY(m_dir->isValid());
    qputenv("KELVO_HID_SIM_DIR", QFile::encodeName(m_dir->path()));
    m_tool.reset(new HID_UsbTool);
    g_deviceTimings = fastTimings();
    g_dspImage.clear();
    g_panImage.clear();
    g_a2bImage.clear();
    g_mcuImage = QByteArray("\x01\x02\x03\x04" "abcdefgh", 12); // 0x36 0x37 0x38 0x39
    g_mcuChecksum = 0x12;
    g_dspStage = g_mcuStage = g_panStage = g_a2bStage = 0;
    g_hexPartFlags = 0x01;
    g_hexPacketTotal = 6;
    g_hexConnectPending = true;
}

void TestFirmwareMode::cleanup()
{
    if (m_worker) {
        m_worker->StopThread();
        QVERIFY(m_worker->wait(5000));
        m_worker.reset();
    }
    m_tool->CloseUSB();
    g_firmwareUpdating = false;
    std::lock_guard<std::mutex> lock(g_sendListLock);
    g_sendList.clear();
    g_cmdList.clear();
}

DataCommunication *TestFirmwareMode::startWorker(Reports &reports, bool reopen)
{
    g_firmwareUpdating = true;
    g_commActive = true;
    m_worker.reset(new DataCommunication);
    DataCommunication *dc = m_worker.get();
    connect(dc, &DataCommunication::USB_Closed, this, [&reports] { ++reports.closed; });
    connect(dc, &DataCommunication::closeUpDateHex, this, [&reports] { ++reports.done; });
    connect(dc, &DataCommunication::showHexProcess, this, [&reports] { ++reports.texts; });
    connect(dc, &DataCommunication::submitPersent, this, [&reports](int n) { reports.percents << n; });
    connect(dc, &DataCommunication::ReOpenUSB, this, [this, &reports, reopen] {
        ++reports.reopen;
        if (reopen) {
            // The restarted device is back after its restart time, later on a loaded machine.
            QElapsedTimer back;
            back.start();
            while (!m_tool->OpenUSB() && back.elapsed() < 5000)
                QTest::qWait(20);
        }
    }, Qt::BlockingQueuedConnection);
    dc->start();
    return dc;
}

void TestFirmwareMode::endCommandNotDone_data()
{
    QTest::addColumn<QString>("fault");
    QTest::newRow("rejected") << "--reject";
    QTest::newRow("answered with data") << "--data-answer";
}

// Only a done answer completes the update; any other answer to the end ends the link.
void TestFirmwareMode::endCommandNotDone()
{
    QFETCH(QString, fault);
    SimDevice dev(m_dir->path(), QStringLiteral("d"));
    dev.setRestartMs(60);
    dev.addOption(fault, QStringLiteral("0x39"));
    QVERIFY(dev.start());
    g_usbPath = dev.socketPath();
    QVERIFY(m_tool->OpenUSB());

    Reports reports;
    startWorker(reports, true);
    QTRY_VERIFY_WITH_TIMEOUT(reports.closed > 0, 5000);
    QTest::qWait(200);
    QCOMPARE(reports.done, 0);
    QCOMPARE(reports.reopen, 1);
    // Every valid answer is counted, the end's included; the total is never reported.
    QCOMPARE(reports.percents, (QList<int>{1, 2, 3, 4}));
    const QList<QJsonObject> faults = SimDevice::select(dev.log(), QStringLiteral("event"), QStringLiteral("fault"));
    QCOMPARE(faults.size(), 1);
    QCOMPARE(faults.first().value(QLatin1String("command")).toInt(), 0x39);
}

// The device vanishes during the connect handshake: the update start is never written, so
// there is no restart to wait for and nothing to reopen.
void TestFirmwareMode::deviceGoneBeforeUpdateStartIsWritten()
{
    g_deviceTimings.handshakeS = 0.4;
    auto dev = std::make_unique<SimDevice>(m_dir->path(), QStringLiteral("d"));
    dev->setLogPath(m_dir->filePath(QStringLiteral("log.json")));
    QVERIFY(dev->start());
    g_usbPath = dev->socketPath();
    QVERIFY(m_tool->OpenUSB());

    Reports reports;
    startWorker(reports, false);
    QTRY_VERIFY_WITH_TIMEOUT(reports.texts > 0, 10000);
    QVERIFY(dev->stop());
    QTRY_VERIFY_WITH_TIMEOUT(reports.closed > 0, 10000);
    // Well past the restart pause: no reopen was asked for.
    QTest::qWait(g_deviceTimings.restartPauseMs * 2);
    QCOMPARE(reports.reopen, 0);
    QCOMPARE(reports.done, 0);
    QVERIFY(!g_usbConnected);
    QCOMPARE(SimDevice::select(dev->log(), QStringLiteral("type"), QStringLiteral("frame")).size(), 0);
}

// In firmware mode with the link lost, the worker waits between steps instead of spinning.
void TestFirmwareMode::lostLinkDoesNotSpin()
{
    SimDevice dev(m_dir->path(), QStringLiteral("d"));
    dev.setLogPath(m_dir->filePath(QStringLiteral("log.json")));
    QVERIFY(dev.start());
    g_usbPath = dev.socketPath();
    QVERIFY(m_tool->OpenUSB());
    g_usbConnected = false; // as the window leaves it when the device went away mid-update

    Reports reports;
    startWorker(reports, false);
    QTest::qWait(100);
    const double before = processCpuSeconds();
    QTest::qWait(1000);
    const double used = processCpuSeconds() - before;
    QVERIFY2(used < 0.2, qPrintable(QStringLiteral("%1 s of CPU in one second").arg(used)));
    QVERIFY(m_worker->isRunning());
    QCOMPARE(SimDevice::select(dev.log(), QStringLiteral("dir"), QStringLiteral("in")).size(), 0);
}

QTEST_GUILESS_MAIN(TestFirmwareMode)
#include "tst_firmwaremode.moc"
