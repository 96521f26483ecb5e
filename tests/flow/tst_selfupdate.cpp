// The whole self-update as a user sees it, under a private Xvfb: a launcher of this build is
// offered the newer launcher (a second build of these sources, version V9.9.9) by the local web
// service; the user accepts; the launcher hides and ends; the updater replaces the program file
// and starts the new one, which names its version in its window title.
#include "LocalService.h"
#include "SharedHelpers.h"
#include "TestPaths.h"
#include "XvfbSession.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <memory>

namespace {

QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QList<qint64> processesOf(const QString &path)
{
    QList<qint64> pids;
    for (const QString &entry : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool number = false;
        const qint64 pid = entry.toLongLong(&number);
        if (number && QFile::symLinkTarget("/proc/" + entry + "/exe") == path)
            pids << pid;
    }
    return pids;
}

} // namespace

class TestSelfUpdate : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void acceptedUpdateRunsTheNewVersion();

private:
    unsigned long waitForWindow(qint64 pid, const QString &title, int timeoutMs = 15000);

    XvfbSession m_x;
    QList<qint64> m_started;
};

void TestSelfUpdate::initTestCase()
{
    QVERIFY(QFileInfo(KELVO_BINARY_DIR "/app/Kelvo").isExecutable());
    QVERIFY(QFileInfo(KELVO_SECOND_LAUNCHER).isExecutable());
    if (!m_x.start())
        QSKIP("Xvfb is not available");
}

void TestSelfUpdate::cleanup()
{
    for (qint64 pid : m_started)
        ::kill(pid_t(pid), SIGKILL);
    m_started.clear();
}

unsigned long TestSelfUpdate::waitForWindow(qint64 pid, const QString &title, int timeoutMs)
{
    unsigned long window = 0;
    QElapsedTimer timer;
    timer.start();
    while (!window && timer.elapsed() < timeoutMs) {
        QTest::qWait(50);
        window = m_x.findWindow(pid, title);
    }
    return window;
}

