// The updater program as the launcher starts it, against the local web service, replacing a
// stand-in program file in a folder of the test's own.
#include "LocalService.h"
#include "TestPaths.h"
#include "XvfbSession.h"
#include "ZipBuilder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <memory>
#include <sys/stat.h>
#include <sys/types.h>

namespace {

const QString kUpdater = QStringLiteral(KELVO_BINARY_DIR "/updater/UpgradeSoftware");
// The leading slash matches the path the service records; startUpdater() cuts it off with mid(1)
// before building the address.
const QString kLogPath = QStringLiteral("/api/v1/machine/saveCollectionDownloadLog");
const QString kForm = QStringLiteral("type=2&collectionName=Kelvo&originVersion=V1.0.0&equipmentId=0123abcd");

QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QByteArray standin(const QString &name)
{
    return readFile(QStringLiteral(KELVO_BINARY_DIR "/tests/updater/updater_standin_") + name);
}

int mode(const QString &path)
{
    // The mask drops the file type and keeps the permission, set-id and sticky bits, so a plain
    // 0755 file gives 0755. A file that cannot be examined gives -1, which matches no mode.
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

// waitForFinished() is false for a process that has already been seen to end.
bool ended(QProcess &process, int timeoutMs = 5000)
{
    return process.state() == QProcess::NotRunning || process.waitForFinished(timeoutMs);
}

QString updateObject(const QString &url)
{
    // The address is inserted without JSON escaping, so it must contain no quote or backslash.
    return QStringLiteral("{\"macName\":\"Kelvo\",\"pcUrl\":\"%1\"}").arg(url);
}

} // namespace

class TestUpdater : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void replacesAndStarts_data();
    void replacesAndStarts();
    void refusesAndKeepsTheOld_data();
    void refusesAndKeepsTheOld();
    void waitsForTheProgramToExit();
    void killedAtAnyMoment_data();
    void killedAtAnyMoment();
    void speaksTheLanguage_data();
    void speaksTheLanguage();

private:
    // Starts the updater for the package at url; its diagnostics are read by waitFor.
    std::unique_ptr<QProcess> startUpdater(const QString &url, const QString &language = QStringLiteral("2"),
                                           const QString &display = QString());
    // Waits until the updater has written a line containing text; false on timeout or exit.
    bool waitFor(QProcess &updater, const QString &text, int timeoutMs = 20000);
    // Runs the updater to its outcome ("[updater] done" or "failed") and ends it.
    QString runToOutcome(const QString &url);
    QStringList marks() const;
    void stopStandins();

    // Shared by the tests, so request counts hold only because init() clears the log.
    LocalService m_service;
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_program;
    QByteArray m_old;
    QByteArray m_new;
    // Everything read from the updater's standard error since startUpdater() last cleared it.
    // waitFor() searches all of it, not just the newest part.
    QString m_output;
};

