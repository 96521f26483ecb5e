// Launch, supervision and messages of the tuning application in a running main window: the
// stand-in tuning application is started for real, records what it received and sends its
// messages over the launcher's socket.
#include "AppGlobals.h"
#include "AppMessageServer.h"
#include "AppSettings.h"
#include "DeviceState.h"
#include "FirmwareState.h"
#include "MainWindow.h"
#include "MainWindowTestAccess.h"
#include "ModelCatalogue.h"
#include "SharedHelpers.h"
#include "TestPaths.h"
#include "UiScale.h"
#include "UpgradeDialog.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

// Model and program names of this test process alone: tests (this one too, in other build
// folders) run side by side as one user, every main window that loads a catalogue ends that
// catalogue's running programs, and the running-program search matches parts of names.
QString tagged(const char *text)
{
    // Replaces each "Lt" with "Lt" plus the process id: under id 4711, "upgrade__Lt Amp/4" becomes
    // "upgrade__Lt4711 Amp/4". Text without "Lt" comes back unchanged.
    return QString::fromUtf8(text).replace(QStringLiteral("Lt"),
                                           QStringLiteral("Lt%1").arg(QCoreApplication::applicationPid()));
}

// The order counts, since the tests select by index: 0 is the model that gets launched, 1 has a
// slash that its program file name leaves out, 2 has the "__" that also stands between command and
// model name in a message.
QJsonArray catalogue()
{
    return QJsonArray{
        QJsonObject{{"macName", tagged("Lt-100")}, {"mcuVersion", "A1B2C3D4E5F6"}, {"pcUrl", "https://127.0.0.1:9/k100.zip"}},
        QJsonObject{{"macName", tagged("Lt Amp/4")}, {"mcuVersion", "B7B7B7"}},
        QJsonObject{{"macName", tagged("Lt__100")}, {"mcuVersion", "C1C1C1C1"}},
    };
}

// Stores the list as compressed hex next to the md5 of the same compact JSON text; both must come
// from one string, or the checksum would not belong to the data. Clearing first drops what an
// earlier run left in these settings.
void seedCache(const QJsonArray &list)
{
    const QString text = QString::fromUtf8(QJsonDocument(list).toJson(QJsonDocument::Compact));
    QSettings cache(g_settingsOrganization, QStringLiteral("jsondata"));
    cache.clear();
    cache.setValue(QStringLiteral("md5sum"), md5Hex(text));
    cache.setValue(QStringLiteral("datalist"), compressToHex(text));
}

// A file that cannot be opened and text that is no JSON array both give an empty array, so the
// caller's comparison fails instead of the read.
QJsonArray readRecord(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(f.readAll()).array() : QJsonArray();
}

// Empty strings stay as elements, so a comparison also notices an empty argument lost on the way:
// {"", "", ""} must come back as three entries.
QJsonArray toJson(const QStringList &list)
{
    QJsonArray a;
    for (const QString &s : list)
        a.append(s);
    return a;
}

} // namespace

// All rows share one main window and the global machine list. init() puts both back to a known
// state before each row, and cleanup() ends the flow, dialog and processes a row left behind, even
// when the row stopped early at a failed check.
class TestAppLaunch : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void quotingThroughARealStart_data();
    void quotingThroughARealStart();
    void launchWithFiveArguments_data();
    void launchWithFiveArguments();
    void shownAgainWhenTheAppEnds();
    void launchRefused_data();
    void launchRefused();
    void messages_data();
    void messages();
    void pendingRestartAskedAfterwards_data();
    void pendingRestartAskedAfterwards();
    void killRunningApps();

private:
    // Returns the full path of the copy, or an empty string when copying failed.
    QString installProgram(const QString &modelFileName);
    QProcess *startProgram(const QString &path, const QStringList &args = {});
    int sendMessage(const QString &text);
    // Built anew on each call; its accessors hand out references into the window, so
    // in().noDevice() = false changes the window itself.
    MainWindowTestAccess in() const { return MainWindowTestAccess(m_window.get()); }

    // Declared before the window so that the folder, which holds the window's socket, is destroyed
    // after it.
    std::unique_ptr<QTemporaryDir> m_tmp;
    std::unique_ptr<MainWindow> m_window;
    QString m_dataDir;
    QString m_record;
    // Owned here, including those that failed to start; cleanup() kills and deletes them.
    QList<QProcess *> m_processes;
    // The list as the window loaded it. Rows alter firmwareUrl, firmwareVersion or appMd5 in
    // g_machineList, and init() copies this back.
    QList<MachineInfo> m_catalogue;
};

