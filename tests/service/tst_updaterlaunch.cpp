// The hand-over to the updater: the prompt accepted, the updater written to the private folder
// and started with its five arguments (read back from the running updater), the two boxes
// when that fails, and the main window stepping aside.
#include "CheckUpgrade.h"

#include "AppGlobals.h"
#include "AppSettings.h"
#include "LocalService.h"
#include "MainWindow.h"
#include "MainWindowTestAccess.h"
#include "OtherUser.h"
#include "PrivateFolder.h"
#include "SharedHelpers.h"
#include "UpgradeDialog.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QMessageBox>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Returned by value without a copy, which QSettings does not allow; C++17 builds the object
// straight in the caller. Changes made through one such temporary are visible at once to other
// QSettings objects on the same location in this process, so the tests and the code under test see
// each other's entries.
QSettings reminder()
{
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, g_settingsOrganization, "upgrade_app");
}

QString updaterPath()
{
    return platform::privateFolder() + QStringLiteral("/UpgradeSoftware.exe");
}

// An unreadable or missing file gives the same empty result as an empty one. readAll reads to the
// end, so it also works for files under /proc, which report a size of 0.
QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Processes of ours started from path.
QList<qint64> processesOf(const QString &path)
{
    QList<qint64> pids;
    for (const QString &entry : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        // Entries such as "self" are no process numbers and are skipped. The exe link names the
        // program really running, so a shell script started from path is not found here: its link
        // leads to the interpreter.
        bool number = false;
        const qint64 pid = entry.toLongLong(&number);
        if (number && QFile::symLinkTarget("/proc/" + entry + "/exe") == path)
            pids << pid;
    }
    return pids;
}

QStringList commandLine(qint64 pid)
{
    QStringList args;
    for (const QByteArray &arg : readFile(QStringLiteral("/proc/%1/cmdline").arg(pid)).split('\0'))
        args << QString::fromUtf8(arg);
    // The kernel ends every argument with a NUL, so "a\0b\0" splits into "a", "b" and an empty
    // rest, which is dropped. Only one item goes, so an empty last argument would survive.
    if (!args.isEmpty() && args.last().isEmpty())
        args.removeLast();
    return args;
}

// Accepts or rejects every update prompt that opens, and closes every information box,
// remembering what they said.
class DialogWatcher : public QObject
{
public:
    // Polls the top-level windows every 10 ms. The timer keeps firing inside the nested loop of a
    // modal dialog, which is how a test gets past a call that blocks until the user answers.
    // onPrompt runs while the prompt is still open, before it is accepted or rejected.
    explicit DialogWatcher(bool accept, std::function<void()> onPrompt = {})
        : m_accept(accept)
        , m_onPrompt(std::move(onPrompt))
    {
        connect(&m_timer, &QTimer::timeout, this, [this] {
            for (QWidget *w : QApplication::topLevelWidgets()) {
                if (!w->isVisible())
                    continue;
                if (auto *dialog = qobject_cast<UpgradeDialog *>(w)) {
                    // Accepting or rejecting hides the dialog, and hidden windows are skipped
                    // above, so one prompt is counted once and not again on the next tick.
                    ++prompts;
                    beta = dialog->findChild<QLabel *>("label_Debug")->isVisible();
                    if (m_onPrompt)
                        m_onPrompt();
                    if (m_accept)
                        dialog->findChild<QAbstractButton *>("QBtn_upgrade")->click();
                    else
                        dialog->reject();
                } else if (auto *box = qobject_cast<QMessageBox *>(w)) {
                    // Title and text are joined with "|", so a test can compare both in one
                    // string.
                    boxes << box->windowTitle() + "|" + box->text();
                    box->accept();
                }
            }
        });
        m_timer.start(10);
    }
    int prompts = 0;
    bool beta = false;
    QStringList boxes;

private:
    QTimer m_timer;
    bool m_accept;
    std::function<void()> m_onPrompt;
};

