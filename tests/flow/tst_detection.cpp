// Device detection in a running main window, against simulated devices. The catalogue comes
// from the settings cache (the service address refuses connections), as after a failed request.
#include "AppSettings.h"
#include "DataCommunication.h"
#include "DeviceState.h"
#include "DeviceTimings.h"
#include "LocalService.h"
#include "MainWindow.h"
#include "MainWindowTestAccess.h"
#include "ModelCatalogue.h"
#include "SharedHelpers.h"
#include "SimDevice.h"
#include "SimDeviceFolder.h"
#include "UiScale.h"
#include "myPushButton.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QSettings>
#include <QtTest>

#include <atomic>
#include <memory>

namespace {

const QString kModelVersion = QStringLiteral("A1B2C3D4E5F");
const QString kA2bVersion = QStringLiteral("B7B7B7B7");
const QString kUnknownVersion = QStringLiteral("ZZZZZZZZ");

QJsonArray catalogue()
{
    return QJsonArray{
        QJsonObject{{"macName", "K-100"}, {"mcuVersion", "X,A1B2C3D4"}, {"pcUrl", "https://127.0.0.1:9/k100.zip"}},
        QJsonObject{{"macName", "K-A2B"}, {"mcuVersion", "B7B7B7B7"}, {"isA2b", 1}},
    };
}

void seedCache(const QJsonArray &list)
{
    const QString text = QString::fromUtf8(QJsonDocument(list).toJson(QJsonDocument::Compact));
    QSettings cache(g_settingsOrganization, QStringLiteral("jsondata"));
    cache.clear();
    cache.setValue(QStringLiteral("md5sum"), md5Hex(text));
    cache.setValue(QStringLiteral("datalist"), compressToHex(text));
}

} // namespace

class TestDetection : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void arrivalDuringCatalogueLoad();
    void identifiesModel_data();
    void identifiesModel();
    void unmatchedDevices_data();
    void unmatchedDevices();
    void arrivalWhileHidden();
    void removalIgnoringCase();
    void removalLeavingOtherDevice();
    void otherHidDeviceWhileIdle();
    void heldDeviceSkipped();
    void closingDuringIdentification();
    void tileClickDuringIdentification();

private:
    SimDevice *addDevice(const QString &name, const QString &version);
    void openWindow();
    void waitIdle();
    MainWindowTestAccess in() const { return MainWindowTestAccess(m_window.get()); }

    SimDeviceFolder m_sim;
    std::unique_ptr<MainWindow> m_window;
};

void TestDetection::initTestCase()
{
    g_uiScale = 1.0f;
}

void TestDetection::init()
{
    // Identification fails within half a second instead of five.
    g_deviceTimings.readTimeoutMs = 500;
    g_deviceTimings.stepLimitS = 0.5;
    QVERIFY(m_sim.create(QStringLiteral("/tmp/kdet-XXXXXX")));
    qputenv("KELVO_SERVICE_URL", "https://127.0.0.1:9/");
    QSettings(g_settingsOrganization, QStringLiteral("USB")).clear();
    seedCache(catalogue());
    g_usbPath.clear();
    g_usbIndex = 0;
}

void TestDetection::cleanup()
{
    m_window.reset();
    m_sim.clear();
    g_machineList.clear();
}

SimDevice *TestDetection::addDevice(const QString &name, const QString &version)
{
    auto *device = m_sim.add(name);
    device->setVersion(version);
    return device;
}

void TestDetection::openWindow()
{
    m_window.reset(new MainWindow);
    m_window->show();
}

// After start-up: the catalogue is handled and no link is active.
void TestDetection::waitIdle()
{
    QTRY_VERIFY_WITH_TIMEOUT(!in().startupBusy(), 5000);
    QTRY_VERIFY_WITH_TIMEOUT(!g_commActive && !in().dataComm() && !in().deviceTimer()->isActive(), 8000);
}