void TestAppLaunch::initTestCase()
{
    g_uiScale = 1.0f;
    // Short: the message socket lives in the private folder below it.
    m_tmp.reset(new QTemporaryDir(QStringLiteral("/tmp/kal-XXXXXX")));
    QVERIFY(m_tmp->isValid());
    QVERIFY(QDir(m_tmp->path()).mkpath("run") && QDir(m_tmp->path()).mkpath("sim"));
    // The XDG rules ask for a runtime folder that its owner alone can access (mode 0700).
    QFile::setPermissions(m_tmp->filePath("run"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // A folder with a blank, as a user folder may have.
    m_dataDir = m_tmp->filePath("data dir");
    QVERIFY(QDir().mkpath(m_dataDir));
    m_record = m_tmp->filePath("args.json");
    // The environment has to be set before the window is built, and the programs started later
    // inherit it as well.
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_tmp->filePath("run")));
    qputenv("KELVO_HID_SIM_DIR", QFile::encodeName(m_tmp->filePath("sim")));
    qputenv("KELVO_SERVICE_URL", "https://127.0.0.1:9/");
    qputenv("KELVO_STANDIN_LOG", QFile::encodeName(m_record));
    qunsetenv("KELVO_STANDIN_SCRIPT");
    // Must come before the window is built, which loads its catalogue from this cache during
    // startup.
    seedCache(catalogue());
    g_firmwareUpdating = false;

    // One window for all: the rows reset what they change.
    m_window.reset(new MainWindow);
    m_window->show();
    QTRY_VERIFY_WITH_TIMEOUT(!in().startupBusy(), 5000);
    // Three is the number of entries in catalogue(), so this shows that the seeded list was taken.
    QCOMPARE(g_machineList.size(), 3);
    m_catalogue = g_machineList;
    QVERIFY(in().appMessageServer()->isListening());
}

void TestAppLaunch::init()
{
    // A row that ended in Detecting leaves the device timer armed. Waiting for it here keeps that
    // detection from changing the status in the middle of the next row.
    QTRY_VERIFY_WITH_TIMEOUT(!g_commActive && !in().deviceTimer()->isActive(), 8000);
    m_window->show();
    // A poll left over from a failed row could otherwise show the window and set its status during
    // this one.
    in().hideShowTimer()->stop();
    in().skippedUpgrades().clear();
    in().runningApp().clear();
    in().noDevice() = false;
    in().deviceRemoved() = false;
    g_machineList = m_catalogue;
    g_selectedModelIndex = 0;
    in().appName() = tagged("Lt-100");
    // A record from the row before would pass for a start in this one, and would make
    // launchRefused() fail.
    QFile::remove(m_record);
    qunsetenv("KELVO_STANDIN_SCRIPT");
}

void TestAppLaunch::cleanup()
{
    // Ends the flow begun for the firmware update rows if the row returned before doing so itself;
    // otherwise later messages would be held back.
    in().endFlow();
    // A reference to the window's own pointer, so that setting it to null below leaves the window
    // without a dangling dialog.
    UpgradeDialog *&dialog = in().upgradeDialog();
    delete dialog;
    dialog = nullptr;
    for (QProcess *p : qAsConst(m_processes)) {
        p->kill();
        p->waitForFinished(3000);
    }
    qDeleteAll(m_processes);
    // qDeleteAll leaves the pointers in the list, and the next cleanup would use them again.
    m_processes.clear();
    // A stand-in the launcher started ends by its script; wait for that.
    QTRY_VERIFY2_WITH_TIMEOUT(m_window->FindRunningApp(QString()).isEmpty(),
                              qPrintable(m_window->FindRunningApp(QString())), 30000);
}

void TestAppLaunch::cleanupTestCase()
{
    // The window goes first, while its socket folder and the machine list still exist.
    m_window.reset();
    m_tmp.reset();
    g_machineList.clear();
}

// The stand-in as a model's program in the data folder.
QString TestAppLaunch::installProgram(const QString &modelFileName)
{
    const QString path = m_dataDir + QLatin1Char('/') + modelFileName + QStringLiteral(".exe");
    // QFile::copy does not overwrite, so a copy from an earlier row would make it fail.
    QFile::remove(path);
    return QFile::copy(QStringLiteral(KELVO_STANDIN_EXE), path) ? path : QString();
}

