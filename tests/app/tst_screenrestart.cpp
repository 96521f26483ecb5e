// The running launcher under a private Xvfb with an XSETTINGS manager: a real DPI change, the
// restart question, the restart, and the About box opened from the menu by real clicks.
#include "TestPaths.h"
#include "XvfbSession.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <memory>

namespace {

// The brackets are full-width characters and belong to the title; the search for the restarted
// window compares the whole string.
const QString kMainTitle = QStringLiteral("Kelvo（V1.0.0）");

// Reads the state from /proc because the restarted launcher has no QProcess here that could be
// asked. In "1234 (Kelvo) S 1", close is 11 and the character two further on is S. The last
// bracket is searched for, since a process name may contain one itself.
bool processAlive(qint64 pid)
{
    // Also protects endProcess(): kill() takes 0 and negative numbers as process groups, not as a
    // single process.
    if (pid <= 0)
        return false;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    // The state follows the parenthesised name; a zombie has ended.
    const QByteArray line = stat.readAll();
    const int close = line.lastIndexOf(')');
    return close > 0 && line.mid(close + 2, 1) != "Z";
}

} // namespace

// One X server serves all the tests, while the state folder, the settings manager and the
// launchers belong to a single test and are ended in cleanup().
class TestScreenRestart : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void dpiChangeOffersRestart();
    void aboutFromTheMenu();

private:
    bool startSettingsManager(int dpi);
    void setDpi(int dpi);
    std::unique_ptr<QProcess> startLauncher();
    unsigned long waitForWindow(qint64 pid, const QString &title, int timeoutMs = 10000);
    void endProcess(qint64 pid);
    QString settingsFile() const;
    void saveShot(unsigned long window, const char *name);

    XvfbSession m_x;
    bool m_haveX = false;
    std::unique_ptr<QTemporaryDir> m_state;
    QProcess m_xsettings;
    QList<qint64> m_started; // launcher instances to end, the restarted one included
};

void TestScreenRestart::initTestCase()
{
    QVERIFY(QFileInfo(KELVO_BINARY_DIR "/app/Kelvo").isExecutable());
    // Only remembered here: a missing server makes init() skip the tests, whereas a missing
    // launcher binary fails the run above.
    m_haveX = m_x.start();
}

void TestScreenRestart::init()
{
    if (!m_haveX)
        QSKIP("Xvfb is not available");
    if (QStandardPaths::findExecutable(QStringLiteral("xsettingsd")).isEmpty())
        QSKIP("xsettingsd is not installed");
    // Short path: the private folder will also hold a Unix socket.
    m_state.reset(new QTemporaryDir(QStringLiteral("/tmp/kelvo-r-XXXXXX")));
    QVERIFY(m_state->isValid());
    QSettings settings(settingsFile(), QSettings::IniFormat);
    settings.setValue(QStringLiteral("langID"), 2);
    // Writes the file now, before a launcher started by the test reads it, and brings status() up
    // to date.
    settings.sync();
    QCOMPARE(settings.status(), QSettings::NoError);
}

void TestScreenRestart::cleanup()
{
    // Ends the launchers before the settings manager and the folder they use go away. A QProcess
    // local to a test has already killed its launcher on destruction; the restarted instance has
    // no such owner and depends on this loop.
    for (qint64 pid : qAsConst(m_started))
        endProcess(pid);
    m_started.clear();
    if (m_xsettings.state() != QProcess::NotRunning) {
        m_xsettings.kill();
        m_xsettings.waitForFinished(3000);
    }
    m_state.reset();
}

// Must agree with HOME and XDG_CONFIG_HOME in startLauncher(), so that the test and the launcher
// work on the same file.
QString TestScreenRestart::settingsFile() const
{
    return m_state->filePath(QStringLiteral("home/.config/_Kelvo/setting.conf"));
}

bool TestScreenRestart::startSettingsManager(int dpi)
{
    // The configuration has to exist before the manager starts. Nothing is running yet, so this
    // call just writes the file and sends no signal.
    setDpi(dpi);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), m_x.display());
    m_xsettings.setProcessEnvironment(env);
    m_xsettings.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_xsettings.start(QStringLiteral("xsettingsd"), {QStringLiteral("-c"), m_state->filePath("xsettingsd.conf")});
    if (!m_xsettings.waitForStarted(5000))
        return false;
    // It owns the settings selection once it has read its file.
    return m_x.waitForSelectionOwner("_XSETTINGS_S0", 10000) && m_xsettings.state() == QProcess::Running;
}

// Writes the value and, if the manager is running, has it read the file again through SIGHUP.
void TestScreenRestart::setDpi(int dpi)
{
    QFile file(m_state->filePath("xsettingsd.conf"));
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // Xft/DPI is given in 1024ths of a DPI: 96 becomes 98304 and 144 becomes 147456.
    QVERIFY(file.write(QByteArray("Xft/DPI ") + QByteArray::number(dpi * 1024) + "\n") > 0);
    // Closed before the signal, so that the manager finds the complete line on disk.
    file.close();
    if (m_xsettings.state() == QProcess::Running)
        ::kill(pid_t(m_xsettings.processId()), SIGHUP);
}