void TestDetection::arrivalDuringCatalogueLoad()
{
    openWindow();
    QVERIFY(in().startupBusy());
    in().noDevice() = true;

    SimDevice *device = addDevice(QStringLiteral("dsp1"), kModelVersion);
    QVERIFY(device->start());
    // Only the flag changes while the catalogue is loading.
    QTRY_VERIFY_WITH_TIMEOUT(!in().noDevice(), 10000);
    QVERIFY(g_usbPath.isEmpty());
    QCOMPARE(in().status(), int(MainStatus::Detecting));
    QVERIFY(!g_commActive);

    // Detection runs once the catalogue has been handled.
    QTRY_COMPARE_WITH_TIMEOUT(in().status(), int(MainStatus::DeviceReady), 8000);
    QCOMPARE(g_machineList.size(), 2);
    QCOMPARE(int(g_selectedModelIndex), 0);
}

void TestDetection::identifiesModel_data()
{
    QTest::addColumn<QString>("version");
    QTest::addColumn<int>("row");
    QTest::addColumn<bool>("firmwareAsked");
    QTest::newRow("main model, firmware asked") << kModelVersion << 0 << true;
    QTest::newRow("A2B model, no firmware query") << kA2bVersion << 1 << false;
}

void TestDetection::identifiesModel()
{
    QFETCH(QString, version);
    QFETCH(int, row);
    QFETCH(bool, firmwareAsked);
    // A service that answers, and offers no firmware: the ready state says nothing of the query.
    LocalService service;
    service.setCatalogue(QJsonDocument(QJsonObject{{"macList", catalogue()}}));
    QVERIFY(service.start());
    service.exportEnvironment();
    SimDevice *device = addDevice(QStringLiteral("dsp1"), version);
    QVERIFY(device->start());
    openWindow();
    QTRY_COMPARE_WITH_TIMEOUT(in().status(), int(MainStatus::DeviceReady), 8000);
    QTest::qWait(300);
    int queries = 0;
    for (const QJsonObject &request : service.requests())
        queries += request.value(QLatin1String("path")).toString() == QLatin1String("/api/v3/machine/pcFirmwareInfo");
    QCOMPARE(queries, firmwareAsked ? 1 : 0);
    QCOMPARE(int(g_selectedModelIndex), row);
    QVERIFY(g_modelMatched);
    // Identified and released again: the tuning application opens the device itself.
    QTRY_VERIFY_WITH_TIMEOUT(!in().dataComm(), 10000);
    QVERIFY(!g_commActive);
    QVERIFY(!g_usbReadHandle.isOpen());
    QCOMPARE(SimDevice::select(device->log(), QStringLiteral("dir"), QStringLiteral("in")).isEmpty(), false);
}

void TestDetection::unmatchedDevices_data()
{
    QTest::addColumn<QStringList>("versions");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("row");
    QTest::newRow("one unmatched") << QStringList{kUnknownVersion} << int(MainStatus::NotSupported) << -1;
    QTest::newRow("both unmatched") << QStringList{kUnknownVersion, kUnknownVersion}
                                    << int(MainStatus::NotSupported) << -1;
    QTest::newRow("first unmatched, second known") << QStringList{kUnknownVersion, kModelVersion}
                                                   << int(MainStatus::DeviceReady) << 0;
}

void TestDetection::unmatchedDevices()
{
    QFETCH(QStringList, versions);
    QFETCH(int, status);
    QFETCH(int, row);
    QList<SimDevice *> devices;
    for (int i = 0; i < versions.size(); ++i) {
        SimDevice *device = addDevice(QStringLiteral("dsp%1").arg(i), versions.at(i));
        QVERIFY(device->start());
        devices.append(device);
    }
    openWindow();
    QTRY_COMPARE_WITH_TIMEOUT(in().status(), status, 10000);
    waitIdle();
    QCOMPARE(in().status(), status);
    QCOMPARE(g_usbIndex, status == int(MainStatus::NotSupported) ? 0 : versions.size() - 1);
    if (row >= 0)
        QCOMPARE(int(g_selectedModelIndex), row);
    // Every device was asked once for its system information.
    for (SimDevice *device : qAsConst(devices))
        QVERIFY2(!SimDevice::select(device->log(), QStringLiteral("dir"), QStringLiteral("in")).isEmpty(),
                 qPrintable(device->name()));
}

