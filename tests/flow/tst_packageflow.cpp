// The package flow is the user's until its program has started: a device plugged in, a "close"
// message and a model refresh made while the package downloads wait until the flow has ended,
// and the download ends in the started program. Real downloads from the local service (the
// stand-in as every model's program), simulated devices, the stand-in's message sender.
#include "AppGlobals.h"
#include "AppSettings.h"
#include "DeviceState.h"
#include "LocalService.h"
#include "MainWindow.h"
#include "MainWindowTestAccess.h"
#include "ModelCatalogue.h"
#include "NamedChild.h"
#include "ProcessTable.h"
#include "SharedHelpers.h"
#include "SimDevice.h"
#include "SimDeviceFolder.h"
#include "TestPaths.h"
#include "UiScale.h"
#include "UpgradeDialog.h"
#include "myPushButton.h"

#include <QAction>
#include <QApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

const QString kVersionA = QStringLiteral("A1B2C3D4E5F");
const QString kVersionB = QStringLiteral("C5C5C5C5E5F");
const QString kCataloguePath = QStringLiteral("/api/v4/machine/collectionInfo");

// Model names of this test process alone: every window that loads a catalogue ends that
// catalogue's programs among all processes of the user.
QString model(char which)
{
    return QStringLiteral("Pf%1-%2").arg(QCoreApplication::applicationPid()).arg(QLatin1Char(which));
}

QJsonObject entry(char which, const QString &mcuVersion)
{
    return QJsonObject{{"macName", model(which)}, {"mcuVersion", mcuVersion}, {"version", "V1.0"},
                       {"uuid", QStringLiteral("uuid-%1").arg(QLatin1Char(which))}, {"fileMd5", "${PACKAGE_MD5}"},
                       {"isDebug", false},
                       // Held back long enough for the desktop to act while it downloads.
                       {"pcUrl", QStringLiteral("${BASE}files/apps/%1.zip?delayMs=2500").arg(model(which))}};
}

} // namespace

class TestPackageFlow : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void deviceArrivesDuringTheDownload();
    void closeMessageDuringTheDownload();
    void refreshDuringTheSecondModelsDownload();
    void languageChangeStartsNothing_data();
    void languageChangeStartsNothing();

private:
    SimDevice *addDevice(const QString &name, const QString &version);
    void openWindow();
    // Opens the selected model and follows the flow until its program has been started: every
    // state shown meanwhile, and whether a tile could be clicked while the package downloaded.
    void openSelectedModel();
    // The five arguments the stand-in received, once it has started.
    QJsonArray startedWith();
    static QJsonArray expectedArguments(char which, const QString &mcuVersion);
    int sendMessage(const QString &text);
    int catalogueRequests() const;
    int packageRequests(char which) const;
    bool tilesEnabled() const;
    MainWindowTestAccess in() const { return MainWindowTestAccess(m_window.get()); }

    LocalService m_service;
    SimDeviceFolder m_sim;
    QTemporaryDir m_tmp{QStringLiteral("/tmp/kpf-XXXXXX")};
    std::unique_ptr<MainWindow> m_window;
    QString m_args;
    QTimer m_sampler;
    QList<int> m_states;
    bool m_tilesEnabledWhileDownloading = false;
};

void TestPackageFlow::initTestCase()
{
    g_uiScale = 1.0f;
    g_languageId = 2;
    QVERIFY(m_tmp.isValid());
    // Short: the message socket lives in the private folder below it.
    QVERIFY(QDir(m_tmp.path()).mkpath("run"));
    QFile::setPermissions(m_tmp.filePath("run"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_tmp.filePath("run")));
    m_service.setStandinPackages(true);
    m_service.setCatalogue(QJsonDocument(QJsonObject{{"macList", QJsonArray{entry('A', "A1B2C3D4"),
                                                                            entry('B', "C5C5C5C5")}}}));
    QVERIFY(m_service.start());
    m_service.exportEnvironment();
    // The stand-in ends soon after its start: the launcher is shown again by its next poll.
    qputenv("KELVO_STANDIN_SCRIPT", "wait:300;quit");
}