std::unique_ptr<QProcess> TestScreenRestart::startLauncher()
{
    const QString home = m_state->filePath(QStringLiteral("home"));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home);
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/.config"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_state->filePath(QStringLiteral("run")));
    // Set explicitly because the environment is inherited: a value such as offscreen, used for
    // other tests, would put no window on the X server.
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("QT_XCB_GL_INTEGRATION"), QStringLiteral("none"));
    env.insert(QStringLiteral("DISPLAY"), m_x.display());
    // Nothing to reach: the service address points at a closed local port.
    env.insert(QStringLiteral("KELVO_SERVICE_URL"), QStringLiteral("https://127.0.0.1:9/"));
    env.insert(QStringLiteral("KELVO_HID_SIM_DIR"), m_state->filePath(QStringLiteral("sim")));
    QDir().mkpath(m_state->filePath(QStringLiteral("sim")));

    std::unique_ptr<QProcess> process(new QProcess);
    process->setProcessEnvironment(env);
    process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process->setStandardOutputFile(QProcess::nullDevice());
    process->start(QStringLiteral(KELVO_BINARY_DIR "/app/Kelvo"), QStringList());
    if (!process->waitForStarted(5000))
        return nullptr;
    // Recorded as soon as the process runs, so that cleanup() knows it whatever check fails later.
    m_started << process->processId();
    return process;
}

// Returns 0 on timeout, and at once when the process has ended, so a crash does not use up the
// whole wait.
unsigned long TestScreenRestart::waitForWindow(qint64 pid, const QString &title, int timeoutMs)
{
    unsigned long window = 0;
    QElapsedTimer timer;
    timer.start();
    while (!window && timer.elapsed() < timeoutMs && processAlive(pid)) {
        QTest::qWait(50);
        window = m_x.findWindow(pid, title);
    }
    return window;
}

void TestScreenRestart::endProcess(qint64 pid)
{
    if (!processAlive(pid))
        return;
    ::kill(pid_t(pid), SIGKILL);
    QElapsedTimer timer;
    timer.start();
    // SIGKILL takes effect asynchronously; cleanup() removes the folder next, so the process
    // should be gone first.
    while (processAlive(pid) && timer.elapsed() < 5000)
        QTest::qWait(50);
}

void TestScreenRestart::saveShot(unsigned long window, const char *name)
{
    // Cut out of the whole screen, so whatever lies over the window is in the picture too.
    const QImage shot = m_x.grabScreen().copy(m_x.geometry(window));
    QVERIFY(!shot.isNull());
    QVERIFY(shot.save(QStringLiteral(KELVO_BINARY_DIR "/tests/app/") + QLatin1String(name)));
}

