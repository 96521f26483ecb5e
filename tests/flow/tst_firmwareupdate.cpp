// The firmware update flow of a running main window against the local web service and
// simulated devices: preparing the file, the waits before the transfer, the progress display,
// transfers that complete and transfers that break off.
#include "AppSettings.h"
#include "DataCommunication.h"
#include "DeviceState.h"
#include "DeviceTimings.h"
#include "FirmwareFile.h"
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
#include "UpgradeDialog.h"
#include "myPushButton.h"
#include "NamedChild.h"

#include <QApplication>
#include <QLabel>
#include <QProgressBar>
#include <QSettings>
#include <QtTest>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

using FirmwareImages::image;

namespace {

// The first eight characters match the mcuVersion of the K-100 entry in the test catalogue. The
// new version differs after them, so a device is the same model before and after its update.
const QString kVersion = QStringLiteral("A1B2C3D4E5F");
const QString kNewVersion = QStringLiteral("A1B2C3D4E6A");

// Log lines gathered since the last init, which empties the list so that a test cannot match a
// line of an earlier one.
QStringList s_messages;

// Does not pass messages on to the handler it replaces, so once installed they are kept here and
// not printed.
void collect(QtMsgType, const QMessageLogContext &, const QString &message)
{
    s_messages << message;
}

// Matches the beginning of a message, so the rows can name a fixed start and leave out the
// variable rest.
bool logged(const QString &start)
{
    for (const QString &m : qAsConst(s_messages))
        if (m.startsWith(start))
            return true;
    return false;
}

int loggedCount(const QString &start)
{
    int n = 0;
    for (const QString &m : qAsConst(s_messages))
        n += m.startsWith(start) ? 1 : 0;
    return n;
}

// Ticks the confirmation box and accepts every firmware prompt that opens.
class PromptAccepter : public QObject
{
public:
    // The timer runs in the event loop of the open prompt. That is how the clicks get in while the
    // call that opened the prompt has not returned yet.
    PromptAccepter()
    {
        connect(&m_timer, &QTimer::timeout, this, [this] {
            for (QWidget *w : QApplication::topLevelWidgets()) {
                auto *dialog = qobject_cast<UpgradeDialog *>(w);
                // Dialogs that are closed but not yet deleted still count as top-level widgets, so
                // hidden ones are passed over.
                if (!dialog || !dialog->isVisible())
                    continue;
                // Counts visible prompts per tick. It equals the number of prompts as long as the
                // clicks below close each one before the next tick.
                ++prompts;
                // The box is ticked before the accept button is clicked.
                QTest::mouseClick(dialog->findChild<myPushButton *>("QBtn_upgrade_sure"), Qt::LeftButton);
                QTest::mouseClick(dialog->findChild<myPushButton *>("QBtn_upgrade"), Qt::LeftButton);
            }
        });
        m_timer.start(10);
    }
    int prompts = 0;

private:
    QTimer m_timer;
};

} // namespace

class TestFirmwareUpdate : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void prepareFirmware_data();
    void prepareFirmware();
    void closeButtonWorksDuringDownload();
    void progress();
    void waitsBeforeTheTransfer_data();
    void waitsBeforeTheTransfer();
    void deviceNotOpening();
    void acceptedUpdateRunsToTheEnd();
    void transferBreaksOff_data();
    void transferBreaksOff();
    void a2bModelNotAsked();
    void closingWhileTheWorkerWaitsForTheReopen();
    void oversizeDownloadStopsAtTheBound_data();
    void oversizeDownloadStopsAtTheBound();
    void refusedFileSendsNothing_data();
    void refusedFileSendsNothing();

private:
    SimDevice *addDevice(const QString &name, const QString &version = kVersion);
    void openWindow();
    QString detail() const { return child<QLabel>("label_nodevice_ties")->text(); }
    template<class T> T *child(const char *name) const { return namedChild<T>(m_window.get(), name); }
    MainWindowTestAccess in() const { return MainWindowTestAccess(m_window.get()); }
    QStringList requestedPaths() const;

    LocalService m_service;
    SimDeviceFolder m_sim;
    std::unique_ptr<MainWindow> m_window;
};

