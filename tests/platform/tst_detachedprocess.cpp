/*
 * Starts programs from Windows-style command lines and checks both outcomes: lines that name
 * nothing runnable must report failure, and a good line must hand its arguments over unchanged. A
 * detached program leaves no handle to wait on, so the successful case is observed through a file
 * that the started script writes.
 */
#include "DetachedProcess.h"
#include "WinCommandLine.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using platform::buildWinCommandLine;
using platform::startDetachedCommandLine;

class TestDetachedProcess : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void refused_data();
    void refused();
    void startsWithArguments();

private:
    QString writeFile(const QString &name, const QByteArray &content, QFile::Permissions perms);
    QTemporaryDir m_dir;
};

void TestDetachedProcess::initTestCase()
{
    QVERIFY(m_dir.isValid());
}

// Returns a null string if the file can't be written in full.
QString TestDetachedProcess::writeFile(const QString &name, const QByteArray &content, QFile::Permissions perms)
{
    const QString path = m_dir.filePath(name);
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(content) != content.size())
        return QString();
    f.close();
    f.setPermissions(perms);
    return path;
}

void TestDetachedProcess::refused_data()
{
    QTest::addColumn<QString>("line");
    const QFile::Permissions rw = QFile::ReadOwner | QFile::WriteOwner;
    const QFile::Permissions rwx = rw | QFile::ExeOwner;
    QTest::newRow("empty line") << QString();
    QTest::newRow("empty program") << QStringLiteral("\"\" x");
    QTest::newRow("missing file") << buildWinCommandLine(m_dir.filePath("missing.exe"), {"a"});
    // A valid script without the execute bit, so the permission alone stops it.
    QTest::newRow("not executable")
        << buildWinCommandLine(writeFile("plain.exe", "#!/bin/sh\nexit 0\n", rw), {});
    // The reverse: executable, but 64 bytes in no program format, so the failure shows up when the
    // system tries to run it.
    QTest::newRow("not a program")
        << buildWinCommandLine(writeFile("garbage.exe", QByteArray(64, '\x7f'), rwx), {});
    // Folders carry execute bits too, as search permission, so testing that bit would not be
    // enough.
    QTest::newRow("a folder") << buildWinCommandLine(m_dir.path(), {});
}

void TestDetachedProcess::refused()
{
    QFETCH(QString, line);
    QVERIFY(!startDetachedCommandLine(line));
}

void TestDetachedProcess::startsWithArguments()
{
    const QString out = m_dir.filePath("out.txt");
    // Writes beside itself and then renames within the same folder, so out.txt never exists half
    // written and its appearance means the output is complete.
    const QString script = writeFile("with blank.exe",
                                     "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done > \"$0.tmp\"\n"
                                     "mv \"$0.tmp\" \"" + out.toUtf8() + "\"\n",
                                     QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QVERIFY(!script.isEmpty());
    // One argument for each quoting hazard: empty, blank, quote, final backslash. The brackets in
    // the output make the empty one visible as [].
    QVERIFY(startDetachedCommandLine(buildWinCommandLine(script, {"", "a b", "q\"", "c\\"})));
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(out), 10000);
    QFile f(out);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), QByteArray("[][a b][q\"][c\\]"));
}

QTEST_GUILESS_MAIN(TestDetachedProcess)
#include "tst_detachedprocess.moc"