QProcess *TestAppLaunch::startProgram(const QString &path, const QStringList &args)
{
    auto *p = new QProcess;
    // Listed before the start, so that cleanup() also frees a process that never ran.
    m_processes << p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // A log of its own, such as "Lt4711 Amp4.exe.json": writing to m_record would look like a
    // start by the launcher.
    env.insert("KELVO_STANDIN_LOG", m_tmp->filePath(QFileInfo(path).fileName() + ".json"));
    // It runs until ended.
    env.remove("KELVO_STANDIN_SCRIPT");
    p->setProcessEnvironment(env);
    p->start(path, args);
    // Null when it did not start within 5 seconds; the tests check the pointer for that. The
    // object stays owned by m_processes.
    return p->waitForStarted(5000) ? p : nullptr;
}

// Sends one message as the tuning application does (the stand-in's send mode), keeping this
// thread's event loop running for the launcher to answer. The sender's exit code.
int TestAppLaunch::sendMessage(const QString &text)
{
    QProcess p;
    p.start(QStringLiteral(KELVO_STANDIN_EXE), {"--send", text, "--title", g_windowTitle});
    // Negative results are kept apart from the sender's own code: -1 means it never started, -2
    // that it was still running after 20 seconds.
    if (!p.waitForStarted(5000))
        return -1;
    QElapsedTimer clock;
    clock.start();
    // waitForFinished() would block this thread, in which the window has to receive and answer the
    // message, and the sender would wait in vain.
    while (p.state() != QProcess::NotRunning && clock.elapsed() < 20000)
        QTest::qWait(10);
    return p.state() == QProcess::NotRunning ? p.exitCode() : -2;
}

void TestAppLaunch::quotingThroughARealStart_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::newRow("empty") << QStringList{"", "", ""};
    QTest::newRow("blanks") << QStringList{"a b", " ", " lead", "trail "};
    QTest::newRow("tabs") << QStringList{"a\tb", "\t"};
    QTest::newRow("quotes") << QStringList{"\"", "say \"hi\"", "\"\""};
    QTest::newRow("backslashes before quotes") << QStringList{"a\\\"b", "a\\\\\"b", "c:\\dir with blank\\", "x\\"};
    // The shape LaunchApp passes on, with an empty last argument that must not vanish. A1B2C3D is
    // the first 7 characters of the mcuVersion A1B2C3D4E5F6.
    QTest::newRow("launch arguments") << QStringList{g_windowTitle, "autolink", md5Hex(tagged("Lt-100A1B2C3D")), "2.1", ""};
}

void TestAppLaunch::quotingThroughARealStart()
{
    QFETCH(QStringList, args);
    // The program path itself holds a blank.
    const QString program = installProgram(tagged("Lt-100"));
    QVERIFY(!program.isEmpty());
    qputenv("KELVO_STANDIN_SCRIPT", "quit");
    // The process is detached, so there is no object to ask about it; the record file below is the
    // only evidence of what arrived.
    QVERIFY(m_window->StartDetachedProcess(program, args));
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(m_record), 20000);
    QCOMPARE(readRecord(m_record), toJson(args));

    // A program that cannot be started must be reported by the return value, not just by a missing
    // record.
    QVERIFY(!m_window->StartDetachedProcess(m_dataDir + QStringLiteral("/missing.exe"), args));
}

void TestAppLaunch::launchWithFiveArguments_data()
{
    // The skipped version is expected as the fourth argument. The firmware version is expected as
    // the fifth, but only while a firmware address is set.
    QTest::addColumn<QString>("skipped");
    QTest::addColumn<QString>("firmwareUrl");
    QTest::addColumn<QString>("fourth");
    QTest::addColumn<QString>("fifth");
    QTest::newRow("skipped version, no firmware") << "2.1" << "" << "2.1" << "";
    QTest::newRow("firmware pending") << "" << "https://127.0.0.1:9/fw.bin" << "" << "V3.2";
    QTest::newRow("neither") << "" << "" << "" << "";
}