void TestSelfUpdate::acceptedUpdateRunsTheNewVersion()
{
    const QByteArray newer = readFile(KELVO_SECOND_LAUNCHER);
    const QByteArray current = readFile(KELVO_BINARY_DIR "/app/Kelvo");
    QVERIFY(!newer.isEmpty() && newer != current);

    LocalService service;
    service.addFile("launcher/Kelvo", newer);
    QVERIFY(service.start());
    service.setCatalogue(QJsonDocument(QJsonObject{
        {"macList", QJsonArray()},
        {"appList", QJsonArray{QJsonObject{
                        {"version", "V9.9.9"},
                        {"url", service.url("files/launcher/Kelvo")},
                        {"updateLog", QJsonArray{QJsonObject{{"lang", "en"}, {"log", "Starts faster."}}}}}}}}));

    // The program lives in a folder of the test's own: the updater replaces it there.
    QTemporaryDir state(QStringLiteral("/tmp/kelvo-su-XXXXXX"));
    QVERIFY(state.isValid());
    const QString program = state.filePath("bin/Kelvo");
    QVERIFY(QDir().mkpath(state.filePath("bin")) && QDir().mkpath(state.filePath("sim")));
    QVERIFY(QFile::copy(KELVO_BINARY_DIR "/app/Kelvo", program));
    QVERIFY(QFile::setPermissions(program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
                                               | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther));

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", state.filePath("home"));
    env.insert("XDG_CONFIG_HOME", state.filePath("home/.config"));
    env.insert("XDG_RUNTIME_DIR", state.filePath("run"));
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("QT_XCB_GL_INTEGRATION", "none");
    env.insert("DISPLAY", m_x.display());
    env.insert("KELVO_SERVICE_URL", service.baseUrl());
    env.insert("KELVO_CA_FILE", LocalService::caFile());
    env.insert("KELVO_HID_SIM_DIR", state.filePath("sim"));
    QProcess launcher;
    launcher.setProcessEnvironment(env);
    launcher.setProcessChannelMode(QProcess::ForwardedChannels);
    launcher.start(program, QStringList());
    QVERIFY(launcher.waitForStarted(5000));
    m_started << launcher.processId();

    QVERIFY2(waitForWindow(launcher.processId(), QStringLiteral("Kelvo（V1.0.0）")), "no main window");
    // The program update prompt (English: no language saved, C locale).
    const unsigned long prompt = waitForWindow(launcher.processId(), QStringLiteral("Update available"));
    QVERIFY2(prompt, "no update prompt");
    const QRect promptRect = m_x.geometry(prompt);
    const double scale = promptRect.width() / 446.0;
    QTest::qWait(300); // the picture buttons take their looks after 200 ms
    // "立即更新" at 230,365, 88 x 28 design pixels.
    m_x.click(prompt, int((230 + 44) * scale), int((365 + 14) * scale));

    // The launcher steps aside at once ...
    QElapsedTimer sinceAccepted;
    sinceAccepted.start();
    QTRY_VERIFY_WITH_TIMEOUT(!m_x.findWindow(launcher.processId(), QStringLiteral("Kelvo（V1.0.0）")), 15000);
    const qint64 hiddenAfter = sinceAccepted.elapsed();

    // ... while the updater shows its window.
    const QString updater = state.filePath("run/kelvo/UpgradeSoftware.exe");
    QList<qint64> updaters;
    QTRY_VERIFY_WITH_TIMEOUT(!(updaters = processesOf(updater)).isEmpty(), 5000);
    m_started << updaters;
    const unsigned long updaterWindow = waitForWindow(updaters.first(), QStringLiteral("Kelvo update"), 5000);
    QVERIFY2(updaterWindow, "no updater window");
    QTest::qWait(300);
    const QRect shown = m_x.geometry(updaterWindow).adjusted(-20, -20, 20, 20);
    const QString shot = QStringLiteral(KELVO_BINARY_DIR "/tests/flow/updater-window.png");
    QVERIFY(m_x.grabScreen().copy(shown).save(shot));
    qInfo("screenshot: %s", qPrintable(shot));

    // The launcher ends with 0, 3000 ms after it hid.
    QVERIFY(launcher.state() == QProcess::NotRunning || launcher.waitForFinished(15000));
    const qint64 endedAfter = sinceAccepted.elapsed();
    QCOMPARE(launcher.exitStatus(), QProcess::NormalExit);
    QCOMPARE(launcher.exitCode(), 0);
    // The hide is seen by polling, late on a loaded machine: the lower bound counts from the
    // click, which comes before the hide (a coarse timer may fire 5 % early).
    QVERIFY2(endedAfter >= 2850 && endedAfter < hiddenAfter + 6000,
             qPrintable(QStringLiteral("hidden after %1 ms, ended after %2 ms").arg(hiddenAfter).arg(endedAfter)));

    // The new program runs from the same path and says which version it is.
    QList<qint64> running;
    QTRY_VERIFY_WITH_TIMEOUT(!(running = processesOf(program)).isEmpty(), 15000);
    m_started << running;
    QVERIFY2(waitForWindow(running.first(), QStringLiteral("Kelvo（V9.9.9）")), "the new version shows no window");
    QCOMPARE(readFile(program), newer);
    QVERIFY(QFileInfo(program).isExecutable());
    // The updater has finished its work and gone, and took its backup with it.
    QTRY_VERIFY_WITH_TIMEOUT(processesOf(updater).isEmpty(), 5000);
    QCOMPARE(QDir(state.filePath("bin")).entryList(QDir::Files | QDir::Hidden), QStringList{"Kelvo"});

    // It downloaded the package and logged the download with the equipment id.
    QStringList downloads;
    QList<QJsonObject> logs;
    for (const QJsonObject &request : service.requests()) {
        if (request.value("path").toString() == "/files/launcher/Kelvo")
            downloads << request.value("method").toString();
        if (request.value("path").toString() == "/api/v1/machine/saveCollectionDownloadLog")
            logs << request;
    }
    QCOMPARE(downloads, QStringList{"GET"});
    QCOMPARE(logs.size(), 1);
    QCOMPARE(logs.first().value("method").toString(), QStringLiteral("POST"));
    QCOMPARE(logs.first().value("body").toString(),
             "type=2&collectionName=Kelvo&originVersion=V1.0.0&equipmentId=" + getMachineId());
}

QTEST_GUILESS_MAIN(TestSelfUpdate)
#include "tst_selfupdate.moc"