// Run by a copy of this test, as another user, from a folder that user cannot write: accepts the
// prompt once and prints what followed, one line each: the boxes, the closeapp count, whether
// the reminder stayed, whether the updater was written.
int handOverOnce()
{
    reminder().setValue("Kelvo", "V9.9.9");
    reminder().sync();
    CheckUpgrade client;
    client.m_appData = QJsonObject{{"version", "V9.9.9"}, {"url", "https://x/Kelvo"}};
    DialogWatcher watcher(true);
    int closeapps = 0;
    QObject::connect(&client, &CheckUpgrade::closeapp, &client, [&closeapps] { ++closeapps; });
    client.checkSoftwareUpgrade(true);
    QElapsedTimer timer;
    timer.start();
    while (closeapps == 0 && watcher.boxes.isEmpty() && timer.elapsed() < 10000)
        QTest::qWait(20);
    QTest::qWait(100);
    QTextStream out(stdout);
    out << watcher.boxes.join(';') << '\n'
        << closeapps << '\n'
        << (reminder().value("Kelvo").toString() == QLatin1String("V9.9.9") ? "kept" : "removed") << '\n'
        << (QFileInfo::exists(updaterPath()) ? "written" : "not written") << '\n';
    return 0;
}

} // namespace

class TestUpdaterLaunch : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void handOver_data();
    void handOver();
    void failureBoxes_data();
    void failureBoxes();
    void oldCopyThatCannotBeRemovedIsStarted_data();
    void oldCopyThatCannotBeRemovedIsStarted();
    void programFolderNotWritable();
    void ownProgramFolderReadOnly();
    void secondPromptRefused();
    void betaPromptedOnRequest();
    void closeAppHidesThenQuits();

private:
    // Accepts the prompt for m_appData and waits for the hand-over to end (closeapp or a box).
    void acceptPrompt(CheckUpgrade &client, DialogWatcher &watcher, int &closeapps);
    void stopUpdaters();

    LocalService m_service;
    QTemporaryDir m_tmp;
};

void TestUpdaterLaunch::initTestCase()
{
    // At the 50 KB per second asked for in handOver_data, 4 MiB would take some 82 seconds, so the
    // updater is still busy downloading when its command line is read.
    m_service.addFile("slow/Kelvo", QByteArray(4 * 1024 * 1024, 'x'));
    QVERIFY(m_service.start());
    m_service.exportEnvironment();
    qputenv("KELVO_HID_SIM_DIR", m_tmp.path().toUtf8());
}

void TestUpdaterLaunch::init()
{
    g_devMode = false;
    g_languageId = LanguageType::Chinese;
    g_latestAppVersion = QStringLiteral("V9.9.9");
    reminder().clear();
    m_service.clearLog();
}

// Runs even after a failed check, which leaves the test function early, so whatever a test may
// leave on disk is undone here. Running updaters are ended first, before their file is touched.
void TestUpdaterLaunch::cleanup()
{
    stopUpdaters();
    // Never leave an immutable file behind in the build folder.
    if (QFileInfo::exists(updaterPath()))
        QProcess::execute("chattr", {"-i", updaterPath()});
    // The two blockers of failureBoxes are cleared away: a plain file named kelvo, or a folder
    // standing at the updater's path. Either would spoil the tests that follow.
    const QString folder = QFile::decodeName(qgetenv("XDG_RUNTIME_DIR")) + QStringLiteral("/kelvo");
    if (QFileInfo(folder).isFile())
        QFile::remove(folder);
    QFileInfo copy(folder + QStringLiteral("/UpgradeSoftware.exe"));
    if (copy.isDir())
        QDir(copy.filePath()).removeRecursively();
}

// The updater is a process of its own and does not end with the test that started it. One left
// over would make handOver find two processes where it waits for exactly one.
void TestUpdaterLaunch::stopUpdaters()
{
    for (qint64 pid : processesOf(updaterPath()))
        ::kill(pid_t(pid), SIGKILL);
}