void TestAppLaunch::launchWithFiveArguments()
{
    QFETCH(QString, skipped);
    QFETCH(QString, firmwareUrl);
    QFETCH(QString, fourth);
    QFETCH(QString, fifth);
    if (!skipped.isEmpty())
        in().skippedUpgrades().append({tagged("Lt-100"), skipped});
    g_machineList[0].firmwareUrl = firmwareUrl;
    // Set in every row, also without a firmware address. That shows the address decides: with an
    // empty firmwareUrl the fifth argument stays empty although V3.2 is known.
    g_machineList[0].firmwareVersion = QStringLiteral("V3.2");
    // Set beforehand so that the check after the launch proves LaunchApp clears it.
    in().deviceRemoved() = true;
    const QString program = installProgram(tagged("Lt-100"));
    QVERIFY(!program.isEmpty());
    // It tells the launcher it ends, with its token, and ends.
    qputenv("KELVO_STANDIN_SCRIPT", "wait:300;send:close;quit");

    m_window->LaunchApp(program);
    QVERIFY(m_window->isHidden());
    QVERIFY(in().hideShowTimer()->isActive());
    QCOMPARE(in().hideShowTimer()->interval(), 2000);
    QVERIFY(!in().deviceRemoved());
    // The token: md5Hex of the model name and the first 7 characters of its mcuVersion.
    QCOMPARE(in().appToken(), md5Hex(tagged("Lt-100A1B2C3D")));

    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(m_record), 20000);
    QCOMPARE(readRecord(m_record),
             toJson({g_windowTitle, "autolink", md5Hex(tagged("Lt-100A1B2C3D")), fourth, fifth}));

    // The close message with the right token brings the window back; the checks after it expect
    // the poll to be stopped too.
    QTRY_VERIFY_WITH_TIMEOUT(m_window->isVisible(), 20000);
    QCOMPARE(in().status(), int(MainStatus::AppClosed));
    QVERIFY(!in().hideShowTimer()->isActive());
}

void TestAppLaunch::shownAgainWhenTheAppEnds()
{
    const QString program = installProgram(tagged("Lt-100"));
    // No close message here, so the launcher can learn of the end only through its poll.
    qputenv("KELVO_STANDIN_SCRIPT", "wait:500;quit");
    m_window->SetMainStatus(MainStatus::AppStarting);
    m_window->LaunchApp(program);
    QVERIFY(m_window->isHidden());
    // Still running at first: the poll keeps the launcher hidden.
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(m_record), 20000);
    // The program may have quit already, which is accepted as long as the window is still hidden
    // because the poll has not noticed yet.
    QVERIFY(!m_window->FindRunningApp(QString()).isEmpty() || m_window->isHidden());
    QTRY_VERIFY_WITH_TIMEOUT(m_window->isVisible(), 20000);
    QCOMPARE(in().status(), int(MainStatus::AppClosed));
    QVERIFY(!in().hideShowTimer()->isActive());
}

void TestAppLaunch::launchRefused_data()
{
    QTest::addColumn<QString>("case_");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("running");
    // The expected name is the catalogue's, with the slash, although the running file is called
    // "Lt Amp4".
    QTest::newRow("another catalogue application running") << "other running" << int(MainStatus::AppRunning)
                                                           << tagged("Lt Amp/4");
    QTest::newRow("a model's name inside another program's name") << "name inside" << int(MainStatus::AppRunning)
                                                                  << tagged("Lt Amp/4");
    QTest::newRow("program missing") << "missing" << int(MainStatus::AppStartFailed) << "";
    // The Windows program-name rule cannot carry a double quote.
    QTest::newRow("a double quote in the program path") << "quote" << int(MainStatus::AppStartFailed) << "";
    QTest::newRow("program changed since it was unpacked") << "tampered" << int(MainStatus::PackageTampered) << "";
    QTest::newRow("selection gone with the catalogue") << "deselected" << int(MainStatus::AppStartFailed) << "";
    QTest::newRow("another model selected meanwhile") << "reselected" << int(MainStatus::AppStartFailed) << "";
}