void TestPackageFlow::init()
{
    QVERIFY(m_sim.create(QStringLiteral("/tmp/kpf-XXXXXX")));
    for (const char *group : {"USB", "jsondata", "upgrade_app", "upgrade_fireware"})
        QSettings(g_settingsOrganization, QLatin1String(group)).clear();
    QDir(QStandardPaths::writableLocation(QStandardPaths::DownloadLocation) + "/KELVO_DSP_APP").removeRecursively();
    m_args = m_tmp.filePath(QString::fromLatin1(QTest::currentTestFunction()) + ".json");
    QFile::remove(m_args);
    qputenv("KELVO_STANDIN_LOG", QFile::encodeName(m_args));
    m_service.clearLog();
    g_usbPath.clear();
    g_deviceVersion.clear();
    m_states.clear();
    m_tilesEnabledWhileDownloading = false;
}

void TestPackageFlow::cleanup()
{
    if (m_window && g_languageId != 2)
        m_window->On_Open_Language_CN_Dlg();
    m_window.reset();
    m_sim.clear();
    m_sampler.stop();
    disconnect(&m_sampler, nullptr, this, nullptr);
    // A started stand-in ends by its script.
    QTRY_VERIFY_WITH_TIMEOUT(!platform::processListText().contains(model('A'))
                                 && !platform::processListText().contains(model('B')),
                             20000);
}

SimDevice *TestPackageFlow::addDevice(const QString &name, const QString &version)
{
    SimDevice *device = m_sim.add(name);
    device->setVersion(version);
    device->setPort(name + QStringLiteral("-port"));
    return device;
}

void TestPackageFlow::openWindow()
{
    m_window.reset(new MainWindow);
    m_window->show();
    QVERIFY(in().waitSettled());
    QCOMPARE(in().tiles().size(), 2);
}

bool TestPackageFlow::tilesEnabled() const
{
    for (myPushButton *tile : in().tiles())
        if (tile->isEnabled())
            return true;
    return false;
}

void TestPackageFlow::openSelectedModel()
{
    connect(&m_sampler, &QTimer::timeout, this, [this] {
        if (m_window->isHidden())
            return;
        const int status = in().status();
        if (m_states.isEmpty() || m_states.last() != status)
            m_states << status;
        m_tilesEnabledWhileDownloading |= status == int(MainStatus::Downloading) && tilesEnabled();
    });
    m_sampler.start(2);
    m_states << in().status();
    m_window->OpenModelApp();
    QCOMPARE(in().status(), int(MainStatus::Downloading));
}

QJsonArray TestPackageFlow::startedWith()
{
    QFile file(m_args);
    if (!QTest::qWaitFor([&] { return file.exists() && file.size() > 0; }, 20000))
        return QJsonArray();
    return file.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(file.readAll()).array() : QJsonArray();
}

QJsonArray TestPackageFlow::expectedArguments(char which, const QString &mcuVersion)
{
    return QJsonArray{g_windowTitle, "autolink", md5Hex(model(which) + mcuVersion.left(7)), "", ""};
}

// As the tuning application sends it; this thread's event loop keeps running meanwhile.
int TestPackageFlow::sendMessage(const QString &text)
{
    QProcess sender;
    sender.start(QStringLiteral(KELVO_STANDIN_EXE), {"--send", text, "--title", g_windowTitle});
    if (!sender.waitForStarted(5000))
        return -1;
    if (!QTest::qWaitFor([&] { return sender.state() == QProcess::NotRunning; }, 20000))
        return -2;
    return sender.exitCode();
}

int TestPackageFlow::catalogueRequests() const
{
    int n = 0;
    for (const QJsonObject &r : m_service.requests())
        n += r.value("path").toString().startsWith(kCataloguePath);
    return n;
}

int TestPackageFlow::packageRequests(char which) const
{
    int n = 0;
    for (const QJsonObject &r : m_service.requests())
        n += r.value("path").toString().startsWith(QStringLiteral("/files/apps/%1.zip").arg(model(which)));
    return n;
}