void TestFirmwareUpdate::initTestCase()
{
    g_uiScale = 1.0f;
    m_service.setCatalogue(QJsonDocument(QJsonObject{{"macList", QJsonArray{
        QJsonObject{{"macName", "K-100"}, {"mcuVersion", "A1B2C3D4"}},
        QJsonObject{{"macName", "K-A2B"}, {"mcuVersion", "B7B7B7B7"}, {"isA2b", 1}},
    }}}));
    QVERIFY(m_service.start());
    m_service.exportEnvironment();
    g_deviceTimings.handshakeS = 0.2;
    g_deviceTimings.restartPauseMs = 500;
    g_deviceTimings.reopenLimitMs = 500;
    g_firmwareFlowTimings.detectMs = 2500;
    qInstallMessageHandler(collect);
}

void TestFirmwareUpdate::init()
{
    QVERIFY(m_sim.create(QStringLiteral("/tmp/kfu-XXXXXX")));
    QSettings(g_settingsOrganization, QStringLiteral("USB")).clear();
    QSettings(g_settingsOrganization, QStringLiteral("upgrade_fireware")).clear();
    m_service.setFirmware(QJsonDocument(QJsonObject()));
    m_service.clearRoutes();
    m_service.clearLog();
    g_usbPath.clear();
    g_firmwareFlowTimings.downloadLimitMs = 10000;
    s_messages.clear();
}

void TestFirmwareUpdate::cleanup()
{
    m_window.reset();
    m_sim.clear();
    g_firmwareUpdating = false;
    g_commActive = false;
}

SimDevice *TestFirmwareUpdate::addDevice(const QString &name, const QString &version)
{
    auto *device = m_sim.add(name);
    device->setVersion(version);
    device->setRestartMs(150);
    return device;
}

// Started and settled: the catalogue handled, detection done with whatever devices exist.
void TestFirmwareUpdate::openWindow()
{
    m_window.reset(new MainWindow);
    m_window->show();
    QVERIFY(in().waitSettled());
}

QStringList TestFirmwareUpdate::requestedPaths() const
{
    QStringList out;
    for (const QJsonObject &r : m_service.requests())
        out << r.value("path").toString();
    return out;
}

void TestFirmwareUpdate::prepareFirmware_data()
{
    QTest::addColumn<QString>("url");     // "files/..." is served with the file below
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<int>("status");      // -1: prepared
    QTest::addColumn<QString>("line");    // a debug line that starts so

    const QByteArray none;
    QTest::newRow("MCU and panel") << "files/fw/a.bin" << QByteArray("WMCUABCDxyzWPAN1234pq") << -1 << "";
    QTest::newRow("HTTP 404 is a reply error") << "status/404" << none << int(MainStatus::FirmwareFetchFailed)
                                               << "Network Error:";
    // A 302 is no network error, so it shows up under another log line than the 404 above.
    QTest::newRow("redirect not followed") << "redirect?to=/files/fw/a.bin" << none
                                           << int(MainStatus::FirmwareFetchFailed) << "HTTP Status Code: 302";
    // Nine bytes, one below the minimum. It counts as a failed fetch, while a file that is long
    // enough but has unusable content counts as a failed update.
    QTest::newRow("fewer than 10 bytes") << "files/fw/b.bin" << QByteArray("WMCU12345") << int(MainStatus::FirmwareFetchFailed)
                                         << "";
    // Fourteen bytes, so it passes the length check and is refused for its content.
    QTest::newRow("no known part") << "files/fw/c.bin" << QByteArray("XXXX0123456789") << int(MainStatus::FirmwareUpdateFailed)
                                   << "firmware file refused";
    QTest::newRow("DSP part shorter than its region") << "files/fw/d.bin" << QByteArray("WDSP") + image(5000, 1)
                                                      << int(MainStatus::FirmwareUpdateFailed) << "firmware file refused";
    // Has a scheme but an empty host, so the check for "://" in the test passes it on unchanged.
    QTest::newRow("address without a host") << "https:///fw.bin" << none << int(MainStatus::FirmwareFetchFailed) << "";
    QTest::newRow("address without a scheme") << "fw.bin" << none << int(MainStatus::FirmwareFetchFailed) << "";
    QTest::newRow("plain http") << "http://127.0.0.1:9/fw.bin" << none << int(MainStatus::FirmwareFetchFailed)
                                << "firmware address is not https";
    // The 3000 ms stall outlasts the 1000 ms download limit that the test sets.
    QTest::newRow("download stalls past its limit") << "files/fw/e.bin?stallAfter=0&stallMs=3000"
                                                    << QByteArray("WMCU0123456789") << int(MainStatus::FirmwareFetchFailed)
                                                    << "Request timed out";
}