void TestUpdaterLaunch::acceptPrompt(CheckUpgrade &client, DialogWatcher &watcher, int &closeapps)
{
    // Counted on this thread: the task emits from a pool thread.
    connect(&client, &CheckUpgrade::closeapp, this, [&closeapps] { ++closeapps; });
    // Returns once the watcher has answered the prompt; the hand-over itself may still be running
    // then.
    client.checkSoftwareUpgrade(true);
    // Either outcome ends the wait, and the caller checks which one it was. On a timeout the macro
    // returns from this helper only, so the caller goes on and its own checks must fail.
    QTRY_VERIFY_WITH_TIMEOUT(closeapps > 0 || !watcher.boxes.isEmpty(), 10000);
}

void TestUpdaterLaunch::handOver_data()
{
    QTest::addColumn<int>("languageId");
    QTest::addColumn<QJsonValue>("url"); // undefined: the entry has no "url"
    QTest::addColumn<QString>("first");  // "%1": the service's base address
    QTest::addColumn<QString>("fifth");

    const QString slow = "%1files/slow/Kelvo?rateKBps=50";
    const QString object = "{\"macName\":\"Kelvo\",\"pcUrl\":\"" + slow + "\"}";
    // The fifth argument is the language as a number in text: "2" for English, "4" for Spanish,
    // "1" for Chinese. A language id of 0 also gives "1".
    QTest::newRow("English") << int(LanguageType::English) << QJsonValue(slow) << object << "2";
    QTest::newRow("Spanish") << int(LanguageType::Spanish) << QJsonValue(slow) << object << "4";
    QTest::newRow("Chinese") << int(LanguageType::Chinese) << QJsonValue(slow) << object << "1";
    QTest::newRow("not chosen yet: Chinese") << 0 << QJsonValue(slow) << object << "1";
    QTest::newRow("non-ASCII as it is") << int(LanguageType::English) << QJsonValue("%1files/新版/Kelvo")
                                        << "{\"macName\":\"Kelvo\",\"pcUrl\":\"%1files/新版/Kelvo\"}" << "2";
    // Without a "url" the key "pcUrl" is left out of the object altogether, rather than sent
    // empty.
    QTest::newRow("no url, no pcUrl") << int(LanguageType::English) << QJsonValue(QJsonValue::Undefined)
                                      << "{\"macName\":\"Kelvo\"}" << "2";
}

void TestUpdaterLaunch::handOver()
{
    QFETCH(int, languageId);
    QFETCH(QJsonValue, url);
    QFETCH(QString, first);
    QFETCH(QString, fifth);

    g_languageId = languageId;
    // The stored version equals the offered one. The prompt must come up all the same, because it
    // was asked for, and accepting it must delete the entry.
    reminder().setValue("Kelvo", "V9.9.9");
    CheckUpgrade client;
    client.m_appData = QJsonObject{{"version", "V9.9.9"}};
    if (!url.isUndefined())
        client.m_appData.insert("url", url.toString().arg(m_service.baseUrl()));
    DialogWatcher watcher(true);
    int closeapps = 0;
    acceptPrompt(client, watcher, closeapps);
    // Compared before closeapps, so that a failed hand-over reports the text of the box it showed.
    QCOMPARE(watcher.boxes, QStringList());
    QCOMPARE(closeapps, 1);
    QVERIFY(!reminder().contains("Kelvo"));

    // The updater from the resources, ours alone, runnable.
    QCOMPARE(client.m_updaterPath, updaterPath());
    QCOMPARE(readFile(updaterPath()), readFile(":/exe/UpgradeSoftware.exe"));
    struct stat st {};
    QCOMPARE(::stat(QFile::encodeName(updaterPath()).constData(), &st), 0);
    QCOMPARE(int(st.st_mode & 0777), 0700);

    QList<qint64> running;
    // Polled because a freshly forked child still shows this test program as its exe until it has
    // switched to the updater. The assignment keeps the list of the successful try for the lines
    // below.
    QTRY_VERIFY((running = processesOf(updaterPath())).size() == 1);
    const QStringList args = commandLine(running.first());
    // The program path comes first, followed by the five arguments: the download object, this
    // program's path, the log address, the log's form body and the language. arg() is called only
    // where "%1" occurs, as it warns when there is nothing to replace.
    const QStringList expected{
        updaterPath(),
        first.contains("%1") ? first.arg(m_service.baseUrl()) : first,
        QCoreApplication::applicationFilePath(),
        m_service.url("api/v1/machine/saveCollectionDownloadLog"),
        "type=2&collectionName=Kelvo&originVersion=" + kAppVersion + "&equipmentId=" + getMachineId(),
        fifth,
    };
    QCOMPARE(args, expected);
}