void TestUpdater::initTestCase()
{
    QVERIFY(QFileInfo(kUpdater).isExecutable());
    m_old = standin(QStringLiteral("old"));
    m_new = standin(QStringLiteral("new"));
    // The tests tell by content which program is installed, so the two builds have to differ.
    QVERIFY(!m_old.isEmpty() && !m_new.isEmpty() && m_old != m_new);
    m_service.addFile(QStringLiteral("new"), m_new);
    m_service.addFile(QStringLiteral("quits"), standin(QStringLiteral("quits")));
    m_service.addFile(QStringLiteral("text"), QByteArray("#!/bin/sh\necho not a program\n"));
    // Just the low byte of the ELF machine field changes, so nothing but the processor can be the
    // ground for refusal. A package for x86-64 (0x3e) becomes one for ARM (0x28), and an ARM one
    // becomes x86-64.
    QByteArray otherMachine = m_new;
    otherMachine[18] = char(0x28); // ARM, for an x86 updater (and x86-64 for one that is not)
    if (m_new.at(18) == char(0x28))
        otherMachine[18] = char(0x3e);
    m_service.addFile(QStringLiteral("other-machine"), otherMachine);
    // A valid ELF header in front of nothing that runs.
    QByteArray broken = m_new.left(64);
    // The intact 64-byte header gets the file past the check for a program, and the zeros after it
    // make the start fail. That exercises the rollback after installation, not the refusal before
    // it.
    broken.append(QByteArray(8192, '\0'));
    m_service.addFile(QStringLiteral("broken"), broken);
    // ZIP packages: the program at the top level as "Kelvo", beside whatever else.
    m_service.addFile(QStringLiteral("zip"), ZipBuilder::bytes({ZipBuilder::file("README", "notes"),
                                                                ZipBuilder::file("Kelvo", m_new, true)}));
    // The content is the good program; the false checksum alone makes this package damaged.
    ZipBuilder::Entry badCrc = ZipBuilder::file("Kelvo", m_new, true);
    badCrc.overrideCrc = true;
    badCrc.crc = 0x12345678;
    m_service.addFile(QStringLiteral("zip-bad-crc"), ZipBuilder::bytes({badCrc}));
    m_service.addFile(QStringLiteral("zip-nested"), ZipBuilder::bytes({ZipBuilder::file("bin/Kelvo", m_new, true)}));
    m_service.addFile(QStringLiteral("zip-script"),
                      ZipBuilder::bytes({ZipBuilder::file("Kelvo", "#!/bin/sh\necho hi\n", true)}));
    m_service.addFile(QStringLiteral("zip-link"), ZipBuilder::bytes({ZipBuilder::symlink("Kelvo", "/bin/sh")}));
    QVERIFY(m_service.start());
    // startUpdater() copies this process's environment at each start, so what is exported here
    // reaches the updater.
    m_service.exportEnvironment();
}

void TestUpdater::init()
{
    m_dir.reset(new QTemporaryDir);
    QVERIFY(m_dir->isValid());
    m_program = m_dir->filePath(QStringLiteral("bin/Kelvo"));
    QVERIFY(QDir().mkpath(m_dir->filePath(QStringLiteral("bin"))));
    QFile program(m_program);
    QVERIFY(program.open(QIODevice::WriteOnly));
    QVERIFY(program.write(m_old) == m_old.size());
    // Linux refuses to run a file that is still open for writing, so it is closed before any test
    // starts it.
    program.close();
    // This is mode 0755, set explicitly so that the umask has no say; replacesAndStarts() expects
    // the same mode on the new program.
    QVERIFY(program.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
                                   | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther));
    // The marks file lies beside bin, not in it, because the tests list bin to show that nothing
    // but Kelvo is left there. The variable is inherited by the updater and by the programs it
    // starts.
    qputenv("KELVO_STANDIN_MARK", m_dir->filePath(QStringLiteral("marks")).toUtf8());
    m_service.clearLog();
    m_output.clear();
}

void TestUpdater::cleanup()
{
    // The pids come from the marks file, so this has to happen before the directory is deleted.
    stopStandins();
    m_dir.reset();
}

std::unique_ptr<QProcess> TestUpdater::startUpdater(const QString &url, const QString &language, const QString &display)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // With a display given, the updater opens a real X11 window there; otherwise the platform is
    // the one in the inherited environment.
    if (!display.isEmpty()) {
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        env.insert(QStringLiteral("QT_XCB_GL_INTEGRATION"), QStringLiteral("none"));
        env.insert(QStringLiteral("DISPLAY"), display);
    }
    m_output.clear();
    std::unique_ptr<QProcess> updater(new QProcess);
    updater->setProcessEnvironment(env);
    // The arguments by position: the update object, the program to replace, the address for the
    // download log, its form body and the language number.
    updater->start(kUpdater, {updateObject(url), m_program, m_service.url(kLogPath.mid(1)), kForm, language});
    if (!updater->waitForStarted(5000))
        return nullptr;
    return updater;
}