void TestFirmwareUpdate::prepareFirmware()
{
    QFETCH(QString, url);
    QFETCH(QByteArray, file);
    QFETCH(int, status);
    QFETCH(QString, line);
    if (!file.isEmpty())
        m_service.addFile(url.mid(6).section('?', 0, 0), file);
    g_firmwareFlowTimings.downloadLimitMs = 1000;
    openWindow();
    m_service.clearLog();

    g_a2bChecksum = 0x55; // of an earlier file: a file without that part leaves it alone
    g_hexPacketTotal = 1;
    in().status() = -1;
    in().firmwareUrl() = url.contains(QLatin1String("://")) || !url.contains('/') ? url : m_service.url(url);
    const bool prepared = m_window->PrepareFirmware();
    QCOMPARE(prepared, status < 0);
    if (!line.isEmpty())
        QVERIFY2(logged(line), qPrintable(s_messages.join('\n')));
    if (!prepared) {
        QCOMPARE(in().status(), status);
        if (url.startsWith(QLatin1String("http:")) || !url.contains('/'))
            QVERIFY(m_service.requests().isEmpty());
        return;
    }
    QCOMPARE(g_mcuImage, QByteArray("ABCDxyz"));
    QCOMPARE(g_panImage, QByteArray("1234pq"));
    QVERIFY(g_dspImage.isEmpty() && g_a2bImage.isEmpty());
    QCOMPARE(g_mcuChecksum, 0x69);
    QCOMPARE(g_panChecksum, 0x13);
    QCOMPARE(g_a2bChecksum, 0x55);
    QCOMPARE(int(g_hexPartFlags), 0x05);
    QCOMPARE(g_mcuStage, 1);
    QCOMPARE(g_panStage, 0);
    QCOMPARE(g_dspStage, 0);
    QCOMPARE(g_hexPacketTotal, 9);
    QVERIFY(g_hexConnectPending);
}

// The download holds back user input, except on the window's close button (whose quit would
// end every later event loop of this test program, so here it only counts).
void TestFirmwareUpdate::closeButtonWorksDuringDownload()
{
    m_service.addFile("fw/slow.bin", QByteArray("WMCU0123456789"));
    g_firmwareFlowTimings.downloadLimitMs = 1500;
    openWindow();
    disconnect(child<QPushButton>("QBtn_Close"), nullptr, m_window.get(), nullptr);
    QSignalSpy minimised(child<QPushButton>("QBtn_mini"), &QPushButton::clicked);
    QSignalSpy closed(child<QPushButton>("QBtn_Close"), &QPushButton::clicked);
    bool clicked = false;
    QTimer::singleShot(300, this, [&] {
        QTest::mouseClick(child<QPushButton>("QBtn_mini"), Qt::LeftButton);
        QTest::keyClick(m_window.get(), Qt::Key_Right);
        QTest::mouseClick(child<QPushButton>("QBtn_Close"), Qt::LeftButton);
        clicked = true;
    });
    in().firmwareUrl() = m_service.url("files/fw/slow.bin?stallAfter=0&stallMs=5000");
    QVERIFY(!m_window->PrepareFirmware());
    QVERIFY(clicked);
    QCOMPARE(minimised.count(), 0);
    QCOMPARE(closed.count(), 1);
    QCOMPARE(in().status(), int(MainStatus::FirmwareFetchFailed));
    // Input reaches the window again.
    QTest::mouseClick(child<QPushButton>("QBtn_mini"), Qt::LeftButton);
    QCOMPARE(minimised.count(), 1);
}

void TestFirmwareUpdate::progress()
{
    openWindow();
    QProgressBar *bar = child<QProgressBar>("QCheck_Bar");
    bar->setRange(0, 0);
    g_hexPacketTotal = 200;
    in().hexPercentStep() = 100.0 / 200;

    QMetaObject::invokeMethod(m_window.get(), "SLOT_SetHexPersent", Q_ARG(int, 1));
    QCOMPARE(bar->maximum(), 0); // still busy
    QCOMPARE(detail(), QString::fromUtf8("固件更新进度：0.50%"));
    QMetaObject::invokeMethod(m_window.get(), "SLOT_SetHexPersent", Q_ARG(int, 2));
    QCOMPARE(bar->maximum(), 200);
    QMetaObject::invokeMethod(m_window.get(), "SLOT_SetHexPersent", Q_ARG(int, 75));
    QCOMPARE(bar->value(), 75);
    QCOMPARE(detail(), QString::fromUtf8("固件更新进度：37.50%"));
    QMetaObject::invokeMethod(m_window.get(), "SLOT_SetHexProcess", Q_ARG(QString, QString::fromUtf8("擦除中...")));
    QCOMPARE(detail(), QString::fromUtf8("擦除中..."));
    // More answers than the estimate: never above 100.
    QMetaObject::invokeMethod(m_window.get(), "SLOT_SetHexPersent", Q_ARG(int, 230));
    QCOMPARE(detail(), QString::fromUtf8("固件更新进度：100.00%"));
    QCOMPARE(bar->value(), 200);
}