void TestScreenRestart::dpiChangeOffersRestart()
{
    QVERIFY(startSettingsManager(96));
    std::unique_ptr<QProcess> first = startLauncher();
    QVERIFY(first);
    const unsigned long mainWindow = waitForWindow(first->processId(), kMainTitle);
    QVERIFY2(mainWindow, "no main window");
    // First start on the 1920x1080 screen: centred, 35 pixels higher.
    QCOMPARE(m_x.geometry(mainWindow), QRect(340, 115, 1240, 780));

    // 96 -> 144 DPI: the question, answered with Cancel.
    setDpi(144);
    unsigned long box = waitForWindow(first->processId(), QStringLiteral("提示"), 8000);
    QVERIFY2(box, "no question after the DPI change");
    const QRect boxArea = m_x.geometry(box);
    // The size for factor 1.0: the running launcher keeps its scale after the DPI change.
    QCOMPARE(boxArea.size(), QSize(392, 210));
    // Centred on the main window's centre point (959, 504).
    QCOMPARE(boxArea.topLeft(), QPoint(959 - 196, 504 - 105));
    saveShot(box, "xvfb-restart-question.png");
    m_x.click(box, 236, 165); // 取消
    QTRY_VERIFY_WITH_TIMEOUT(!m_x.findWindow(first->processId(), QStringLiteral("提示")), 5000);
    // A cancelled question must not come back for the same DPI, so two seconds pass before looking
    // again.
    QTest::qWait(2000);
    QVERIFY(!m_x.findWindow(first->processId(), QStringLiteral("提示")));
    QCOMPARE(first->state(), QProcess::Running);

    // A further change asks again; OK restarts.
    setDpi(120);
    box = waitForWindow(first->processId(), QStringLiteral("提示"), 8000);
    QVERIFY2(box, "no question after the second change");
    m_x.click(box, 336, 165); // 确定
    // The old instance has to end by itself with code 0; the settings it leaves are read only
    // after that.
    QVERIFY(first->waitForFinished(10000));
    QCOMPARE(first->exitStatus(), QProcess::NormalExit);
    QCOMPARE(first->exitCode(), 0);
    {
        QSettings settings(settingsFile(), QSettings::IniFormat);
        QVERIFY(settings.contains(QStringLiteral("geometry")));
        QCOMPARE(settings.value(QStringLiteral("lastScreenIndex")).toInt(), 0);
    }

    // The new instance: the old one released the lock, so it runs, with a factor for 120 DPI
    // (1.25) and the stored geometry's centred placement.
    unsigned long restarted = 0;
    qint64 newPid = 0;
    QElapsedTimer timer;
    timer.start();
    while (!restarted && timer.elapsed() < 10000) {
        QTest::qWait(50);
        // With no process object for the new instance, it is found by its title among all windows,
        // and its pid is taken from the window.
        for (unsigned long w : m_x.allWindows()) {
            if (m_x.windowTitle(w) == kMainTitle && m_x.windowPid(w) != first->processId()) {
                restarted = w;
                newPid = m_x.windowPid(w);
            }
        }
    }
    QVERIFY2(restarted, "no restarted instance");
    // Registered before the checks below, so that cleanup() ends this instance even if one of them
    // fails.
    m_started << newPid;
    // 1240 * 1.25 = 1550 and 780 * 1.25 = 975. With QRect's centre (959, 539) for the screen, the
    // corner is 959 - 775 = 184 and 539 - 487 = 52, without the 35 pixels of a first start.
    QCOMPARE(m_x.geometry(restarted), QRect(184, 52, 1550, 975));
    // Leaves time for a message box to appear; looking at once could miss it.
    QTest::qWait(700);
    QVERIFY2(!m_x.findWindow(newPid, QStringLiteral("提示")), "the new instance refused to start");
    QVERIFY(processAlive(newPid));
    QVERIFY(QFileInfo::exists(m_state->filePath(QStringLiteral("run/kelvo/Kelvo.lock"))));

    m_x.requestClose(restarted);
    timer.restart();
    while (processAlive(newPid) && timer.elapsed() < 5000)
        QTest::qWait(50);
    QVERIFY(!processAlive(newPid));
}

void TestScreenRestart::aboutFromTheMenu()
{
    QVERIFY(startSettingsManager(96));
    std::unique_ptr<QProcess> launcher = startLauncher();
    QVERIFY(launcher);
    const qint64 pid = launcher->processId();
    const unsigned long mainWindow = waitForWindow(pid, kMainTitle);
    QVERIFY2(mainWindow, "no main window");
    QTest::qWait(500);

    // The menu button, then the menu's last entry.
    m_x.click(mainWindow, 1150, 17);
    unsigned long menu = 0;
    QElapsedTimer timer;
    timer.start();
    while (!menu && timer.elapsed() < 5000) {
        QTest::qWait(50);
        // The menu is a top-level window of its own, so it is whichever window of the process is
        // not the main one.
        for (unsigned long w : m_x.windowsOf(pid))
            if (w != mainWindow)
                menu = w;
    }
    QVERIFY2(menu, "no menu");
    const QRect menuArea = m_x.geometry(menu);
    // The main window's corner (340, 115) plus (1140, 26) gives (1480, 141).
    QCOMPARE(menuArea.topLeft(), QPoint(340 + 1140, 115 + 6 + 20));
    // Five sixths of the height is the middle of the lowest third.
    m_x.click(menu, menuArea.width() / 2, menuArea.height() * 5 / 6);

    const unsigned long about = waitForWindow(pid, QStringLiteral("关于"), 5000);
    QVERIFY2(about, "no About box");
    QCOMPARE(m_x.geometry(about).size(), QSize(380, 413));
    QTest::qWait(300);
    saveShot(about, "xvfb-about.png");

    // Twelve real clicks on the logo open the developer dialog.
    for (int i = 0; i < 12; ++i)
        m_x.click(about, 190, 110);
    const unsigned long developer = waitForWindow(pid, QStringLiteral("开发者模式"), 5000);
    QVERIFY2(developer, "no developer dialog");
    QCOMPARE(m_x.geometry(developer).size(), QSize(318, 183));
    QTest::qWait(300);
    saveShot(developer, "xvfb-developer.png");

    // Closed by its frame: the About box stays, and closes the same way.
    m_x.requestClose(developer);
    QTRY_VERIFY_WITH_TIMEOUT(!m_x.findWindow(pid, QStringLiteral("开发者模式")), 5000);
    // Closing the inner dialog must leave its parent box open; at the end the launcher must still
    // be running with both closed.
    QVERIFY(m_x.findWindow(pid, QStringLiteral("关于")));
    m_x.requestClose(about);
    QTRY_VERIFY_WITH_TIMEOUT(!m_x.findWindow(pid, QStringLiteral("关于")), 5000);
    QCOMPARE(launcher->state(), QProcess::Running);
}

QTEST_MAIN(TestScreenRestart)
#include "tst_screenrestart.moc"