void TestUpdaterLaunch::failureBoxes_data()
{
    QTest::addColumn<QString>("blocker"); // what stands where the updater goes
    QTest::addColumn<QString>("box");
    // Refused as the private folder: the updater cannot be written.
    QTest::newRow("private folder is a file") << "kelvo" << "提示|无法运行更新程序";
    // Neither removed nor replaced, and no file of ours to start.
    QTest::newRow("a folder in the updater's place") << "kelvo/UpgradeSoftware.exe/x" << "提示|运行更新程序失败";
}

void TestUpdaterLaunch::failureBoxes()
{
    QFETCH(QString, blocker);
    QFETCH(QString, box);
    const QString runtime = QFile::decodeName(qgetenv("XDG_RUNTIME_DIR"));
    QFile::remove(runtime + "/kelvo/UpgradeSoftware.exe");
    // The folder has to go first, or no plain file could take its name.
    if (blocker == "kelvo")
        QDir(runtime + "/kelvo").removeRecursively();
    // For the second row this makes UpgradeSoftware.exe itself a folder, and the file x inside
    // keeps it from being removed as an empty one. For the first row the parent is the runtime
    // folder.
    QVERIFY(QDir().mkpath(QFileInfo(runtime + "/" + blocker).absolutePath()));
    QFile file(runtime + "/" + blocker);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();

    reminder().setValue("Kelvo", "V9.9.9");
    CheckUpgrade client;
    client.m_appData = QJsonObject{{"version", "V9.9.9"}, {"url", m_service.url("files/slow/Kelvo")}};
    DialogWatcher watcher(true);
    int closeapps = 0;
    acceptPrompt(client, watcher, closeapps);
    // acceptPrompt returns at the first box, so this leaves time for a wrong second box or a late
    // closeapp to show up.
    QTest::qWait(100);
    QCOMPARE(watcher.boxes, QStringList{box});
    QCOMPARE(closeapps, 0);
    // Accepting took the reminder away even though nothing was started.
    QVERIFY(!reminder().contains("Kelvo"));
    QVERIFY(processesOf(updaterPath()).isEmpty());
}

void TestUpdaterLaunch::oldCopyThatCannotBeRemovedIsStarted_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("started");
    // The modes are octal. 0700 gives rights to the owner only, 0770 adds the group's write bit,
    // and the 3 in 0703 is write and execute for others.
    QTest::newRow("ours alone: started") << 0700 << true;
    // Someone else may have put anything there.
    QTest::newRow("writable by the group: refused") << 0770 << false;
    QTest::newRow("writable by others: refused") << 0703 << false;
}