void TestFirmwareUpdate::waitsBeforeTheTransfer_data()
{
    QTest::addColumn<int>("devices");
    QTest::addColumn<bool>("busyWorker");
    QTest::addColumn<int>("status");
    // Further tries after the first, each announced by its debug line.
    QTest::addColumn<int>("linkTries");
    QTest::addColumn<int>("deviceTries");
    QTest::newRow("no device after three waits") << 0 << false << int(MainStatus::FirmwareUpdateFailed) << 0 << 3;
    QTest::newRow("worker still there after three waits") << 1 << true << int(MainStatus::FirmwareUpdateFailed)
                                                          << 3 << 0;
    QTest::newRow("two devices") << 2 << false << int(MainStatus::MultipleDevices) << 0 << 0;
}

void TestFirmwareUpdate::waitsBeforeTheTransfer()
{
    QFETCH(int, devices);
    QFETCH(bool, busyWorker);
    QFETCH(int, status);
    QFETCH(int, linkTries);
    QFETCH(int, deviceTries);
    const auto restore = qScopeGuard([saved = g_firmwareFlowTimings] { g_firmwareFlowTimings = saved; });
    g_firmwareFlowTimings.linkWaitMs = 100;
    g_firmwareFlowTimings.deviceWaitMs = 80;
    m_service.addFile("fw/a.bin", QByteArray("WMCUABCDxyzWPAN1234pq"));
    for (int i = 0; i < devices; ++i)
        QVERIFY(addDevice(QStringLiteral("dsp%1").arg(i))->start());
    openWindow();
    // A worker that never ends (never started here) keeps the previous link in the way.
    std::unique_ptr<DataCommunication> stuck;
    if (busyWorker) {
        stuck.reset(new DataCommunication);
        in().dataComm() = stuck.get();
    }
    // The window lets go of it before it is deleted, also when a check below fails.
    const auto release = qScopeGuard([&] {
        if (busyWorker)
            in().dataComm() = nullptr;
    });

    in().firmwareUrl() = m_service.url("files/fw/a.bin");
    in().status() = -1;
    QElapsedTimer clock;
    clock.start();
    m_window->StartFirmwareUpdate();
    QVERIFY(in().waitStatus(status, 5000));
    QCOMPARE(loggedCount(QStringLiteral("~~~~~~~~mTimer~~~~~~~~~")), linkTries);
    QCOMPARE(loggedCount(QStringLiteral("~~~~~~~~~mServerTimer~~~~~~~~")), deviceTries);
    const int minMs = linkTries * g_firmwareFlowTimings.linkWaitMs + deviceTries * g_firmwareFlowTimings.deviceWaitMs;
    QVERIFY2(clock.elapsed() >= minMs, qPrintable(QString::number(clock.elapsed())));
    QTest::qWait(600); // no further try follows
    QCOMPARE(loggedCount(QStringLiteral("~~~~~~~~mTimer~~~~~~~~~")), linkTries);
    QCOMPARE(loggedCount(QStringLiteral("~~~~~~~~~mServerTimer~~~~~~~~")), deviceTries);
    QCOMPARE(in().status(), status);
    QCOMPARE(g_linkWaitRetries, 0);
    QCOMPARE(g_deviceWaitRetries, 0);
    QVERIFY(!g_firmwareUpdating);
    QVERIFY(requestedPaths().filter("/files/").isEmpty());
}