bool TestUpdater::waitFor(QProcess &updater, const QString &text, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeoutMs) {
        // The state is taken before the read, so output written just before the exit is still
        // searched before giving up.
        const bool ended = updater.state() == QProcess::NotRunning;
        m_output += QString::fromUtf8(updater.readAllStandardError());
        // Text that an earlier call already read counts too, so a step reported quickly is not
        // lost between two calls.
        if (m_output.contains(text))
            return true;
        if (ended)
            return false;
        updater.waitForReadyRead(20);
    }
    return false;
}

// Returns "done", the line that starts at "[updater] failed" with its reason, or a text of its own
// for the other endings. After 30 seconds without an outcome the text is empty, apart from a
// possible remark about the window, and matches no expectation.
QString TestUpdater::runToOutcome(const QString &url)
{
    std::unique_ptr<QProcess> updater = startUpdater(url);
    if (!updater)
        return QStringLiteral("did not start");
    QElapsedTimer timer;
    timer.start();
    QString outcome;
    while (timer.elapsed() < 30000 && outcome.isEmpty()) {
        // Read after looking at the state, so that nothing it wrote before ending is missed.
        const bool endedBefore = updater->state() == QProcess::NotRunning;
        m_output += QString::fromUtf8(updater->readAllStandardError());
        // On failure the text is cut at the end of its line: "[updater] failed: x" followed by
        // more output gives just "[updater] failed: x".
        if (m_output.contains(QStringLiteral("[updater] done")))
            outcome = QStringLiteral("done");
        else if (m_output.contains(QStringLiteral("[updater] failed")))
            outcome = m_output.mid(m_output.indexOf(QStringLiteral("[updater] failed"))).section('\n', 0, 0);
        else if (endedBefore)
            outcome = QStringLiteral("ended without an outcome");
        else
            updater->waitForReadyRead(20);
    }
    if (outcome == QStringLiteral("done")) {
        // Success ends the updater by itself, with 0.
        if (!ended(*updater) || updater->exitStatus() != QProcess::NormalExit
            || updater->exitCode() != 0)
            outcome = QStringLiteral("done, but did not end with 0: %1 %2 %3")
                          .arg(updater->state()).arg(updater->exitStatus()).arg(updater->exitCode());
    } else {
        // A failure stays on screen until the window is closed.
        QTest::qWait(200);
        // The remark is added to the outcome so that refusesAndKeepsTheOld() can check for it
        // without a second return value.
        if (updater->state() != QProcess::Running)
            outcome += QStringLiteral(" (and the window went away)");
        updater->kill();
        updater->waitForFinished(5000);
    }
    return outcome;
}

QStringList TestUpdater::marks() const
{
    QStringList names;
    const QString text = QString::fromUtf8(readFile(m_dir->filePath(QStringLiteral("marks"))));
    // A line "new 4242" gives "new"; skipping empty parts drops the piece after the last line
    // break.
    for (const QString &line : text.split('\n', Qt::SkipEmptyParts))
        names << line.section(' ', 0, 0);
    return names;
}

void TestUpdater::stopStandins()
{
    if (!m_dir)
        return;
    // Programs started by the updater or detached are not children of this process, so the pids
    // they wrote are the way to reach them.
    const QString text = QString::fromUtf8(readFile(m_dir->filePath(QStringLiteral("marks"))));
    for (const QString &line : text.split('\n', Qt::SkipEmptyParts)) {
        const pid_t pid = pid_t(line.section(' ', 1, 1).toInt());
        // A line without a number gives 0, and kill() with 0 would signal the test's own process
        // group.
        if (pid > 0)
            ::kill(pid, SIGKILL);
    }
}

void TestUpdater::replacesAndStarts_data()
{
    QTest::addColumn<QString>("package");
    QTest::newRow("the program file") << "new";
    QTest::newRow("a ZIP holding it") << "zip";
}