void TestUpdaterLaunch::oldCopyThatCannotBeRemovedIsStarted()
{
    QFETCH(int, mode);
    QFETCH(bool, started);
    // An old copy that records how it was started, made immutable: neither removed nor replaced.
    const QString path = updaterPath();
    QFile::remove(path);
    QFile::remove(path + ".args");
    QFile old(path);
    QVERIFY(old.open(QIODevice::WriteOnly));
    // Writes its arguments one per line to a file beside itself, since $0 is the path it was
    // started from.
    old.write("#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args\"\n");
    old.close();
    // The mode must be set before chattr +i, as an immutable file refuses a change of mode even
    // from root.
    QCOMPARE(::chmod(QFile::encodeName(path).constData(), mode_t(mode)), 0);
    if (QProcess::execute("chattr", {"+i", path}) != 0) {
        QFile::remove(path);
        QSKIP("needs chattr +i (root, on a file system with file attributes)");
    }
    CheckUpgrade client;
    client.m_appData = QJsonObject{{"version", "V9.9.9"}, {"url", "https://x/Kelvo"}};
    DialogWatcher watcher(true);
    int closeapps = 0;
    acceptPrompt(client, watcher, closeapps);
    // Time for the script to write its record, or in the refused rows for a wrong start to become
    // visible.
    QTest::qWait(300);
    // Lifted before the checks, because a failing one returns at once and the file could not be
    // deleted afterwards.
    QProcess::execute("chattr", {"-i", path});
    if (started) {
        QCOMPARE(watcher.boxes, QStringList());
        QCOMPARE(closeapps, 1);
        // The newline after the last argument would give an empty sixth part, which SkipEmptyParts
        // drops.
        const QStringList args = QString::fromUtf8(readFile(path + ".args")).split('\n', Qt::SkipEmptyParts);
        QCOMPARE(args.size(), 5);
        QCOMPARE(args.first(), QStringLiteral("{\"macName\":\"Kelvo\",\"pcUrl\":\"https://x/Kelvo\"}"));
    } else {
        QCOMPARE(watcher.boxes, QStringList{"提示|运行更新程序失败"});
        QCOMPARE(closeapps, 0);
        QVERIFY(!QFileInfo::exists(path + ".args"));
    }
    QFile::remove(path + ".args");
    QFile::remove(path);
}

void TestUpdaterLaunch::programFolderNotWritable()
{
    // The program is this test: a copy of it runs as an ordinary user from a folder of root's.
    OtherUser other;
    if (!other.unavailable().isEmpty())
        QSKIP(qPrintable(other.unavailable()));
    QVERIFY(other.isValid());
    const QString copy = other.copy(QCoreApplication::applicationFilePath(), "bin/tst_updaterlaunch");
    QVERIFY(!copy.isEmpty());

    QProcessEnvironment env = other.environment(QProcessEnvironment::systemEnvironment());
    env.insert("QT_QPA_PLATFORM", "offscreen");
    QProcess child;
    child.setProcessEnvironment(env);
    child.start(other.program(), other.arguments({copy, "--hand-over-once"}));
    QVERIFY(child.waitForFinished(30000));
    const QString err = QString::fromLocal8Bit(child.readAllStandardError());
    QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0, qPrintable(err));
    const QStringList lines = QString::fromUtf8(child.readAllStandardOutput()).split('\n');
    // The box of an updater that cannot be written; the launcher stays, and so does the reminder.
    QCOMPARE(lines.mid(0, 4), (QStringList{"提示|无法运行更新程序", "0", "kept", "not written"}));
}