// The only device is held by another program: it is found, but the transfer cannot begin.
void TestFirmwareUpdate::deviceNotOpening()
{
    m_service.addFile("fw/a.bin", QByteArray("WMCUABCDxyzWPAN1234pq"));
    SimDevice *device = addDevice(QStringLiteral("dsp0"));
    QVERIFY(device->start());
    openWindow();
    QVERIFY(device->hold());
    in().firmwareUrl() = m_service.url("files/fw/a.bin");
    m_window->StartFirmwareUpdate();
    QCOMPARE(in().status(), int(MainStatus::FirmwareUpdateFailed));
    QVERIFY(!g_firmwareUpdating && !g_commActive && !in().dataComm());
}

// From the prompt to the device identified again with its new version. The device is not
// there at the first try, so the transfer starts from a later one, with the accepted address.
void TestFirmwareUpdate::acceptedUpdateRunsToTheEnd()
{
    const QByteArray mcu = image(4 + 100, 1);
    const QByteArray pan = image(4 + 60, 2);
    const QByteArray file = QByteArray("WMCU") + mcu + QByteArray("WPAN") + pan;
    m_service.addFile("fw/new.bin", file);
    m_service.setFirmware(QJsonDocument(QJsonObject{
        {"firmwareUrl", m_service.url("files/fw/new.bin")}, {"version", kNewVersion}, {"isDebug", false}}));
    openWindow();
    QCOMPARE(in().status(), int(MainStatus::NoDevice));
    m_service.clearLog();

    g_selectedModelIndex = 0;
    g_deviceVersion = kVersion;
    g_machineList[0].firmwareUrl = m_service.url("files/fw/new.bin");
    g_machineList[0].firmwareVersion = kNewVersion;
    PromptAccepter accepter;
    m_window->SetMainStatus(MainStatus::FirmwareFound); // returns once the prompt is accepted
    QCOMPARE(accepter.prompts, 1);
    QVERIFY(g_machineList[0].firmwareUrl.isEmpty());
    QCOMPARE(g_deviceWaitRetries, 1);

    SimDevice *device = addDevice(QStringLiteral("dsp0"));
    device->addOption(QStringLiteral("--updated-version"), kNewVersion);
    QVERIFY(device->start());
    QVERIFY(in().waitStatus(MainStatus::FirmwareUpdating, 3000));
    QVERIFY(g_firmwareUpdating);

    QTRY_COMPARE_WITH_TIMEOUT(detail(), QString::fromUtf8("设备固件更新完成，请稍后"), 15000);
    QCOMPARE(child<QProgressBar>("QCheck_Bar")->maximum(), g_hexPacketTotal);
    QCOMPARE(child<QProgressBar>("QCheck_Bar")->value(), g_hexPacketTotal);
    QVERIFY(g_machineList[0].firmwareVersion.isEmpty());
    QVERIFY(g_firmwareUpdating);
    QTRY_VERIFY_WITH_TIMEOUT(!g_firmwareUpdating, 2000);
    QVERIFY(!in().startupBusy());
    QVERIFY(in().waitStatus(MainStatus::Detecting, 10000));
    QCOMPARE(child<QProgressBar>("QCheck_Bar")->maximum(), 0);
    // Identified again; the service offers nothing for the version it now runs.
    QVERIFY(in().waitStatus(MainStatus::DeviceReady, 8000));
    QCOMPARE(g_deviceVersion, kNewVersion);

    const QList<QJsonObject> log = device->log();
    QVERIFY(FirmwareImages::isImageWithFiller(FirmwareImages::received(log, 0x37, 0x38), mcu));
    QVERIFY(FirmwareImages::isImageWithFiller(FirmwareImages::received(log, 0x31, 0x32), pan));
    const QList<QJsonObject> restarts = SimDevice::select(log, QStringLiteral("event"), QStringLiteral("restart"));
    QCOMPARE(restarts.size(), 2);
    QCOMPARE(requestedPaths().filter(QStringLiteral("/files/fw/new.bin")).size(), 1);
}

void TestFirmwareUpdate::transferBreaksOff_data()
{
    QTest::addColumn<QString>("option");
    QTest::addColumn<QString>("value");
    // 0x39 is the closing command of the MCU part, so the rejection comes after all data has been
    // sent.
    QTest::newRow("end command rejected") << "--reject" << "0x39";
    // The five frames include the identification request and the start command 0x37, so the device
    // goes while the 0x38 data frames are being sent.
    QTest::newRow("device vanishes mid-transfer") << "--vanish-after" << "5";
    // Far longer than the 500 ms restart pause, so the device is still away when the program wants
    // to reopen it.
    QTest::newRow("device not back for the reopen") << "--restart-ms" << "2500";
}