void TestAppLaunch::launchRefused()
{
    QFETCH(QString, case_);
    QFETCH(int, status);
    QFETCH(QString, running);
    QString program = installProgram(tagged("Lt-100"));
    // Should a launch wrongly go through, the program would write the record and end by itself, so
    // the row fails without leaving a process behind.
    qputenv("KELVO_STANDIN_SCRIPT", "quit");
    if (case_ == QLatin1String("other running")) {
        QVERIFY(startProgram(installProgram(tagged("Lt Amp4"))));
    } else if (case_ == QLatin1String("name inside")) {
        // This name goes on after "Lt Amp4" and has no .exe, yet the search counts it as the
        // model's program.
        const QString other = m_dataDir + tagged("/Lt Amp4 helper");
        QVERIFY(QFile::copy(QStringLiteral(KELVO_STANDIN_EXE), other));
        QVERIFY(startProgram(other));
    } else if (case_ == QLatin1String("missing")) {
        program = m_dataDir + tagged("/Lt-100 gone.exe");
    } else if (case_ == QLatin1String("quote")) {
        // The program really exists in this folder, so the refusal comes from the quote in its
        // path and not from a missing file.
        const QString folder = m_dataDir + QStringLiteral("/a\"b");
        QVERIFY(QDir().mkpath(folder));
        program = folder + QLatin1Char('/') + QFileInfo(program).fileName();
        QFile::remove(program);
        QVERIFY(QFile::copy(QStringLiteral(KELVO_STANDIN_EXE), program));
    } else if (case_ == QLatin1String("tampered")) {
        // Tampering is played from the catalogue's side: the file stays as installed and the
        // expected checksum changes.
        g_machineList[0].appMd5 = QString(32, QLatin1Char('0'));
    } else if (case_ == QLatin1String("deselected")) {
        // Outside the list, whose valid indexes are 0 to 2.
        g_selectedModelIndex = 7;
    } else if (case_ == QLatin1String("reselected")) {
        // A valid index, but of a model the program does not belong to.
        g_selectedModelIndex = 1;
    }
    // A process just started may not be found at once; launching too early would miss it.
    if (!running.isEmpty())
        QTRY_VERIFY_WITH_TIMEOUT(!m_window->FindRunningApp(QString()).isEmpty(), 5000);

    m_window->SetMainStatus(MainStatus::AppStarting);
    m_window->LaunchApp(program);
    // Checked without waiting: the refusal is decided before LaunchApp returns.
    QCOMPARE(in().status(), status);
    QCOMPARE(in().runningApp(), running);
    QVERIFY(m_window->isVisible());
    QVERIFY(!in().hideShowTimer()->isActive());
    // Nothing was started.
    QTest::qWait(500);
    QVERIFY(!QFile::exists(m_record));
    if (status == int(MainStatus::PackageTampered)) {
        // The package is fetched again (here from an address that refuses).
        QTRY_COMPARE_WITH_TIMEOUT(in().status(), int(MainStatus::DownloadFailed), 10000);
    }
}

namespace {
// Single bits, tested with & in messages(), so that a row could combine several.
enum Prep { None = 0, Removed = 1, NoDeviceLeft = 2, Updating = 4, Deselect = 8, SelectDoubleUnderscore = 16 };
}