void TestUpdater::replacesAndStarts()
{
    QFETCH(QString, package);
    QCOMPARE(runToOutcome(m_service.url(QStringLiteral("files/") + package)), QStringLiteral("done"));
    QCOMPARE(readFile(m_program), m_new);
    // The old program's mode is kept.
    QCOMPARE(mode(m_program), 0755);
    // Hidden files are listed as well, so a temporary or backup file left under a dot name would
    // show up.
    QCOMPARE(QDir(m_dir->filePath(QStringLiteral("bin"))).entryList(QDir::Files | QDir::Hidden),
             QStringList{QStringLiteral("Kelvo")});
    // The new program may write its mark after the updater has ended, hence the repeated
    // comparison.
    QTRY_COMPARE(marks(), QStringList{QStringLiteral("new")});

    // The download log went to the address of the third argument, with the fourth as its body.
    QList<QJsonObject> posts;
    for (const QJsonObject &request : m_service.requests())
        if (request.value("method").toString() == QStringLiteral("POST"))
            posts << request;
    // The package download is a request too, but not a POST; exactly one log entry may be sent per
    // update.
    QCOMPARE(posts.size(), 1);
    QCOMPARE(posts.first().value("path").toString(), kLogPath);
    QCOMPARE(posts.first().value("body").toString(), kForm);
    QCOMPARE(posts.first().value("headers").toObject().value("Content-Type").toString(),
             QStringLiteral("application/x-www-form-urlencoded"));
}

void TestUpdater::refusesAndKeepsTheOld_data()
{
    QTest::addColumn<QString>("url");        // "%1": the local service's base address
    QTest::addColumn<bool>("untrusted");     // served with a certificate our CA did not sign
    QTest::addColumn<QString>("reason");
    QTest::addColumn<QStringList>("ran");    // stand-ins that ran, in order
    QTest::addColumn<bool>("logged");        // installed (and rolled back): the download log went

    QTest::newRow("not found") << "%1files/none" << false << "the download failed" << QStringList() << false;
    QTest::newRow("server error") << "%1status/500" << false << "the download failed" << QStringList() << false;
    QTest::newRow("cut short") << "%1files/new?stallAfter=4096&stallMs=10" << false << "the download failed"
                               << QStringList() << false;
    QTest::newRow("untrusted certificate") << "%1files/new" << true << "certificate is not trusted" << QStringList() << false;
    // This address has no "%1", so the test uses it as it stands and the service is not involved.
    QTest::newRow("plain HTTP address") << "http://127.0.0.1:9/new" << false << "incomplete" << QStringList() << false;
    QTest::newRow("a script") << "%1files/text" << false << "holds no program" << QStringList() << false;
    QTest::newRow("program for another processor") << "%1files/other-machine" << false << "holds no program"
                                                   << QStringList() << false;
    QTest::newRow("ZIP with a wrong CRC") << "%1files/zip-bad-crc" << false << "damaged" << QStringList() << false;
    QTest::newRow("ZIP holding a link") << "%1files/zip-link" << false << "damaged" << QStringList() << false;
    QTest::newRow("ZIP without it at the top") << "%1files/zip-nested" << false << "holds no program"
                                               << QStringList() << false;
    QTest::newRow("ZIP holding a script") << "%1files/zip-script" << false << "holds no program" << QStringList()
                                          << false;
    // Both remaining packages are installed before they fail, so the log is sent. This one cannot
    // be executed and leaves no mark; "quits" does run, marks itself and returns 1.
    QTest::newRow("new program cannot run") << "%1files/broken" << false << "did not start" << QStringList() << true;
    QTest::newRow("new program ends at once") << "%1files/quits" << false << "did not start"
                                              << QStringList{QStringLiteral("quits")} << true;
}

