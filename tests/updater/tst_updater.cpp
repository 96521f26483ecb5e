// The updater program as the launcher starts it, against the local web service, replacing a
// stand-in program file in a folder of the test's own.
#include "LocalService.h"
#include "OtherUser.h"
#include "TestPaths.h"
#include "Updater.h"
#include "UpdaterTimings.h"
#include "XvfbSession.h"
#include "ZipBuilder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <memory>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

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

// The updater's scratch folders in a temporary folder.
QStringList scratchFolders(const QString &temp)
{
    return QDir(temp).entryList({QStringLiteral("UpgradeSoftware-*")}, QDir::Dirs | QDir::Hidden);
}

// The window of process pid on the test's X server, once it shows; 0 if it does not.
unsigned long windowOf(const XvfbSession &x, qint64 pid)
{
    unsigned long window = 0;
    QElapsedTimer timer;
    timer.start();
    while (!window && timer.elapsed() < 10000) {
        QTest::qWait(50);
        window = x.findWindow(pid);
    }
    return window;
}

// What process pid holds open: the targets of its descriptors.
QStringList descriptorsOf(qint64 pid)
{
    QStringList targets;
    const QString fds = QStringLiteral("/proc/%1/fd").arg(pid);
    for (const QString &fd : QDir(fds).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot))
        targets << QFile::symLinkTarget(fds + QLatin1Char('/') + fd);
    return targets;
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
    void startsAgainOnceTheProgramHasExited_data();
    void startsAgainOnceTheProgramHasExited();
    void secondUpdateWhileAFailureIsShown();
    void neverEndingProgramIsNotStartedAgain_data();
    void neverEndingProgramIsNotStartedAgain();
    void scratchFolderGoes_data();
    void scratchFolderGoes();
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
    QProcessEnvironment updaterEnvironment() const;
    QStringList marks() const;
    qint64 markedPid(const QString &name) const;
    void stopStandins();

    LocalService m_service;
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_program;
    QByteArray m_old;
    QByteArray m_new;
    QString m_output;
    QString m_temp;            // the updater's temporary folder
    std::unique_ptr<OtherUser> m_otherUser; // the user the updater runs as, when not the test's
    QStringList m_wrapper;     // the command that runs a copy of the updater as that user
    QString m_mounted;         // a small file system mounted for one row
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
    program.close();
    QVERIFY(program.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
                                   | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther));
    qputenv("KELVO_STANDIN_MARK", m_dir->filePath(QStringLiteral("marks")).toUtf8());
    m_temp = m_dir->filePath(QStringLiteral("tmp"));
    QVERIFY(QDir().mkpath(m_temp));
    m_wrapper.clear();
    m_service.clearLog();
    m_output.clear();
}

void TestUpdater::cleanup()
{
    stopStandins();
    m_otherUser.reset();
    if (!m_mounted.isEmpty())
        ::umount2(QFile::encodeName(m_mounted).constData(), MNT_DETACH);
    m_mounted.clear();
    m_dir.reset();
}

QProcessEnvironment TestUpdater::updaterEnvironment() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    if (m_otherUser)
        env = m_otherUser->environment(env);
    env.insert(QStringLiteral("TMPDIR"), m_temp);
    return env;
}