// Each ends in the failure state with firmware mode left; detection works again afterwards.
void TestFirmwareUpdate::transferBreaksOff()
{
    QFETCH(QString, option);
    QFETCH(QString, value);
    m_service.addFile("fw/a.bin", QByteArray("WMCU") + image(4 + 300, 3));
    SimDevice *device = addDevice(QStringLiteral("dsp0"));
    device->addOption(option, value);
    QVERIFY(device->start());
    openWindow();
    m_service.clearLog();

    bool completed = false;
    QTimer watch;
    connect(&watch, &QTimer::timeout, this, [&] {
        completed |= detail() == QString::fromUtf8("设备固件更新完成，请稍后");
    });
    watch.start(1);
    in().firmwareUrl() = m_service.url("files/fw/a.bin");
    m_window->StartFirmwareUpdate();
    QCOMPARE(in().status(), int(MainStatus::FirmwareUpdating));
    QVERIFY(in().waitStatus(MainStatus::FirmwareUpdateFailed, 10000));
    QVERIFY(!completed);
    QVERIFY(!g_firmwareUpdating);
    QVERIFY(!g_commActive);
    QTRY_VERIFY_WITH_TIMEOUT(!in().dataComm(), 5000);
    QTest::qWait(300);
    QCOMPARE(in().status(), int(MainStatus::FirmwareUpdateFailed));

    // Detection again: a device still there through the retry button, else on its arrival.
    if (device->isRunning() && device->waitForSocket(5000)) {
        QMetaObject::invokeMethod(m_window.get(), "on_QBtn_RetryLink_clicked");
    } else {
        SimDevice *again = addDevice(QStringLiteral("dsp0"));
        QVERIFY(again->start());
    }
    QVERIFY(in().waitStatus(MainStatus::DeviceReady, 8000));
    QVERIFY(requestedPaths().contains(QStringLiteral("/api/v3/machine/pcFirmwareInfo")));
}

void TestFirmwareUpdate::a2bModelNotAsked()
{
    m_service.setFirmware(QJsonDocument(QJsonObject{{"firmwareUrl", m_service.url("files/fw/x.bin")},
                                                    {"version", "B7B7B7B7ZZZ"}}));
    QVERIFY(addDevice(QStringLiteral("a2b"), QStringLiteral("B7B7B7B7E5F"))->start());
    openWindow();
    QCOMPARE(in().status(), int(MainStatus::DeviceReady));
    QCOMPARE(int(g_selectedModelIndex), 1);
    QTest::qWait(300);
    for (const QJsonObject &r : m_service.requests())
        QVERIFY(r.value("path").toString() != QLatin1String("/api/v3/machine/pcFirmwareInfo"));
}

// The worker asks the window to reopen the restarted device and waits for its answer; the
// window is destroyed before it has run the request. The destruction must end, and soon.
void TestFirmwareUpdate::closingWhileTheWorkerWaitsForTheReopen()
{
    m_service.addFile("fw/a.bin", QByteArray("WMCU") + image(4 + 300, 3));
    QVERIFY(addDevice(QStringLiteral("dsp0"))->start());
    openWindow();
    in().firmwareUrl() = m_service.url("files/fw/a.bin");
    m_window->StartFirmwareUpdate();
    QTRY_VERIFY_WITH_TIMEOUT(g_hexCurrentCmd == int(HidCommand::UpdateStart), 10000);

    // This thread takes no events now: the worker's reopen request, sent once the restart pause
    // is over, stays unanswered.
    QThread::msleep(ulong(g_deviceTimings.restartPauseMs + 1500));
    QVERIFY(in().dataComm() && in().dataComm()->isRunning());
    QCOMPARE(int(g_hexCurrentCmd), int(HidCommand::UpdateStart));

    // A hang here ends the test run instead of blocking it.
    std::mutex lock;
    std::condition_variable changed;
    bool done = false;
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> held(lock);
        if (!changed.wait_for(held, std::chrono::seconds(20), [&] { return done; })) {
            std::fputs("FAIL: the window's destruction did not end while the worker waited for it\n", stderr);
            std::abort();
        }
    });
    QElapsedTimer clock;
    clock.start();
    m_window.reset();
    {
        std::lock_guard<std::mutex> held(lock);
        done = true;
    }
    changed.notify_all();
    watchdog.join();
    QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));
}

