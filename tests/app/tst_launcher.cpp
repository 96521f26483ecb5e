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
    void titleBarButtons_data();
    void titleBarButtons();
    void screenshotWhileDetecting();

private:
    // locale: the program's LC_ALL; nothing of the test's own locale reaches it.
    std::unique_ptr<QProcess> startLauncher(const QString &locale = QStringLiteral("C"));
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

std::unique_ptr<QProcess> TestLauncher::startLauncher(const QString &locale)
{
    const QString home = m_state->filePath(QStringLiteral("home"));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const QString &name : env.keys()) {
        if (name == QLatin1String("LANG") || name == QLatin1String("LANGUAGE") || name.startsWith(QLatin1String("LC_")))
            env.remove(name);
    }
    env.insert(QStringLiteral("LC_ALL"), locale);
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
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QVariant>("langID");
    QTest::addColumn<QString>("title");
    // Without a saved language the locale decides; a saved one wins over it.
    QTest::newRow("C locale, no language saved") << "C" << QVariant() << "Tip";
    QTest::newRow("Chinese locale, no language saved") << "zh_CN.UTF-8" << QVariant() << "提示";
    QTest::newRow("C locale, Chinese saved") << "C" << QVariant(2) << "提示";
    QTest::newRow("Chinese locale, English saved") << "zh_CN.UTF-8" << QVariant(1) << "Tip";
}

void TestLauncher::secondStartRefused()
{
    QFETCH(QString, locale);
    QFETCH(QVariant, langID);
    QFETCH(QString, title);

    if (langID.isValid()) {
        QSettings settings(m_state->filePath(QStringLiteral("home/.config/_Kelvo/setting.conf")), QSettings::IniFormat);
        settings.setValue(QStringLiteral("langID"), langID);
    }

    std::unique_ptr<QProcess> first = startLauncher(locale);
    QVERIFY(first);
    const unsigned long mainWindow = waitForWindow(*first, QStringLiteral("Kelvo（V1.0.0）"));
    QVERIFY2(mainWindow, "the first instance shows no main window");
    const QString lockPath = m_state->filePath(QStringLiteral("run/kelvo/Kelvo.lock"));
    QVERIFY(QFileInfo::exists(lockPath));
    QCOMPARE(QFileInfo(m_state->filePath(QStringLiteral("run/kelvo"))).permissions() & 0x0077, QFile::Permissions());

    std::unique_ptr<QProcess> second = startLauncher(locale);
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

void TestLauncher::titleBarButtons_data()
{
    QTest::addColumn<QString>("before"); // what the user does before the close button
    QTest::newRow("close button") << QString();
    QTest::newRow("minimise button, then close") << "minimise";
    QTest::newRow("menu opened and dismissed, then close") << "menu";
}

// The title-bar buttons, clicked as a user clicks them: minimise asks to iconify the window,
// the menu button pops the menu up, and the close button ends the program with 0.
void TestLauncher::titleBarButtons()
{
    QFETCH(QString, before);
    std::unique_ptr<QProcess> launcher = startLauncher();
    QVERIFY(launcher);
    const unsigned long window = waitForWindow(*launcher, QStringLiteral("Kelvo（V1.0.0）"));
    QVERIFY(window);
    // Design positions: at 96 DPI on this screen the scale is 1, once placed on its screen.
    QTRY_COMPARE_WITH_TIMEOUT(m_x.geometry(window).size(), QSize(1240, 780), 10000);
    const QPoint menu(1140 + 10, 6 + 11), minimise(1175 + 10, 6 + 11), close(1206 + 10, 6 + 10);

    if (before == QLatin1String("minimise")) {
        m_x.watchIconifyRequests();
        m_x.click(window, minimise.x(), minimise.y());
        QVERIFY(m_x.iconifyRequested(window, 10000));
        QCOMPARE(launcher->state(), QProcess::Running);
    } else if (before == QLatin1String("menu")) {
        m_x.click(window, menu.x(), menu.y());
        QTRY_COMPARE_WITH_TIMEOUT(m_x.windowsOf(launcher->processId()).size(), 2, 10000);
        m_x.click(window, 600, 500); // outside the menu: it goes away
        QTRY_COMPARE_WITH_TIMEOUT(m_x.windowsOf(launcher->processId()).size(), 1, 10000);
        QCOMPARE(launcher->state(), QProcess::Running);
    }
    m_x.click(window, close.x(), close.y());
    const bool ended = launcher->waitForFinished(15000);
    if (!ended)
        stop(*launcher);
    QVERIFY2(ended, "the close button did not end the program");
    QCOMPARE(launcher->exitStatus(), QProcess::NormalExit);
    QCOMPARE(launcher->exitCode(), 0);
    QVERIFY(!QFileInfo::exists(m_state->filePath(QStringLiteral("run/kelvo/Kelvo.lock"))));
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