// A device of the other model plugged in while the package downloads changes nothing of the
// flow; it is identified once the started program has ended and the launcher is back.
void TestPackageFlow::deviceArrivesDuringTheDownload()
{
    QVERIFY(addDevice(QStringLiteral("dsp0"), kVersionA)->start());
    openWindow();
    QTRY_COMPARE_WITH_TIMEOUT(in().status(), int(MainStatus::DeviceReady), 10000);
    QCOMPARE(int(g_selectedModelIndex), 0);

    openSelectedModel();
    QVERIFY(addDevice(QStringLiteral("dsp1"), kVersionB)->start());
    QTest::qWait(500); // the arrival has reached the window
    QCOMPARE(in().status(), int(MainStatus::Downloading));
    QCOMPARE(int(g_selectedModelIndex), 0);

    QCOMPARE(startedWith(), expectedArguments('A', "A1B2C3D4"));
    QCOMPARE(m_states, QList<int>({MainStatus::DeviceReady, MainStatus::Downloading, MainStatus::Unpacking,
                                   MainStatus::AppStarting}));
    QVERIFY(!m_tilesEnabledWhileDownloading);

    QTRY_VERIFY_WITH_TIMEOUT(m_window->isVisible(), 20000);
    QTRY_VERIFY_WITH_TIMEOUT(in().status() == int(MainStatus::DeviceReady) && g_deviceVersion == kVersionB, 15000);
    QCOMPARE(int(g_selectedModelIndex), 1);
}

// A "close" message while the package downloads is answered at once; the tiles and the status
// stay the flow's (a click on a tile does nothing), and the download ends in its program.
void TestPackageFlow::closeMessageDuringTheDownload()
{
    openWindow();
    QCOMPARE(in().status(), int(MainStatus::NoDevice));
    QTest::mouseClick(in().tiles().at(0), Qt::LeftButton);
    QCOMPARE(in().status(), int(MainStatus::ModelSelected));

    openSelectedModel();
    QCOMPARE(sendMessage(QStringLiteral("close")), 0);
    QCOMPARE(in().status(), int(MainStatus::Downloading));
    QVERIFY(!tilesEnabled());
    QTest::mouseClick(in().tiles().at(1), Qt::LeftButton);
    QCOMPARE(int(g_selectedModelIndex), 0);

    QCOMPARE(startedWith(), expectedArguments('A', "A1B2C3D4"));
    QCOMPARE(m_states, QList<int>({MainStatus::ModelSelected, MainStatus::Downloading, MainStatus::Unpacking,
                                   MainStatus::AppStarting}));
    QVERIFY(!m_tilesEnabledWhileDownloading);
    // Back once the program has ended, the tiles free again.
    QTRY_VERIFY_WITH_TIMEOUT(m_window->isVisible(), 20000);
    QTRY_VERIFY_WITH_TIMEOUT(tilesEnabled(), 5000);
}

// "刷新机型" while the second model's package downloads, no device plugged in: the download
// ends in that model's program, and the refresh runs once the launcher is back.
void TestPackageFlow::refreshDuringTheSecondModelsDownload()
{
    openWindow();
    QCOMPARE(in().status(), int(MainStatus::NoDevice));
    QTest::mouseClick(in().tiles().at(1), Qt::LeftButton);
    QCOMPARE(int(g_selectedModelIndex), 1);
    const int catalogues = catalogueRequests();

    openSelectedModel();
    namedChild<QAction>(m_window.get(), "actionRefresh")->trigger();
    QCOMPARE(in().status(), int(MainStatus::Downloading));
    QCOMPARE(in().tiles().size(), 2);
    QCOMPARE(int(g_selectedModelIndex), 1);

    QCOMPARE(startedWith(), expectedArguments('B', "C5C5C5C5"));
    QCOMPARE(m_states, QList<int>({MainStatus::ModelSelected, MainStatus::Downloading, MainStatus::Unpacking,
                                   MainStatus::AppStarting}));
    QCOMPARE(catalogueRequests(), catalogues);

    QTRY_VERIFY_WITH_TIMEOUT(m_window->isVisible(), 20000);
    QTRY_COMPARE_WITH_TIMEOUT(catalogueRequests(), catalogues + 1, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(in().tiles().size(), 2, 10000);
    QCOMPARE(int(g_selectedModelIndex), 0);
    QTRY_COMPARE_WITH_TIMEOUT(in().status(), int(MainStatus::NoDevice), 10000);
}

void TestPackageFlow::languageChangeStartsNothing_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("flow"); // reached through the package flow, else shown directly
    QTest::newRow("package tampered, in the wait for its re-download") << int(MainStatus::PackageZipTampered) << true;
    QTest::newRow("program tampered, in the wait for its re-download") << int(MainStatus::PackageTampered) << false;
    QTest::newRow("firmware prompt accepted, the update waiting for its device")
        << int(MainStatus::FirmwareFound) << false;
    QTest::newRow("program update prompt open") << int(MainStatus::AppUpdateFound) << false;
}

