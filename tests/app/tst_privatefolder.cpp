/*
 * Tests platform::privateFolder and platform::isOwnPrivateFile on the real file system. Before a
 * test runs, init points XDG_RUNTIME_DIR at a fresh temporary folder, and cleanup puts the saved
 * value back, so a test may change the variable freely. Results are judged by the returned path,
 * by the error text and by permission bits read back from disk. The data-driven tests build one
 * kind of entry per row, and the rows with a foreign owner are skipped unless the test runs as
 * root.
 */
#include "PrivateFolder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

class TestPrivateFolder : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void createdPrivate();
    void missingRuntimeFolderIsMade();
    void fallbackWithoutRuntimeFolder();
    void openFolderOfOursIsClosed();
    void refused_data();
    void refused();
    void startableFile_data();
    void startableFile();

private:
    static int mode(const QString &path);

    std::unique_ptr<QTemporaryDir> m_dir;
    QByteArray m_savedRuntime;
};

// Uses lstat, so a symbolic link is reported itself and not what it points to. The mask drops the
// file type and leaves nine permission bits; -1 for a missing path can match no expected mode.
int TestPrivateFolder::mode(const QString &path)
{
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    return int(st.st_mode & 0777);
}

void TestPrivateFolder::init()
{
    m_savedRuntime = qgetenv("XDG_RUNTIME_DIR");
    m_dir.reset(new QTemporaryDir(QStringLiteral("/tmp/kelvo-pf-XXXXXX")));
    QVERIFY(m_dir->isValid());
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_dir->path()));
}

void TestPrivateFolder::cleanup()
{
    qputenv("XDG_RUNTIME_DIR", m_savedRuntime);
    // Destroying the QTemporaryDir also deletes what the test left inside it.
    m_dir.reset();
}

void TestPrivateFolder::createdPrivate()
{
    // Starts non-empty, so the later isEmpty check passes only if a successful call clears old
    // text.
    QString error = QStringLiteral("stale");
    const QString folder = platform::privateFolder(&error);
    QCOMPARE(folder, m_dir->filePath(QStringLiteral("kelvo")));
    QVERIFY(error.isEmpty());
    QVERIFY(QFileInfo(folder).isDir());
    QCOMPARE(mode(folder), 0700);
    // A second call finds it as it is.
    QCOMPARE(platform::privateFolder(), folder);
}

void TestPrivateFolder::missingRuntimeFolderIsMade()
{
    // Neither "a" nor "a/run" exists yet, so two levels have to be made before the private folder
    // itself.
    const QString runtime = m_dir->filePath(QStringLiteral("a/run"));
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime));
    QCOMPARE(platform::privateFolder(), runtime + QStringLiteral("/kelvo"));
    QCOMPARE(mode(runtime), 0700);
}

void TestPrivateFolder::fallbackWithoutRuntimeFolder()
{
    qunsetenv("XDG_RUNTIME_DIR");
    const QString expected = QStringLiteral("/tmp/kelvo-%1").arg(::geteuid());
    // This path lies outside m_dir and may already be in use by the same user, so it is removed
    // below only if this test made it.
    const bool existed = QFileInfo::exists(expected);
    QCOMPARE(platform::privateFolder(), expected);
    QCOMPARE(mode(expected), 0700);
    if (!existed)
        QDir().rmdir(expected); // only when it is still empty
}

void TestPrivateFolder::openFolderOfOursIsClosed()
{
    const QString folder = m_dir->filePath(QStringLiteral("kelvo"));
    QVERIFY(QDir().mkdir(folder));
    // A separate chmod, because the umask would strip bits from the mode given by mkdir. A folder
    // that is ours but too open is repaired to 0700, not refused.
    QVERIFY(::chmod(QFile::encodeName(folder).constData(), 0777) == 0);
    QCOMPARE(platform::privateFolder(), folder);
    QCOMPARE(mode(folder), 0700);
}

void TestPrivateFolder::refused_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("symbolic link to a folder") << "link";
    QTest::newRow("regular file") << "file";
    QTest::newRow("runtime folder is a file") << "parentfile";
    QTest::newRow("another user's folder") << "foreign";
}

void TestPrivateFolder::refused()
{
    QFETCH(QString, kind);
    const QString folder = m_dir->filePath(QStringLiteral("kelvo"));
    const QString target = m_dir->filePath(QStringLiteral("elsewhere"));
    if (kind == QLatin1String("link")) {
        QVERIFY(QDir().mkdir(target));
        // Differs from 0700 on purpose: the last check can then tell whether the mode was changed
        // through the link.
        QVERIFY(::chmod(QFile::encodeName(target).constData(), 0755) == 0);
        QVERIFY(QFile::link(target, folder));
    } else if (kind == QLatin1String("file")) {
        QFile file(folder);
        QVERIFY(file.open(QIODevice::WriteOnly));
    } else if (kind == QLatin1String("parentfile")) {
        QFile file(target);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The variable now names a regular file, under which no folder can be created.
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(target));
    } else {
        if (::geteuid() != 0)
            QSKIP("needs root to give a folder to another user");
        QVERIFY(QDir().mkdir(folder));
        // The mode is already right, so the owner is left as the reason for refusal.
        QVERIFY(::chmod(QFile::encodeName(folder).constData(), 0700) == 0);
        QVERIFY(::chown(QFile::encodeName(folder).constData(), 65534, 65534) == 0);
    }

    QString error;
    QCOMPARE(platform::privateFolder(&error), QString());
    QVERIFY(!error.isEmpty());
    if (kind == QLatin1String("link"))
        QCOMPARE(mode(target), 0755); // not "closed" through the link
}

void TestPrivateFolder::startableFile_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("startable");
    // Reading by others is accepted, as 0755 shows; a write bit for group (0770) or others (0702)
    // is not.
    QTest::newRow("ours, 0700") << "file" << 0700 << true;
    QTest::newRow("ours, 0755") << "file" << 0755 << true;
    QTest::newRow("group may write") << "file" << 0770 << false;
    QTest::newRow("others may write") << "file" << 0702 << false;
    QTest::newRow("another user's") << "foreign" << 0700 << false;
    QTest::newRow("a link to our file") << "link" << 0700 << false;
    QTest::newRow("a folder") << "folder" << 0700 << false;
    QTest::newRow("missing") << "missing" << 0700 << false;
}

void TestPrivateFolder::startableFile()
{
    QFETCH(QString, kind);
    QFETCH(int, mode);
    QFETCH(bool, startable);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString target = dir.filePath("real");
    QFile file(target);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    // Set on the real file before the kinds branch, so in the link row the target alone would pass
    // and the link must be what is refused.
    QCOMPARE(::chmod(QFile::encodeName(target).constData(), mode_t(mode)), 0);
    QString path = target;
    if (kind == "link") {
        path = dir.filePath("link");
        QVERIFY(QFile::link(target, path));
    } else if (kind == "folder") {
        path = dir.filePath("folder");
        QVERIFY(QDir().mkdir(path));
    } else if (kind == "missing") {
        path = dir.filePath("none");
    } else if (kind == "foreign") {
        if (::geteuid() != 0)
            QSKIP("giving a file to another user needs root");
        QCOMPARE(::chown(QFile::encodeName(target).constData(), 65534, 65534), 0);
    }
    QString why;
    QCOMPARE(platform::isOwnPrivateFile(path, &why), startable);
    // The reason stays empty exactly when the file is accepted.
    QCOMPARE(why.isEmpty(), startable);
}

// Needs no display: this main creates a QCoreApplication.
QTEST_GUILESS_MAIN(TestPrivateFolder)
#include "tst_privatefolder.moc"