void TestAppLaunch::messages_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("prep");
    QTest::addColumn<int>("now");     // status right after the message was handled
    QTest::addColumn<bool>("shownNow");
    QTest::addColumn<int>("later");   // status 500 ms later, -1: unchanged
    const int starting = MainStatus::AppStarting;
    // Must equal the token that messages() gives the window, or the "right token" rows would test
    // a wrong one.
    const QString token = QStringLiteral("feedc0de");
    QTest::newRow("close, right token") << token + "__VX__close" << int(None) << int(MainStatus::AppClosed) << true << -1;
    // A wrong token still shows the launcher, but as NoDevice instead of AppClosed.
    QTest::newRow("close, wrong token") << "beef__VX__close" << int(None) << int(MainStatus::NoDevice) << true << -1;
    QTest::newRow("close after a removal") << token + "__VX__close" << int(Removed) << int(MainStatus::NoDevice) << true << -1;
    QTest::newRow("close alone") << "close" << int(None) << int(MainStatus::NoDevice) << true << -1;
    QTest::newRow("close, no device left") << token + "__VX__close" << int(NoDeviceLeft) << int(MainStatus::NoDevice)
                                           << true << -1;
    QTest::newRow("upgrade, selected model") << tagged("upgrade__Lt-100") << int(None) << starting << true
                                             << int(MainStatus::AppUpdateFound);
    QTest::newRow("upgrade, another model") << tagged("upgrade__Lt Amp/4") << int(None) << int(MainStatus::AppUpdateFailed)
                                            << true << -1;
    // Cut at every "__", this text gives "upgrade", "Lt4711" and "100", not the model's full name.
    // The result is a failed update even with that very model selected.
    QTest::newRow("upgrade, model name with __") << tagged("upgrade__Lt__100") << int(SelectDoubleUnderscore)
                                                 << int(MainStatus::AppUpdateFailed) << true << -1;
    QTest::newRow("upgrade after leading parts") << tagged("a__VX__b__VX__upgrade__Lt-100") << int(None) << starting << true
                                                 << int(MainStatus::AppUpdateFound);
    // The selection matches when the message arrives and is dropped right afterwards, so the
    // delayed step has to check it again.
    QTest::newRow("upgrade, catalogue rebuilt meanwhile") << tagged("upgrade__Lt-100") << int(Deselect) << starting << true
                                                          << int(MainStatus::AppUpdateFailed);
    QTest::newRow("firmware, selected model") << tagged("firewareupgrade__Lt-100") << int(None) << starting << true
                                              << int(MainStatus::FirmwareFound);
    // Lt-200 is not in the catalogue at all, unlike the other model of the upgrade row.
    QTest::newRow("firmware, another model") << tagged("firewareupgrade__Lt-200") << int(None)
                                             << int(MainStatus::FirmwareUpdateFailed) << true << -1;
    QTest::newRow("not supported, no device left") << "not_support_model" << int(NoDeviceLeft)
                                                   << int(MainStatus::NotSupported) << true << -1;
    QTest::newRow("not supported, detect again") << "not_support_model" << int(None) << int(MainStatus::Detecting)
                                                 << true << -1;
    QTest::newRow("recheck after leading parts") << "x__VX__y__VX__new_model_recheck_sn" << int(None) << starting
                                                 << false << int(MainStatus::Detecting);
    QTest::newRow("unknown") << "hello__VX__world" << int(None) << starting << false << -1;
    QTest::newRow("empty") << "" << int(None) << starting << false << -1;
    // Held by the update's flow: "later" is once the flow has ended and the launcher is shown.
    QTest::newRow("close during a firmware update") << token + "__VX__close" << int(Updating) << starting << false
                                                    << int(MainStatus::AppClosed);
    QTest::newRow("recheck during a firmware update") << "new_model_recheck_sn" << int(Updating) << starting << false
                                                      << int(MainStatus::Detecting);
}

void TestAppLaunch::messages()
{
    QFETCH(QString, text);
    QFETCH(int, prep);
    QFETCH(int, now);
    QFETCH(bool, shownNow);
    QFETCH(int, later);

    // As while an application runs: hidden, polling, and a catalogue program running so that
    // the poll keeps the launcher hidden.
    QVERIFY(startProgram(installProgram(tagged("Lt Amp4"))));
    // Until the search finds the program, a tick of the poll could take the application for ended
    // and show the launcher.
    QTRY_VERIFY_WITH_TIMEOUT(!m_window->FindRunningApp(QString()).isEmpty(), 5000);
    // Prompts count as open, so that their states stay to be seen.
    in().upgradeDialog() = new UpgradeDialog;
    in().appToken() = QStringLiteral("feedc0de");
    in().deviceRemoved() = prep & Removed;
    in().noDevice() = prep & NoDeviceLeft;
    if (prep & SelectDoubleUnderscore)
        g_selectedModelIndex = 2;
    m_window->SetMainStatus(MainStatus::AppStarting);
    m_window->hide();
    in().hideShowTimer()->start(2000);
    // While this flow is open, the window holds incoming messages back.
    if (prep & Updating)
        in().beginFlow(MainWindow::Flow::Firmware);

    // Seen right after the window's handler returned, while the sender still waits.
    int statusNow = -1;
    bool shown = false;
    // Stays invalid until the lambda below starts it, which later proves that the message reached
    // the window.
    QElapsedTimer sinceHandled;
    // The connection ends with this row.
    QObject rowContext;
    // Qt calls slots in the order they were connected, and the window connected first, so this one
    // sees the state its handler left. The lambda refers to locals; rowContext is declared after
    // them and so cuts the connection before they go.
    connect(in().appMessageServer(), &platform::AppMessageServer::messageReceived, &rowContext, [&] {
        statusNow = in().status();
        shown = m_window->isVisible();
        sinceHandled.start();
        if (prep & Deselect)
            g_selectedModelIndex = -1;
    });
    QCOMPARE(sendMessage(text), 0);
    QVERIFY(sinceHandled.isValid());
    QCOMPARE(statusNow, now);
    QCOMPARE(shown, shownNow);
    // Showing the launcher for a message ends the poll.
    QCOMPARE(in().hideShowTimer()->isActive(), !shownNow);

    if (prep & Updating) {
        // Longer than the 500 ms delay of the other rows, so a message that was not held would
        // show by now.
        QTest::qWait(700);
        QCOMPARE(in().status(), now);
        QCOMPARE(m_window->isVisible(), shownNow);
        in().endFlow();
        // The end of the flow alone must not release the message; it also needs a visible
        // launcher.
        QTest::qWait(100);
        QCOMPARE(in().status(), now); // the launcher is still hidden
        m_window->show();
        QTRY_COMPARE_WITH_TIMEOUT(in().status(), later, 5000);
    } else if (later >= 0) {
        QTRY_COMPARE_WITH_TIMEOUT(in().status(), later, 5000);
        // The step is due after 500 ms. The 50 ms of slack allow for Qt's coarse timers, which may
        // fire a little early, and for the clock starting just after the handler.
        QVERIFY2(sinceHandled.elapsed() >= 450, qPrintable(QString::number(sinceHandled.elapsed())));
        QVERIFY(m_window->isVisible());
        QVERIFY(!in().hideShowTimer()->isActive());
    } else if (now == int(MainStatus::Detecting)) {
        // Detection runs again after its delay.
        QVERIFY(!g_commActive);
        // Only armed at this point; init() of the next row waits until it has run out.
        QVERIFY(in().deviceTimer()->isActive());
    } else {
        QTest::qWait(700);
        QCOMPARE(in().status(), now);
        QCOMPARE(m_window->isVisible(), shownNow);
    }
}

