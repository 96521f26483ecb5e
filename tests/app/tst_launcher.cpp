#include "TestPaths.h"
#include "XvfbSession.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

// The real program under a private Xvfb, each start with its own HOME and runtime folder.
class TestLauncher : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void secondStartRefused_data();
    void secondStartRefused();
    void screenshotWhileDetecting();

private:
    std::unique_ptr<QProcess> startLauncher();
    unsigned long waitForWindow(QProcess &process, const QString &title);
    void stop(QProcess &process);

    XvfbSession m_x;
    bool m_haveX = false;
    std::unique_ptr<QTemporaryDir> m_state;
};

void TestLauncher::initTestCase()
{
    QVERIFY(QFileInfo(KELVO_BINARY_DIR "/app/Kelvo").isExecutable());
    m_haveX = m_x.start();
}

void TestLauncher::init()
{
    if (!m_haveX)
        QSKIP("Xvfb is not available");
    // Short path: the private folder will also hold a Unix socket.
    m_state.reset(new QTemporaryDir(QStringLiteral("/tmp/kelvo-t-XXXXXX")));
    QVERIFY(m_state->isValid());
}

void TestLauncher::cleanup()
{
    m_state.reset();
}

std::unique_ptr<QProcess> TestLauncher::startLauncher()
{
    const QString home = m_state->filePath(QStringLiteral("home"));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home);
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/.config"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_state->filePath(QStringLiteral("run")));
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
    process->start(QStringLiteral(KELVO_BINARY_DIR "/app/Kelvo"), QStringList());
    if (!process->waitForStarted(5000))
        return nullptr;
    return process;
}

unsigned long TestLauncher::waitForWindow(QProcess &process, const QString &title)
{
    unsigned long window = 0;
    QElapsedTimer timer;
    timer.start();
    while (!window && timer.elapsed() < 10000 && process.state() == QProcess::Running) {
        QTest::qWait(50);
        window = m_x.findWindow(process.processId(), title);
    }
    return window;
}

void TestLauncher::stop(QProcess &process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.kill();
    process.waitForFinished(5000);
}

void TestLauncher::secondStartRefused_data()
{
    QTest::addColumn<QVariant>("langID");
    QTest::addColumn<QString>("title");
    // C locale without a saved language: English.
    QTest::newRow("no language saved") << QVariant() << "Tip";
    QTest::newRow("Chinese saved") << QVariant(2) << "提示";
}

void TestLauncher::secondStartRefused()
{
    QFETCH(QVariant, langID);
    QFETCH(QString, title);

    if (langID.isValid()) {
        QSettings settings(m_state->filePath(QStringLiteral("home/.config/_Kelvo/setting.conf")), QSettings::IniFormat);
        settings.setValue(QStringLiteral("langID"), langID);
    }

    std::unique_ptr<QProcess> first = startLauncher();
    QVERIFY(first);
    const unsigned long mainWindow = waitForWindow(*first, QStringLiteral("Kelvo（V1.0.0）"));
    QVERIFY2(mainWindow, "the first instance shows no main window");
    const QString lockPath = m_state->filePath(QStringLiteral("run/kelvo/Kelvo.lock"));
    QVERIFY(QFileInfo::exists(lockPath));
    QCOMPARE(QFileInfo(m_state->filePath(QStringLiteral("run/kelvo"))).permissions() & 0x0077, QFile::Permissions());

    std::unique_ptr<QProcess> second = startLauncher();
    QVERIFY(second);
    const unsigned long box = waitForWindow(*second, title);
    if (!box) {
        stop(*second);
        stop(*first);
        QFAIL("the second instance shows no refusal box");
    }
    // The refusal is all the second instance shows.
    QCOMPARE(m_x.findWindow(second->processId(), QStringLiteral("Kelvo（V1.0.0）")), 0ul);
    QCOMPARE(second->state(), QProcess::Running);

    m_x.requestClose(box);
    QVERIFY(second->waitForFinished(5000));
    QCOMPARE(second->exitStatus(), QProcess::NormalExit);
    QCOMPARE(second->exitCode(), 0);

    // The first instance is undisturbed and still holds the lock.
    QCOMPARE(first->state(), QProcess::Running);
    QVERIFY(QFileInfo::exists(lockPath));
    QVERIFY(m_x.findWindow(first->processId(), QStringLiteral("Kelvo（V1.0.0）")));

    // Closing it ends the loop with 0 and releases the lock.
    m_x.requestClose(mainWindow);
    QVERIFY(first->waitForFinished(5000));
    QCOMPARE(first->exitCode(), 0);
    QVERIFY(!QFileInfo::exists(lockPath));
}

void TestLauncher::screenshotWhileDetecting()
{
    std::unique_ptr<QProcess> launcher = startLauncher();
    QVERIFY(launcher);
    QVERIFY(waitForWindow(*launcher, QStringLiteral("Kelvo（V1.0.0）")));
    QTest::qWait(700); // style sheet of the picture buttons applies after 200 ms
    const QImage screen = m_x.grabScreen();
    stop(*launcher);
    QVERIFY(!screen.isNull());
    const QString path = QStringLiteral(KELVO_BINARY_DIR "/tests/app/launcher-xvfb.png");
    QVERIFY(screen.save(path));
    qInfo("screenshot: %s", qPrintable(path));
    // The 1240x780 window centred on 1920x1080 (placement lifts it by 35 px once screens are handled).
    QVERIFY(screen.pixel(960, 540) != screen.pixel(5, 5));
}

QTEST_GUILESS_MAIN(TestLauncher)
#include "tst_launcher.moc"