// The states whose entry starts something (a re-download, a prompt), each with a change of
// language while it shows: the texts change, and nothing is started a second time.
void TestPackageFlow::languageChangeStartsNothing()
{
    QFETCH(int, status);
    QFETCH(bool, flow);
    openWindow();
    QCOMPARE(in().status(), int(MainStatus::NoDevice));
    QTest::mouseClick(in().tiles().at(0), Qt::LeftButton);
    MachineInfo &row = g_machineList[0];
    row.pcUrl = m_service.url(QStringLiteral("files/apps/%1.zip").arg(model('A')));
    if (status == int(MainStatus::PackageZipTampered))
        row.entry.insert("fileMd5", QString(32, QLatin1Char('0')));
    row.firmwareUrl = m_service.url("files/fw/none.bin");
    row.firmwareVersion = QStringLiteral("A1B2C3D4E6A");
    QLabel *title = namedChild<QLabel>(m_window->centralWidget(), "label_check_nodevice");
    QLabel *detail = namedChild<QLabel>(m_window->centralWidget(), "label_nodevice_ties");
    QString before;
    auto changeLanguage = [&] {
        before = title->text() + detail->text();
        m_window->On_Open_Language_EN_Dlg();
    };

    // Prompts: each counted; the firmware prompt is accepted, the program prompt sees the
    // change while it is open and is declined.
    int prompts = 0;
    QList<QPointer<UpgradeDialog>> seen;
    QTimer answer;
    connect(&answer, &QTimer::timeout, this, [&] {
        for (QWidget *w : QApplication::topLevelWidgets()) {
            auto *prompt = qobject_cast<UpgradeDialog *>(w);
            if (!prompt || !prompt->isVisible() || seen.contains(prompt))
                continue;
            seen << prompt;
            ++prompts;
            if (status == int(MainStatus::FirmwareFound)) {
                QTest::mouseClick(prompt->findChild<myPushButton *>("QBtn_upgrade_sure"), Qt::LeftButton);
                QTest::mouseClick(prompt->findChild<myPushButton *>("QBtn_upgrade"), Qt::LeftButton);
            } else {
                changeLanguage();
                QTimer::singleShot(200, prompt, [prompt] {
                    QTest::mouseClick(prompt->findChild<myPushButton *>("QBtn_Cancel"), Qt::LeftButton);
                });
            }
        }
    });
    answer.start(10);

    if (flow) {
        m_window->OpenModelApp();
        QVERIFY(QTest::qWaitFor([&] { return in().status() == status; }, 15000));
    } else {
        m_window->SetMainStatus(status); // a prompt returns once it is answered
    }
    QCOMPARE(in().tamperRetries(), 0);
    if (status != int(MainStatus::AppUpdateFound))
        changeLanguage();
    QCOMPARE(g_languageId, 1);
    QVERIFY2(title->text() + detail->text() != before, qPrintable(before));

    if (status == int(MainStatus::FirmwareFound)) {
        QTRY_COMPARE_WITH_TIMEOUT(in().status(), int(MainStatus::FirmwareUpdateFailed), 10000);
        QCOMPARE(prompts, 1);
    } else if (status == int(MainStatus::AppUpdateFound)) {
        QCOMPARE(prompts, 1);
        QCOMPARE(in().status(), int(MainStatus::DeviceReady));
        QTest::qWait(500);
        QCOMPARE(prompts, 1);
    } else {
        // One re-download, one retry spent.
        QTRY_COMPARE_WITH_TIMEOUT(in().tamperRetries(), 1, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(packageRequests('A'), flow ? 2 : 1, 10000);
        QTest::qWait(1000);
        QCOMPARE(in().tamperRetries(), 1);
        QCOMPARE(packageRequests('A'), flow ? 2 : 1);
        QVERIFY(in().status() != int(MainStatus::DownloadFailed));
    }
}

QTEST_MAIN(TestPackageFlow)
#include "tst_packageflow.moc"