void TestAppLaunch::pendingRestartAskedAfterwards_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("hidden");
    QTest::addColumn<bool>("asked");
    QTest::newRow("unknown command, launcher shown") << "hello" << false << true;
    QTest::newRow("empty, launcher shown") << "" << false << true;
    // Starts hidden: the message itself shows the launcher, and the question becomes due with
    // that.
    QTest::newRow("close shows the launcher") << "close" << true << true;
    // Hidden, the question waits until the launcher is shown again.
    QTest::newRow("unknown command, launcher hidden") << "hello" << true << false;
}

void TestAppLaunch::pendingRestartAskedAfterwards()
{
    QFETCH(QString, text);
    QFETCH(bool, hidden);
    QFETCH(bool, asked);
    // No resolution change behind it: the question, once due, asks nothing.
    in().resolutionChanged() = false;
    in().restartPending() = true;
    // Stopped first, so that a running timer afterwards can only come from the message.
    in().msgTimer()->stop();
    if (hidden)
        m_window->hide();
    QCOMPARE(sendMessage(text), 0);
    QCOMPARE(in().msgTimer()->isActive(), asked);
    // Stopped before it fires, and the flag is cleared by hand, because init() resets neither.
    in().msgTimer()->stop();
    in().restartPending() = false;
}

void TestAppLaunch::killRunningApps()
{
    QProcess *a = startProgram(installProgram(tagged("Lt-100")));
    QProcess *b = startProgram(installProgram(tagged("Lt Amp4")));
    // Not in the catalogue, so it must outlive the kill.
    QProcess *other = startProgram(installProgram(tagged("Lt-300")));
    QVERIFY(a && b && other);
    // Asked with the file name, the search has to answer with the catalogue name, slash included.
    QTRY_VERIFY_WITH_TIMEOUT(m_window->FindRunningApp(tagged("Lt Amp4")) == tagged("Lt Amp/4"),
                             5000);

    m_window->KillRunningApps();
    // Waiting lets each QProcess notice the end; without it the exit status below would not be set
    // yet.
    QVERIFY(a->waitForFinished(5000));
    QVERIFY(b->waitForFinished(5000));
    // CrashExit means the program was ended from outside; a program that quits by itself reports
    // NormalExit.
    QCOMPARE(a->exitStatus(), QProcess::CrashExit);
    QCOMPARE(b->exitStatus(), QProcess::CrashExit);
    QCOMPARE(other->state(), QProcess::Running);
    // Empty although Lt-300 still runs: the search knows catalogue programs only.
    QVERIFY(m_window->FindRunningApp(QString()).isEmpty());
}

// Provides main() with an application object, which the window needs. The moc include after it is
// required because the Q_OBJECT class is declared in a source file.
QTEST_MAIN(TestAppLaunch)
#include "tst_applaunch.moc"