void TestDetection::arrivalWhileHidden()
{
    openWindow();
    waitIdle();
    QCOMPARE(in().status(), int(MainStatus::NoDevice));
    m_window->hide();

    SimDevice *device = addDevice(QStringLiteral("dsp1"), kModelVersion);
    QVERIFY(device->start());
    QTRY_COMPARE_WITH_TIMEOUT(g_usbPath, device->socketPath(), 10000);
    QTest::qWait(300);
    QCOMPARE(in().status(), int(MainStatus::NoDevice));
    QVERIFY(!in().dataComm());
    QVERIFY(!in().deviceTimer()->isActive());
}

void TestDetection::removalIgnoringCase()
{
    SimDevice *device = addDevice(QStringLiteral("dsp1"), kModelVersion);
    QVERIFY(device->start());
    openWindow();
    QTRY_COMPARE_WITH_TIMEOUT(in().status(), int(MainStatus::DeviceReady), 8000);
    waitIdle();
    const QString path = g_usbPath;
    QCOMPARE(path, device->socketPath());

    // Another path is not the device in use.
    m_window->HandleDeviceRemoval(path + QStringLiteral(".other"));
    QVERIFY(!in().deviceRemoved());

    QVERIFY(device->stop());
    m_window->HandleDeviceRemoval(path.toUpper());
    QVERIFY(in().deviceRemoved());
    QVERIFY(in().noDevice());
    QCOMPARE(in().status(), int(MainStatus::NoDevice));
}