void TestFirmwareUpdate::oversizeDownloadStopsAtTheBound_data()
{
    const int bound = FirmwareFile::MaxFileSize;
    QTest::addColumn<int>("size");
    QTest::addColumn<QString>("query");
    QTest::addColumn<bool>("prepared");
    QTest::newRow("at the bound") << bound << "" << true;
    QTest::newRow("one byte past the bound") << bound + 1 << "" << false;
    // The service falls silent after what it sends here: only a download that stops at the
    // bound ends before its time limit.
    QTest::newRow("length past the bound, then silence") << bound + (1 << 20) << "?stallAfter=0&stallMs=60000"
                                                         << false;
    QTest::newRow("no length, data past the bound, then silence")
        << bound + (1 << 20) << QString("?noLength=1&stallMs=60000&stallAfter=%1").arg(bound + (256 << 10)) << false;
}

void TestFirmwareUpdate::oversizeDownloadStopsAtTheBound()
{
    QFETCH(int, size);
    QFETCH(QString, query);
    QFETCH(bool, prepared);
    m_service.addFile("fw/big.bin", QByteArray("WMCU") + image(size - 4, 5));
    // Far longer than a local download of the bound takes, even on a loaded machine.
    g_firmwareFlowTimings.downloadLimitMs = 40000;
    openWindow();

    in().status() = -1;
    in().firmwareUrl() = m_service.url("files/fw/big.bin" + query);
    QCOMPARE(m_window->PrepareFirmware(), prepared);
    QVERIFY2(!logged("Request timed out"), qPrintable(s_messages.join('\n')));
    if (prepared) {
        QCOMPARE(g_mcuImage.size(), size - 4);
        return;
    }
    QCOMPARE(in().status(), int(MainStatus::FirmwareFetchFailed));
    QVERIFY2(logged("firmware file larger than"), qPrintable(s_messages.join('\n')));
    QVERIFY(!g_firmwareUpdating && !in().dataComm());
}

void TestFirmwareUpdate::refusedFileSendsNothing_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::newRow("DSP tag after an MCU part") << QByteArray("WMCU") + image(100, 1) + QByteArray("WDSP")
                                                      + image(0x40000, 2);
    QTest::newRow("both DSP tags") << QByteArray("WDSP") + image(0x40000, 1) + QByteArray("DDSP") + image(0x40000, 2);
}

// Accepted at the prompt with the device there: the file is fetched, refused, and the device
// hears nothing of an update.
void TestFirmwareUpdate::refusedFileSendsNothing()
{
    QFETCH(QByteArray, file);
    m_service.addFile("fw/bad.bin", file);
    SimDevice *device = addDevice(QStringLiteral("dsp0"));
    QVERIFY(device->start());
    openWindow();
    QCOMPARE(in().status(), int(MainStatus::DeviceReady));
    m_service.clearLog();

    g_machineList[g_selectedModelIndex].firmwareUrl = m_service.url("files/fw/bad.bin");
    g_machineList[g_selectedModelIndex].firmwareVersion = kNewVersion;
    PromptAccepter accepter;
    m_window->SetMainStatus(MainStatus::FirmwareFound); // returns once the prompt is accepted
    QCOMPARE(accepter.prompts, 1);
    QCOMPARE(in().status(), int(MainStatus::FirmwareUpdateFailed));
    QCOMPARE(requestedPaths().filter(QStringLiteral("/files/fw/bad.bin")).size(), 1);
    QVERIFY(logged("firmware file refused"));
    QTest::qWait(300);
    QCOMPARE(in().status(), int(MainStatus::FirmwareUpdateFailed));
    QVERIFY(!g_firmwareUpdating && !g_commActive && !in().dataComm());

    const QList<QJsonObject> log = device->log();
    QVERIFY(!SimDevice::select(SimDevice::select(log, "dir", "in"), "command", int(HidCommand::SystemInfo)).isEmpty());
    for (const QJsonObject &e : log) {
        const int command = e.value("command").toInt();
        const bool firmware = e.value("type") == QLatin1String("connect")
            || (e.value("type") == QLatin1String("frame") && command >= int(HidCommand::PartHeader)
                && command <= int(HidCommand::DspData));
        QVERIFY2(!firmware && e.value("event") != QLatin1String("restart"),
                 QJsonDocument(e).toJson(QJsonDocument::Compact).constData());
    }
}

QTEST_MAIN(TestFirmwareUpdate)
#include "tst_firmwareupdate.moc"
