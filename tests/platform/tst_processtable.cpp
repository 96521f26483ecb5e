#include "OtherUser.h"
#include "ProcessTable.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

using platform::killProcessesByImageName;
using platform::listProcesses;
using platform::processListText;

namespace {

// Names of this test process alone: other tests of the same user (this one too, in other build
// folders) may end programs named after their catalogues, or by these names.
QString tagged(const char *text)
{
    return QString::fromUtf8(text).replace(QStringLiteral("Pt"),
                                           QStringLiteral("Pt%1").arg(QCoreApplication::applicationPid()));
}

bool listed(const QString &image, qint64 pid)
{
    for (const platform::ProcessEntry &p : listProcesses()) {
        if (p.pid == pid)
            return p.imageName == image;
    }
    return false;
}

} // namespace

class TestProcessTable : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void listsProgramsOfThisUser();
    void killsByImageNameIgnoringCase();
    void otherUsersProcessesLeftAlone();

private:
    QProcess *startCopy(const QString &image);

    QTemporaryDir m_dir{QStringLiteral("/tmp/kpt-XXXXXX")};
    QString m_sleep;
    QList<QProcess *> m_processes;
};

void TestProcessTable::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_sleep = QStandardPaths::findExecutable(QStringLiteral("sleep"));
    QVERIFY(!m_sleep.isEmpty());
}

void TestProcessTable::cleanup()
{
    for (QProcess *p : qAsConst(m_processes)) {
        p->kill();
        p->waitForFinished(3000);
    }
    qDeleteAll(m_processes);
    m_processes.clear();
}

// A copy of sleep under the image name, running for a minute.
QProcess *TestProcessTable::startCopy(const QString &image)
{
    const QString path = m_dir.filePath(image);
    if (!QFile::exists(path) && !QFile::copy(m_sleep, path))
        return nullptr;
    auto *p = new QProcess;
    m_processes << p;
    p->start(path, {QStringLiteral("60")});
    return p->waitForStarted(5000) ? p : nullptr;
}

void TestProcessTable::listsProgramsOfThisUser()
{
    QProcess *a = startCopy(tagged("Pt DSP-8.exe"));
    QVERIFY(a);
    QTRY_VERIFY(listed(tagged("Pt DSP-8.exe"), a->processId()));
    QVERIFY(processListText().contains(tagged("Pt DSP-8.exe %1\n").arg(a->processId())));
    // This test itself, by its program's name.
    QVERIFY(listed(QStringLiteral("tst_processtable"), ::getpid()));

    // A program removed while it runs keeps its name.
    QVERIFY(QFile::remove(m_dir.filePath(tagged("Pt DSP-8.exe"))));
    QVERIFY(listed(tagged("Pt DSP-8.exe"), a->processId()));
}

void TestProcessTable::killsByImageNameIgnoringCase()
{
    QProcess *a = startCopy(tagged("Pt Amp4.exe"));
    QProcess *b = startCopy(tagged("Pt Amp4.exe"));
    QProcess *other = startCopy(tagged("Pt Amp4.exe.bak"));
    QVERIFY(a && b && other);
    QTRY_VERIFY(listed(tagged("Pt Amp4.exe"), b->processId()));

    QCOMPARE(killProcessesByImageName(tagged("Pt Amp4.exe").toUpper()), 2);
    // Gone from the list when the call returns, reaped or not.
    QVERIFY(!processListText().contains(tagged("Pt Amp4.exe ")));
    QVERIFY(a->waitForFinished(5000) && b->waitForFinished(5000));
    QCOMPARE(a->exitStatus(), QProcess::CrashExit);
    QCOMPARE(other->state(), QProcess::Running);
    QCOMPARE(killProcessesByImageName(tagged("Pt Amp4.exe")), 0);
}

void TestProcessTable::otherUsersProcessesLeftAlone()
{
    OtherUser other;
    if (!other.unavailable().isEmpty())
        QSKIP(qPrintable(other.unavailable()));
    QVERIFY(other.isValid());
    const QString image = tagged("Pt Other.exe");
    const QString path = other.copy(m_sleep, image);
    QVERIFY(!path.isEmpty());
    // The process id is the copy's.
    auto *p = new QProcess;
    m_processes << p;
    p->start(other.program(), other.arguments({path, "60"}));
    QVERIFY(p->waitForStarted(5000));
    const QString exeLink = QStringLiteral("/proc/%1/exe").arg(p->processId());
    QTRY_COMPARE_WITH_TIMEOUT(QFile::symLinkTarget(exeLink), path, 5000);

    QVERIFY(!processListText().contains(image));
    QCOMPARE(killProcessesByImageName(image, 200), 0);
    QCOMPARE(p->state(), QProcess::Running);
}

QTEST_GUILESS_MAIN(TestProcessTable)
#include "tst_processtable.moc"