void TestDetection::removalLeavingOtherDevice()
{
    SimDevice *first = addDevice(QStringLiteral("dsp1"), kModelVersion);
    SimDevice *second = addDevice(QStringLiteral("dsp2"), kA2bVersion);
    QVERIFY(first->start());
    QVERIFY(second->start());
    openWindow();
    QTRY_COMPARE_WITH_TIMEOUT(in().status(), int(MainStatus::DeviceReady), 8000);
    waitIdle();
    QCOMPARE(int(g_selectedModelIndex), 0);

    // The notification of the removal restarts detection with the device left.
    QVERIFY(first->stop());
    QTRY_VERIFY_WITH_TIMEOUT(in().deviceRemoved(), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(int(g_selectedModelIndex), 1, 8000);
    QTRY_COMPARE_WITH_TIMEOUT(in().status(), int(MainStatus::DeviceReady), 8000);
    QVERIFY(!in().noDevice());
}

void TestDetection::otherHidDeviceWhileIdle()
{
    openWindow();
    waitIdle();
    QCOMPARE(in().status(), int(MainStatus::NoDevice));

    // A matching device present but not yet detected, then a foreign HID device arrives.
    SimDevice *dsp = addDevice(QStringLiteral("dsp1"), kModelVersion);
    SimDevice *mouse = addDevice(QStringLiteral("mouse"), QString());
    mouse->setIds(0x046d, 0xc077, 0x0100);
    m_window->hide(); // the DSP's own arrival must not start detection
    QVERIFY(dsp->start());
    QTRY_COMPARE_WITH_TIMEOUT(g_usbPath, dsp->socketPath(), 10000);
    m_window->show();

    QVERIFY(mouse->start());
    QTRY_COMPARE_WITH_TIMEOUT(in().status(), int(MainStatus::DeviceReady), 8000);
    QVERIFY(SimDevice::select(mouse->log(), QStringLiteral("dir"), QStringLiteral("in")).isEmpty());

    // With no matching device left, the same arrival ends in NoDevice.
    waitIdle();
    QVERIFY(dsp->stop());
    QTRY_COMPARE_WITH_TIMEOUT(in().status(), int(MainStatus::NoDevice), 10000);
    QVERIFY(mouse->stop());
    QVERIFY(mouse->start());
    QTest::qWait(300);
    QCOMPARE(in().status(), int(MainStatus::NoDevice));
    QVERIFY(!in().dataComm());
}

void TestDetection::heldDeviceSkipped()
{
    SimDevice *held = addDevice(QStringLiteral("dsp1"), kModelVersion);
    SimDevice *free = addDevice(QStringLiteral("dsp2"), kA2bVersion);
    QVERIFY(held->start());
    QVERIFY(free->start());
    QVERIFY(held->hold());
    openWindow();
    QTRY_COMPARE_WITH_TIMEOUT(in().status(), int(MainStatus::DeviceReady), 8000);
    QCOMPARE(int(g_selectedModelIndex), 1);
    QCOMPARE(g_usbPath, free->socketPath());
}

// Closing the launcher while a device is being identified: the window stops its worker and
// waits for it, so no thread is left using the device handle as the program goes down.
void TestDetection::closingDuringIdentification()
{
    SimDevice *device = addDevice(QStringLiteral("dsp1"), kModelVersion);
    device->addOption(QStringLiteral("--no-answer"), QStringLiteral("0x04"));
    QVERIFY(device->start());
    g_deviceTimings.readTimeoutMs = 5000;
    g_deviceTimings.stepLimitS = 5.0;
    openWindow();
    QTRY_VERIFY_WITH_TIMEOUT(in().dataComm(), 8000);
    QPointer<DataCommunication> worker = in().dataComm();
    auto ended = std::make_shared<std::atomic<bool>>(false);
    connect(worker.data(), &QThread::finished, worker.data(), [ended] { *ended = true; }, Qt::DirectConnection);
    QTRY_VERIFY_WITH_TIMEOUT(!SimDevice::select(device->log(), QStringLiteral("dir"), QStringLiteral("in")).isEmpty(), 10000);

    QElapsedTimer clock;
    clock.start();
    m_window.reset();
    const qint64 took = clock.elapsed();
    const bool stopped = *ended;
    const bool deleted = worker.isNull();
    if (worker) {
        // Left running: end it here, or it outlives this test too.
        worker->StopThread();
        g_usbReadHandle.close();
        worker->wait();
        delete worker.data();
    }
    QVERIFY(stopped);
    QVERIFY(deleted);
    QVERIFY2(took < 2000, qPrintable(QString::number(took)));
    QVERIFY(!g_usbReadHandle.isOpen());
    QVERIFY(!g_commActive);
}

// The device answers, but before the window has seen the answer the user picks a tile: the
// late report changes neither the chosen model nor the screen.
void TestDetection::tileClickDuringIdentification()
{
    SimDevice *device = addDevice(QStringLiteral("dsp1"), kModelVersion);
    device->setFrameUs(400000); // the answer comes a frame later, while the worker is watched
    QVERIFY(device->start());
    openWindow();
    QTRY_VERIFY_WITH_TIMEOUT(in().dataComm(), 8000);
    QCOMPARE(in().tiles().size(), 2);
    // The GUI thread is held here while the worker matches the answer and posts its report.
    QElapsedTimer clock;
    clock.start();
    while (!g_modelMatched && clock.elapsed() < 10000)
        QThread::msleep(1);
    QVERIFY(g_modelMatched);
    QThread::msleep(50);

    in().tiles().at(1)->click();
    QCOMPARE(int(g_selectedModelIndex), 1);
    QTRY_VERIFY_WITH_TIMEOUT(!in().dataComm(), 10000);
    QTest::qWait(300);
    QCOMPARE(in().status(), int(MainStatus::ModelSelected));
    QCOMPARE(int(g_selectedModelIndex), 1);
    QVERIFY(!g_commActive);
    QVERIFY(!g_usbReadHandle.isOpen());
}

QTEST_MAIN(TestDetection)
#include "tst_detection.moc"