std::unique_ptr<QProcess> TestUpdater::startUpdater(const QString &url, const QString &language, const QString &display)
{
    QProcessEnvironment env = updaterEnvironment();
    if (!display.isEmpty()) {
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        env.insert(QStringLiteral("QT_XCB_GL_INTEGRATION"), QStringLiteral("none"));
        env.insert(QStringLiteral("DISPLAY"), display);
    }
    m_output.clear();
    std::unique_ptr<QProcess> updater(new QProcess);
    updater->setProcessEnvironment(env);
    const QStringList arguments{updateObject(url), m_program, m_service.url(kLogPath.mid(1)), kForm, language};
    if (m_wrapper.isEmpty())
        updater->start(kUpdater, arguments);
    else
        updater->start(m_wrapper.first(), m_wrapper.mid(1) + arguments);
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
        // A failure stays on screen until the window is closed, after the program was started
        // again and the download log sent.
        if (!waitFor(*updater, QStringLiteral("[updater] nothing more to do"), 30000))
            outcome += QStringLiteral(" (and did not get to its end)");
        QTest::qWait(200);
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

qint64 TestUpdater::markedPid(const QString &name) const
{
    const QString text = QString::fromUtf8(readFile(m_dir->filePath(QStringLiteral("marks"))));
    for (const QString &line : text.split('\n', Qt::SkipEmptyParts))
        if (line.section(' ', 0, 0) == name)
            return line.section(' ', 1, 1).toLongLong();
    return 0;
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
    QTest::addColumn<int>("oldMode");
    QTest::addColumn<int>("newMode");
    QTest::newRow("the program file") << "new" << 0755 << 0755;
    QTest::newRow("a ZIP holding it") << "zip" << 0755 << 0755;
    // The old program's mode is kept, but never write permission for others.
    QTest::newRow("old program writable by all") << "new" << 0777 << 0755;
    QTest::newRow("old program of its owner alone") << "new" << 0700 << 0700;
}

void TestUpdater::replacesAndStarts()
{
    QFETCH(QString, package);
    QFETCH(int, oldMode);
    QFETCH(int, newMode);
    QCOMPARE(::chmod(QFile::encodeName(m_program).constData(), mode_t(oldMode)), 0);
    QCOMPARE(runToOutcome(m_service.url(QStringLiteral("files/") + package)), QStringLiteral("done"));
    QCOMPARE(readFile(m_program), m_new);
    QCOMPARE(mode(m_program), newMode);
    // The download log goes once the new program has passed its watch.
    const int watched = m_output.indexOf(QRegularExpression(QStringLiteral("\\[updater\\] \\d+ still runs after")));
    const int logged = m_output.indexOf(QStringLiteral("[updater] sending the download log"));
    QVERIFY2(watched >= 0 && logged > watched, qPrintable(m_output));
    QCOMPARE(QDir(m_dir->filePath(QStringLiteral("bin"))).entryList(QDir::Files | QDir::Hidden),
             QStringList{QStringLiteral("Kelvo")});
    QTRY_COMPARE(marks(), QStringList{QStringLiteral("new")});
    // The program it started carries neither the lock nor the scratch folder on: its own next
    // update would find them held.
    const QStringList held = descriptorsOf(markedPid(QStringLiteral("new")));
    QVERIFY(!held.isEmpty());
    for (const QString &target : held)
        QVERIFY2(!target.endsWith(QLatin1String("/updater.lock")) && !target.contains(QLatin1String("UpgradeSoftware-")),
                 qPrintable(target));

    // The download log went to the address of the third argument, with the fourth as its body.
    QList<QJsonObject> posts;
    for (const QJsonObject &request : m_service.requests())
        if (request.value("method").toString() == QStringLiteral("POST"))
            posts << request;
    QCOMPARE(posts.size(), 1);
    QCOMPARE(posts.first().value("path").toString(), kLogPath);
    QCOMPARE(posts.first().value("body").toString(), kForm);
    QCOMPARE(posts.first().value("headers").toObject().value("Content-Type").toString(),
             QStringLiteral("application/x-www-form-urlencoded"));
}

void TestUpdater::refusesAndKeepsTheOld_data()
{
    QTest::addColumn<QString>("url");        // "%1": the local service's base address
    QTest::addColumn<QString>("setting");    // what is wrong besides the package
    QTest::addColumn<QString>("reason");
    QTest::addColumn<QString>("atPath");     // the failure's text on what is at the path
    QTest::addColumn<QStringList>("ran");    // stand-ins that ran, in order: the old one last
    QTest::addColumn<bool>("logged");        // installed (and rolled back): the download log went

    const QString unchanged = QStringLiteral("The program was not changed.");
    const QString putBack = QStringLiteral("The previous version was put back.");
    const QStringList old{QStringLiteral("old")};
    QTest::newRow("not found") << "%1files/none" << "" << "the download failed" << unchanged << old << false;
    QTest::newRow("server error") << "%1status/500" << "" << "the download failed" << unchanged << old << false;
    QTest::newRow("cut short") << "%1files/new?stallAfter=4096&stallMs=10" << "" << "the download failed"
                               << unchanged << old << false;
    QTest::newRow("untrusted certificate") << "%1files/new" << "untrusted" << "certificate is not trusted"
                                           << unchanged << old << false;
    QTest::newRow("plain HTTP address") << "http://127.0.0.1:9/new" << "" << "incomplete" << unchanged << old << false;
    QTest::newRow("a script") << "%1files/text" << "" << "holds no program" << unchanged << old << false;
    QTest::newRow("program for another processor") << "%1files/other-machine" << "" << "holds no program"
                                                   << unchanged << old << false;
    QTest::newRow("ZIP with a wrong CRC") << "%1files/zip-bad-crc" << "" << "damaged" << unchanged << old << false;
    QTest::newRow("ZIP holding a link") << "%1files/zip-link" << "" << "damaged" << unchanged << old << false;
    QTest::newRow("ZIP without it at the top") << "%1files/zip-nested" << "" << "holds no program" << unchanged
                                               << old << false;
    QTest::newRow("ZIP holding a script") << "%1files/zip-script" << "" << "holds no program" << unchanged << old
                                          << false;
    QTest::newRow("read-only program folder") << "%1files/new" << "read-only" << "cannot be written" << unchanged
                                              << old << false;
    QTest::newRow("full file system") << "%1files/new" << "full" << "the disk is full" << unchanged << old << false;
    QTest::newRow("new program cannot run") << "%1files/broken" << "" << "did not start" << putBack << old << true;
    QTest::newRow("new program fails its watch") << "%1files/quits" << "" << "did not start" << putBack
                                                 << QStringList{QStringLiteral("quits"), QStringLiteral("old")}
                                                 << true;
    // The first one, whose download is cut short, starts the old program again; the second
    // starts nothing.
    QTest::newRow("a second updater") << "%1files/new" << "second" << "another update is already running"
                                      << unchanged << old << false;
    // The link is not replaced by a file, nor is the file it leads to.
    QTest::newRow("program path is a link") << "%1files/new" << "link" << "the program path is a symbolic link"
                                            << unchanged << old << false;
}

void TestUpdater::refusesAndKeepsTheOld()
{
    QFETCH(QString, url);
    QFETCH(QString, setting);
    QFETCH(QString, reason);
    QFETCH(QString, atPath);
    QFETCH(QStringList, ran);
    QFETCH(bool, logged);

    LocalService impostor;
    if (setting == QLatin1String("untrusted")) {
        impostor.setUntrustedCertificate(true);
        impostor.addFile(QStringLiteral("new"), m_new);
        QVERIFY(impostor.start());
    }
    if (setting == QLatin1String("read-only")) {
        // An ordinary user, whose program lies in a folder of another (as root, every folder
        // could be written). It runs its own copy of the updater, beside its own temporary folder.
        m_otherUser = std::make_unique<OtherUser>();
        if (!m_otherUser->unavailable().isEmpty())
            QSKIP(qPrintable(m_otherUser->unavailable()));
        QVERIFY(m_otherUser->isValid());
        QCOMPARE(::chmod(QFile::encodeName(m_dir->path()).constData(), 0755), 0);
        const QString closed = OtherUser::blockedOnTheWay(m_dir->path());
        if (!closed.isEmpty())
            QSKIP(qPrintable(QStringLiteral("the test's folder lies in %1, which another user cannot enter")
                                 .arg(closed)));
        QFile marks(m_dir->filePath(QStringLiteral("marks")));
        QVERIFY(marks.open(QIODevice::WriteOnly));
        marks.close();
        QVERIFY(marks.setPermissions(QFileDevice::Permissions(0x6666)));
        m_temp = m_otherUser->ownedFolder(QStringLiteral("tmp"));
        const QString updater = m_otherUser->copy(kUpdater, QStringLiteral("UpgradeSoftware"));
        QVERIFY(!m_temp.isEmpty() && !updater.isEmpty());
        m_wrapper = QStringList{m_otherUser->program()} + m_otherUser->arguments({updater});
    }
    if (setting == QLatin1String("full")) {
        // Room for the old program and not one page more.
        const QString bin = m_dir->filePath(QStringLiteral("bin"));
        const QByteArray options = QByteArray("size=") + QByteArray::number((m_old.size() / 4096 + 2) * 4096);
        if (::mount("tmpfs", QFile::encodeName(bin).constData(), "tmpfs", 0, options.constData()) != 0)
            QSKIP("cannot mount a small file system here (needs root)");
        m_mounted = bin;
        QFile program(m_program);
        QVERIFY(program.open(QIODevice::WriteOnly));
        QVERIFY(program.write(m_old) == m_old.size());
        QVERIFY(program.flush());
        program.close();
        QCOMPARE(::chmod(QFile::encodeName(m_program).constData(), 0755), 0);
    }
    std::unique_ptr<QProcess> first;
    if (setting == QLatin1String("second")) {
        first = startUpdater(m_service.url(QStringLiteral("files/new?stallAfter=4096&stallMs=3000")));
        QVERIFY(first);
        QVERIFY2(waitFor(*first, QStringLiteral("[updater] downloading")), qPrintable(m_output));
    }
    if (setting == QLatin1String("link")) {
        const QString real = m_dir->filePath(QStringLiteral("real/Kelvo"));
        QVERIFY(QDir().mkpath(m_dir->filePath(QStringLiteral("real"))));
        QVERIFY(QFile::rename(m_program, real));
        QVERIFY(QFile::link(real, m_program));
    }
    if (url.contains(QStringLiteral("%1")))
        url = url.arg(setting == QLatin1String("untrusted") ? impostor.baseUrl() : m_service.baseUrl());
    const QString outcome = runToOutcome(url);
    QVERIFY2(outcome.contains(QStringLiteral("failed")) && outcome.contains(reason), qPrintable(outcome));
    QVERIFY2(!outcome.contains(QStringLiteral("went away")) && !outcome.contains(QStringLiteral("its end")),
             qPrintable(outcome));
    // The window says what is at the path.
    QVERIFY2(outcome.contains(atPath), qPrintable(outcome));
    if (first) {
        // The second updater started nothing; the first one goes on to its own end.
        QVERIFY2(!m_output.contains(QStringLiteral("again")), qPrintable(m_output));
        QCOMPARE(marks(), QStringList());
        m_output.clear();
        QVERIFY2(waitFor(*first, QStringLiteral("[updater] nothing more to do"), 30000), qPrintable(m_output));
        first->kill();
        ended(*first);
    }

    // The old program, whole and runnable, nothing beside it, and running again.
    QCOMPARE(QFileInfo(m_program).isSymLink(), setting == QLatin1String("link"));
    QCOMPARE(readFile(m_program), m_old);
    QVERIFY(QFileInfo(m_program).isExecutable());
    QCOMPARE(QDir(m_dir->filePath(QStringLiteral("bin"))).entryList(QDir::Files | QDir::Hidden),
             QStringList{QStringLiteral("Kelvo")});
    QTRY_COMPARE_WITH_TIMEOUT(marks(), ran, 10000);
    QTest::qWait(200);
    QCOMPARE(marks(), ran);
    int logs = 0;
    for (const QJsonObject &request : m_service.requests())
        logs += request.value("path").toString() == kLogPath;
    QCOMPARE(logs, logged ? 1 : 0);
    if (logged) {
        // Put back first, then the service hears of it.
        const int restored = m_output.indexOf(QStringLiteral("[updater] restored"));
        QVERIFY2(restored >= 0 && restored < m_output.indexOf(QStringLiteral("[updater] sending")),
                 qPrintable(m_output));
    }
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

void TestUpdater::startsAgainOnceTheProgramHasExited_data()
{
    QTest::addColumn<bool>("closed"); // the failure's window closed at once
    QTest::newRow("window left open") << false;
    QTest::newRow("window closed at the failure") << true;
}

void TestUpdater::startsAgainOnceTheProgramHasExited()
{
    QFETCH(bool, closed);
    XvfbSession x;
    if (closed && !x.start())
        QSKIP("Xvfb is not available");
    // The launcher is still closing when the download fails: no second copy beside it.
    QProcess running;
    running.start(m_program, QStringList());
    QVERIFY(running.waitForStarted(5000));
    QTRY_COMPARE(marks(), QStringList{QStringLiteral("old")});
    std::unique_ptr<QProcess> updater
        = startUpdater(m_service.url(QStringLiteral("files/none")), QStringLiteral("2"), closed ? x.display() : QString());
    QVERIFY(updater);
    QVERIFY2(waitFor(*updater, QStringLiteral("[updater] failed")), qPrintable(m_output));
    if (closed) {
        const unsigned long window = windowOf(x, updater->processId());
        QVERIFY(window);
        x.requestClose(window);
        // Gone from the screen, but still waiting to start the program again.
        QTRY_VERIFY(!x.findWindow(updater->processId()));
    }
    QTest::qWait(1500);
    QCOMPARE(updater->state(), QProcess::Running);
    QCOMPARE(marks(), QStringList{QStringLiteral("old")});
    running.kill();
    QVERIFY(ended(running));
    QVERIFY2(waitFor(*updater, QStringLiteral("[updater] nothing more to do")), qPrintable(m_output));
    QTRY_COMPARE(marks(), (QStringList{QStringLiteral("old"), QStringLiteral("old")}));
    if (closed) {
        // Its work done, it ends by itself, as a failure.
        QVERIFY(ended(*updater, 10000));
        QCOMPARE(updater->exitStatus(), QProcess::NormalExit);
        QCOMPARE(updater->exitCode(), 1);
    } else {
        QTest::qWait(200);
        QCOMPARE(updater->state(), QProcess::Running);
    }
    updater->kill();
    ended(*updater);
}

void TestUpdater::secondUpdateWhileAFailureIsShown()
{
    // The first attempt fails and stays on screen. The old program came back and offers the
    // update again, and the user accepts it once the package is there.
    std::unique_ptr<QProcess> first = startUpdater(m_service.url(QStringLiteral("files/none")));
    QVERIFY(first);
    QVERIFY2(waitFor(*first, QStringLiteral("[updater] nothing more to do")), qPrintable(m_output));
    QTRY_COMPARE(marks(), QStringList{QStringLiteral("old")});

    std::unique_ptr<QProcess> second = startUpdater(m_service.url(QStringLiteral("files/new")));
    QVERIFY(second);
    QVERIFY2(waitFor(*second, QStringLiteral("[updater] waiting for")), qPrintable(m_output));
    // The launcher ends after the hand-over.
    stopStandins();
    QVERIFY2(waitFor(*second, QStringLiteral("[updater] done")), qPrintable(m_output));
    QVERIFY(ended(*second));
    QCOMPARE(second->exitCode(), 0);
    QCOMPARE(readFile(m_program), m_new);
    QTRY_COMPARE(marks(), (QStringList{QStringLiteral("old"), QStringLiteral("new")}));
    // The first failure is still on screen.
    QCOMPARE(first->state(), QProcess::Running);
    first->kill();
    ended(*first);
}

void TestUpdater::neverEndingProgramIsNotStartedAgain_data()
{
    QTest::addColumn<QString>("package");
    QTest::addColumn<QString>("reason");
    QTest::newRow("package in place") << "files/new" << "Kelvo is still running";
    QTest::newRow("download failed") << "files/none" << "the download failed";
}

void TestUpdater::neverEndingProgramIsNotStartedAgain()
{
    // The launcher never ends: the program is neither replaced nor started a second time. Run
    // in this process, with a short wait.
    QFETCH(QString, package);
    QFETCH(QString, reason);
    QProcess running;
    running.start(m_program, QStringList());
    QVERIFY(running.waitForStarted(5000));
    QTRY_COMPARE(marks(), QStringList{QStringLiteral("old")});

    const UpdaterTimings timings = g_updaterTimings;
    const QByteArray temp = qgetenv("TMPDIR");
    const auto restore = qScopeGuard([&] {
        g_updaterTimings = timings;
        qputenv("TMPDIR", temp);
    });
    g_updaterTimings.exitWaitMs = 1500;
    qputenv("TMPDIR", QFile::encodeName(m_temp));
    UpdaterArguments arguments;
    QString why;
    QVERIFY2(UpdaterArguments::parse({updateObject(m_service.url(package)), m_program,
                                      m_service.url(kLogPath.mid(1)), kForm, QStringLiteral("2")},
                                     &arguments, &why),
             qPrintable(why));
    {
        Updater updater(arguments, UpdaterTexts::forLanguage(2));
        QSignalSpy finished(&updater, &Updater::finished);
        QSignalSpy over(&updater, &Updater::ended);
        updater.start();
        QTRY_COMPARE_WITH_TIMEOUT(over.count(), 1, 30000);
        QCOMPARE(finished.count(), 1);
        QCOMPARE(finished.first().at(0).toBool(), false);
        QVERIFY2(finished.first().at(1).toString().contains(reason), qPrintable(finished.first().at(1).toString()));
    }
    QTest::qWait(500);
    QCOMPARE(marks(), QStringList{QStringLiteral("old")});
    QCOMPARE(readFile(m_program), m_old);
    QCOMPARE(running.state(), QProcess::Running);
    running.kill();
    ended(running);
}

void TestUpdater::scratchFolderGoes_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("terminated"); // SIGTERM once the download runs
    QTest::newRow("a normal end") << "files/new" << false;
    QTest::newRow("SIGTERM") << "files/new?rateKBps=5" << true;
}

void TestUpdater::scratchFolderGoes()
{
    QFETCH(QString, url);
    QFETCH(bool, terminated);
    // One left by a killed updater, and one of a living updater (held by it).
    const QString stale = m_temp + QStringLiteral("/UpgradeSoftware-stale1");
    QVERIFY(QDir().mkpath(stale + QStringLiteral("/sub")));
    QFile leftover(stale + QStringLiteral("/package"));
    QVERIFY(leftover.open(QIODevice::WriteOnly));
    leftover.close();
    const QString held = m_temp + QStringLiteral("/UpgradeSoftware-held01");
    QVERIFY(QDir().mkpath(held));
    const int heldFd = ::open(QFile::encodeName(held).constData(), O_RDONLY | O_DIRECTORY);
    QVERIFY(heldFd >= 0 && ::flock(heldFd, LOCK_EX) == 0);

    std::unique_ptr<QProcess> updater = startUpdater(m_service.url(url));
    QVERIFY(updater);
    QVERIFY2(waitFor(*updater, QStringLiteral("[updater] downloading")), qPrintable(m_output));
    QVERIFY2(m_output.contains(QStringLiteral("removed the stale scratch folder %1").arg(stale)), qPrintable(m_output));
    QCOMPARE(scratchFolders(m_temp).size(), 2);
    if (terminated) {
        QCOMPARE(::kill(pid_t(updater->processId()), SIGTERM), 0);
        QVERIFY(ended(*updater, 10000));
        QCOMPARE(readFile(m_program), m_old);
    } else {
        QVERIFY2(waitFor(*updater, QStringLiteral("[updater] done")), qPrintable(m_output));
        QVERIFY(ended(*updater));
        QCOMPARE(readFile(m_program), m_new);
    }
    QCOMPARE(updater->exitStatus(), QProcess::NormalExit);
    QCOMPARE(scratchFolders(m_temp), QStringList{QStringLiteral("UpgradeSoftware-held01")});
    ::close(heldFd);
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
    if (!x.start())
        QSKIP("Xvfb is not available");
    // A slow download keeps the window up.
    std::unique_ptr<QProcess> updater
        = startUpdater(m_service.url(QStringLiteral("files/new?rateKBps=20")), language, x.display());
    QVERIFY(updater);
    const unsigned long window = windowOf(x, updater->processId());
    QVERIFY(window);
    QCOMPARE(x.windowTitle(window), title);
    // Closing the window cancels the update and leaves the program as it was.
    x.requestClose(window);
    QVERIFY(ended(*updater));
    QCOMPARE(readFile(m_program), m_old);
    QCOMPARE(QDir(m_dir->filePath(QStringLiteral("bin"))).entryList(QDir::Files | QDir::Hidden),
             QStringList{QStringLiteral("Kelvo")});
}

// The test process needs no display of its own; the updater is the one that shows windows.
QTEST_GUILESS_MAIN(TestUpdater)
#include "tst_updater.moc"