void TestUpdater::refusesAndKeepsTheOld()
{
    QFETCH(QString, url);
    QFETCH(bool, untrusted);
    QFETCH(QString, reason);
    QFETCH(QStringList, ran);
    QFETCH(bool, logged);

    // Declared at function level so that it keeps serving until the updater has finished; it is
    // started only for the untrusted row.
    LocalService impostor;
    if (untrusted) {
        impostor.setUntrustedCertificate(true);
        // The same bytes the main service offers, so the certificate is the one difference.
        impostor.addFile(QStringLiteral("new"), m_new);
        QVERIFY(impostor.start());
    }
    if (url.contains(QStringLiteral("%1")))
        url = url.arg(untrusted ? impostor.baseUrl() : m_service.baseUrl());
    const QString outcome = runToOutcome(url);
    QVERIFY2(outcome.contains(QStringLiteral("failed")) && outcome.contains(reason), qPrintable(outcome));
    QVERIFY2(!outcome.contains(QStringLiteral("went away")), qPrintable(outcome));

    // The old program, whole and runnable, and nothing beside it.
    QCOMPARE(readFile(m_program), m_old);
    QVERIFY(QFileInfo(m_program).isExecutable());
    QCOMPARE(QDir(m_dir->filePath(QStringLiteral("bin"))).entryList(QDir::Files | QDir::Hidden),
             QStringList{QStringLiteral("Kelvo")});
    // Compared before the old program is started below, which adds a mark of its own.
    QCOMPARE(marks(), ran);
    QVERIFY(QProcess::startDetached(m_program, {}));
    // Waiting for the mark also makes sure that cleanup() finds the pid of the detached program.
    QTRY_COMPARE(marks(), ran + QStringList{QStringLiteral("old")});
    int logs = 0;
    for (const QJsonObject &request : m_service.requests())
        logs += request.value("path").toString() == kLogPath;
    // A package refused before installation must send no log, while one that was installed and
    // rolled back sends one.
    QCOMPARE(logs, logged ? 1 : 0);
}

void TestUpdater::waitsForTheProgramToExit()
{
    QProcess running;
    running.start(m_program, QStringList());
    QVERIFY(running.waitForStarted(5000));
    std::unique_ptr<QProcess> updater = startUpdater(m_service.url(QStringLiteral("files/new")));
    QVERIFY(updater);
    QVERIFY(waitFor(*updater, QStringLiteral("waiting for")));
    QTest::qWait(1500);
    QVERIFY2(!m_output.contains(QStringLiteral("replacing")), qPrintable(m_output));
    // The running program was started from this very path, and its file must stay untouched while
    // it lives.
    QCOMPARE(readFile(m_program), m_old);

    QElapsedTimer sinceExit;
    running.kill();
    QVERIFY(ended(running));
    // The clock starts once the exit has been seen, so it measures the updater's reaction and its
    // replacement work, not the kill.
    sinceExit.start();
    QVERIFY2(waitFor(*updater, QStringLiteral("replaced")), qPrintable(m_output));
    // Promptly, with room for a loaded machine's syncs.
    QVERIFY2(sinceExit.elapsed() < 5000, qPrintable(QString::number(sinceExit.elapsed())));
    QVERIFY2(waitFor(*updater, QStringLiteral("[updater] done")), qPrintable(m_output));
    QVERIFY(ended(*updater));
    QCOMPARE(readFile(m_program), m_new);
}

void TestUpdater::killedAtAnyMoment_data()
{
    // The text only has to begin a reported step, which is why "waiting for" and "download log:"
    // are enough.
    QTest::addColumn<QString>("after"); // killed as soon as this step is reported
    QTest::addColumn<bool>("thenUpdate"); // a further update runs after the killed one
    for (const char *step : {"downloading", "downloaded", "waiting for", "writing", "backing up", "replacing",
                             "replaced", "sending the download log", "download log:", "started"}) {
        const QString name = QString::fromLatin1(step);
        // Two of the kill points also check that a later update succeeds and tidies up.
        QTest::newRow(step) << name << (name == QLatin1String("backing up") || name == QLatin1String("replaced"));
    }
}