void TestUpdaterLaunch::ownProgramFolderReadOnly()
{
    // The same check for an ordinary user: the program in a folder of the user's own set to 0555.
    // Root writes any folder, so programFolderNotWritable holds it there.
    if (::geteuid() == 0)
        QSKIP("root may write a 0555 folder");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString bin = dir.filePath("bin");
    const QString copy = bin + "/tst_updaterlaunch";
    QVERIFY(QDir().mkpath(bin));
    QVERIFY(QFile::copy(QCoreApplication::applicationFilePath(), copy));
    QCOMPARE(::chmod(QFile::encodeName(copy).constData(), 0755), 0);
    QCOMPARE(::chmod(QFile::encodeName(bin).constData(), 0555), 0);
    const auto writable = qScopeGuard([&] { ::chmod(QFile::encodeName(bin).constData(), 0755); });
    const QString home = dir.filePath("home");
    QVERIFY(QDir().mkpath(home + "/run"));
    QCOMPARE(::chmod(QFile::encodeName(home + "/run").constData(), 0700), 0);

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home);
    env.insert("XDG_CONFIG_HOME", home + "/.config");
    env.insert("XDG_RUNTIME_DIR", home + "/run");
    env.insert("QT_QPA_PLATFORM", "offscreen");
    QProcess child;
    child.setProcessEnvironment(env);
    child.start(copy, {"--hand-over-once"});
    QVERIFY(child.waitForFinished(30000));
    const QString err = QString::fromLocal8Bit(child.readAllStandardError());
    QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0, qPrintable(err));
    // No hand-over: the box, the launcher stays, the reminder too, and no updater was written.
    const QStringList lines = QString::fromUtf8(child.readAllStandardOutput()).split('\n');
    QCOMPARE(lines.mid(0, 4), (QStringList{"提示|无法运行更新程序", "0", "kept", "not written"}));
}

void TestUpdaterLaunch::secondPromptRefused()
{
    CheckUpgrade client;
    client.m_appData = QJsonObject{{"version", "V9.9.9"}};
    // Starts as true, so the test fails if the callback never runs.
    bool second = true;
    int openAtSecond = 0;
    DialogWatcher watcher(false, [&] {
        QElapsedTimer timer;
        timer.start();
        // Called from the timer while the first prompt's modal loop is running, so both calls are
        // on the stack at the same time.
        second = client.showUpgradeDialog("again", false);
        // Refused at once, without a second window.
        QVERIFY(timer.elapsed() < 500);
        for (QWidget *w : QApplication::topLevelWidgets())
            openAtSecond += qobject_cast<UpgradeDialog *>(w) && w->isVisible();
    });
    QVERIFY(!client.showUpgradeDialog("first", false));
    QCOMPARE(watcher.prompts, 1);
    QVERIFY(!second);
    QCOMPARE(openAtSecond, 1);
    // The pointer must be empty again after closing.
    QVERIFY(!client.m_upgradeDialog);
}

void TestUpdaterLaunch::betaPromptedOnRequest()
{
    // Not offered at start outside developer mode (see tst_checkupgrade), but the About box's
    // button asks for it.
    CheckUpgrade client;
    client.m_appData = QJsonObject{{"version", "V9.9.9"}, {"isDebug", true}};
    DialogWatcher watcher(false);
    client.checkSoftwareUpgrade(true);
    QCOMPARE(watcher.prompts, 1);
    QVERIFY(watcher.beta);
    // The same entry is not offered when nobody asked, since init switched developer mode off; the
    // count therefore stays at one.
    client.checkSoftwareUpgrade(false);
    QCOMPARE(watcher.prompts, 1);
}

// Last: once the application was told to exit, no further modal loop would run.
void TestUpdaterLaunch::closeAppHidesThenQuits()
{
    MainWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QEventLoop loop;
    QElapsedTimer timer;
    QTimer::singleShot(0, &window, [&] {
        timer.start();
        emit MainWindowTestAccess(window).checkUpgrade()->closeapp();
    });
    bool hiddenAtOnce = false;
    QTimer::singleShot(50, &window, [&] { hiddenAtOnce = !window.isVisible(); });
    const int code = loop.exec();
    const qint64 elapsed = timer.elapsed();
    QVERIFY(hiddenAtOnce);
    QCOMPARE(code, 0);
    QVERIFY2(elapsed >= 2990 && elapsed < 4500, qPrintable(QString::number(elapsed)));
}

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    app.setAttribute(Qt::AA_Use96Dpi, true);
    if (argc == 2 && qstrcmp(argv[1], "--hand-over-once") == 0)
        return handOverOnce();
    TestUpdaterLaunch test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_updaterlaunch.moc"