void TestUpdater::killedAtAnyMoment()
{
    QFETCH(QString, after);
    QFETCH(bool, thenUpdate);
    std::unique_ptr<QProcess> updater = startUpdater(m_service.url(QStringLiteral("files/new")));
    QVERIFY(updater);
    // The prefix ties the match to the start of a message. Output is polled, so the updater may be
    // a little further on when it is killed; the checks below therefore accept either program.
    QVERIFY2(waitFor(*updater, QStringLiteral("[updater] ") + after), qPrintable(m_output));
    // On Unix this is SIGKILL, which leaves the updater no chance to clean up after itself.
    updater->kill();
    QVERIFY(ended(*updater));

    // The old program or the new one, complete, with its execute bit.
    const QByteArray now = readFile(m_program);
    // On failure the size is printed, which shows whether the file was cut short.
    QVERIFY2(now == m_old || now == m_new, qPrintable(QString::number(now.size())));
    QVERIFY(QFileInfo(m_program).isExecutable());
    // It runs. The killed updater may have started the new program just before it died, and
    // that one may mark the file late: only the program at the path may appear in it.
    const QString expected = QString::fromLatin1(now == m_old ? "old" : "new");
    QProcess run;
    run.start(m_program, QStringList());
    QVERIFY(run.waitForStarted(5000));
    QTRY_VERIFY(marks().contains(expected));
    const QStringList seen = marks();
    // Marks "new new" pass, one from the updater's start and one from this test's; "old new"
    // fails, since a program no longer at the path has run.
    QVERIFY2(seen.count(expected) == seen.size(), qPrintable(seen.join(' ')));
    run.kill();
    ended(run);

    QTest::qWait(200);
    stopStandins();
    if (!thenUpdate)
        return;
    // The next update clears what the killed one left behind.
    QFile::remove(m_dir->filePath(QStringLiteral("marks")));
    QCOMPARE(runToOutcome(m_service.url(QStringLiteral("files/new"))), QStringLiteral("done"));
    QCOMPARE(readFile(m_program), m_new);
    // After the second update nothing of the first may remain, be it a partial download or a
    // backup.
    QCOMPARE(QDir(m_dir->filePath(QStringLiteral("bin"))).entryList(QDir::Files | QDir::Hidden),
             QStringList{QStringLiteral("Kelvo")});
}

void TestUpdater::speaksTheLanguage_data()
{
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("title");
    QTest::newRow("1 Chinese") << "1" << QStringLiteral("Kelvo 软件更新");
    QTest::newRow("2 English") << "2" << QStringLiteral("Kelvo update");
    QTest::newRow("4 Spanish") << "4" << QStringLiteral("Actualización de Kelvo");
    // A number without a translation gets the same title as language 1.
    QTest::newRow("3 is no language of ours") << "3" << QStringLiteral("Kelvo 软件更新");
}

void TestUpdater::speaksTheLanguage()
{
    QFETCH(QString, language);
    QFETCH(QString, title);
    XvfbSession x;
    // Without an X server there is no window to inspect, so the test is skipped instead of
    // failing.
    if (!x.start())
        QSKIP("Xvfb is not available");
    // A slow download keeps the window up.
    std::unique_ptr<QProcess> updater
        = startUpdater(m_service.url(QStringLiteral("files/new?rateKBps=20")), language, x.display());
    QVERIFY(updater);
    unsigned long window = 0;
    QElapsedTimer timer;
    timer.start();
    // The window appears some time after the process has started, so it is looked for every 50 ms
    // for up to ten seconds; 0 means not found yet.
    while (!window && timer.elapsed() < 10000) {
        QTest::qWait(50);
        window = x.findWindow(updater->processId());
    }
    QVERIFY(window);
    QCOMPARE(x.windowTitle(window), title);
    // Closing the window cancels the update and leaves the program as it was.
    x.requestClose(window);
    // The updater must end by itself after the close request; ended() allows it five seconds.
    QVERIFY(ended(*updater));
    QCOMPARE(readFile(m_program), m_old);
    // A cancelled download must not leave a partial file beside the program.
    QCOMPARE(QDir(m_dir->filePath(QStringLiteral("bin"))).entryList(QDir::Files | QDir::Hidden),
             QStringList{QStringLiteral("Kelvo")});
}

// The test process needs no display of its own; the updater is the one that shows windows.
QTEST_GUILESS_MAIN(TestUpdater)
#include "tst_updater.moc"
