/*
 * Packs small archives with ZipBuilder, runs PackageZip on them in a temporary folder and checks
 * both the reported reason and the state of the disk afterwards. Most refusals are proved by
 * taking a listing of the whole temporary tree before the call and comparing it after, with file
 * contents read where equal sizes could hide a change. Interrupted unpacks need a real process
 * death, so the test starts its own executable again with a special argument, and main() sends
 * that copy to killedAfter() instead of the test runner. The hook and step number set there are
 * process-wide, but they live and die with the copy.
 */
#include "PackageZip.h"

#include "ZipBuilder.h"

#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <cstdio>
#include <memory>
#include <sys/mount.h>

// Test data columns carry their values in a QVariant, so both types must be known to Qt's meta
// type system before addColumn() and QFETCH can use them.
Q_DECLARE_METATYPE(ZipBuilder::Entry)
Q_DECLARE_METATYPE(QList<ZipBuilder::Entry>)

namespace {
// Its 29 bytes differ in length from the App.exe of the packages below, so a replaced program
// already shows in the sizes that snapshot() records.
const QByteArray kOldProgram("old program, installed before");

// The hook is a plain function without captures, so the step to die at is handed to it through
// this variable.
int g_killedAfter = 0;

// Called by PackageZip with the number of moves made so far; for a number other than the chosen
// one it returns and the moves go on.
void killAfterStep(int steps)
{
    // SIGKILL cannot be caught: no destructor, scope guard or error path gets to tidy up, so the
    // disk stays exactly as the last move left it.
    if (steps == g_killedAfter)
        ::raise(SIGKILL);
}

// Run by a copy of this test: unpacks zip into target (or with no zip, puts back what an unpack
// cut off left there) and is killed right after the given step of the moves.
int killedAfter(const QString &zip, const QString &target, int step)
{
    // Both the number and the hook must be set before the call below, which makes the moves.
    g_killedAfter = step;
    PackageZip::afterMoveStep = killAfterStep;
    QString error;
    const bool done = zip.isEmpty() ? PackageZip::recover(target, &error) : PackageZip::extractAll(zip, target, &error);
    // Reached only if the chosen step never came. The parent prints this text when it finds that
    // the copy was not killed.
    std::fprintf(stderr, "not killed: %s %s\n", done ? "done" : "failed", qPrintable(error));
    // A normal exit, whatever its code, counts as a failure for the parent, which waits for a
    // death by signal.
    return 3;
}
} // namespace

// Unpacking of downloaded packages: what is accepted lands with sane modes, anything hostile is
// refused whole and leaves no trace.
class TestPackageZip : public QObject
{
    Q_OBJECT

private slots:
    // QtTest calls this before each test function and again before each data row, so no row sees
    // the files of another.
    void init();

    void unpacksTree();
    // QtTest pairs a slot with the one of the same name plus "_data", which fills the table of
    // rows; renaming one without the other would leave the test without its rows.
    void modes_data();
    void modes();
    void replacesFilesAndLinks();
    void hostileRefused_data();
    void hostileRefused();
    void folderLinkLeadingOutsideRefused();
    void conflictCleared_data();
    void conflictCleared();
    void lateFailureRestoresInstallation();
    void staleStagingRemoved();
    void killedWhileMoving_data();
    void killedWhileMoving();
    void fullDiskSaysSo();
    void filePaths_data();
    void filePaths();
    void missingTargetCreatedAndDroppedOnRefusal();
    void notAZip_data();
    void notAZip();

private:
    // Returns the path of the written package, or an empty string if it could not be written. A
    // second call with the same name overwrites the first package.
    QString writeZip(const QList<ZipBuilder::Entry> &entries, const QString &name = QStringLiteral("pkg.zip"));
    // Every path below the temporary folder with its size or link target, the package excluded.
    QStringList snapshot() const;
    // A file that is missing or cannot be opened gives the same empty result as an empty file, so
    // a test for an empty file has to check that it exists as well.
    static QByteArray content(const QString &path);
    static bool writeFile(const QString &path, const QByteArray &bytes);

    // Held by pointer so that init() can put a new folder in its place; destroying the old one
    // deletes its whole tree.
    std::unique_ptr<QTemporaryDir> m_tmp;
    // The installation folder that packages are unpacked into.
    QString m_target;
    // A sibling of the target inside the same temporary folder: "../outside/x" seen from the
    // target ends up here, where snapshot() would show it.
    QString m_outside;
};

void TestPackageZip::init()
{
    m_tmp = std::make_unique<QTemporaryDir>();
    QVERIFY(m_tmp->isValid());
    m_target = m_tmp->filePath(QStringLiteral("data"));
    m_outside = m_tmp->filePath(QStringLiteral("outside"));
    QVERIFY(QDir().mkpath(m_target));
    QVERIFY(QDir().mkpath(m_outside));
    QVERIFY(writeFile(m_target + QStringLiteral("/keep.txt"), "kept"));
    // An installed program, of another length than any package's.
    QVERIFY(writeFile(m_target + QStringLiteral("/App.exe"), kOldProgram));
}

// Written below the temporary folder but beside the target, so the package itself never counts as
// part of the installation.
QString TestPackageZip::writeZip(const QList<ZipBuilder::Entry> &entries, const QString &name)
{
    const QString path = m_tmp->filePath(name);
    return writeFile(path, ZipBuilder::bytes(entries)) ? path : QString();
}

QStringList TestPackageZip::snapshot() const
{
    QStringList out;
    // Hidden entries bring staging folders into the listing, and System brings in dangling links,
    // which QDir leaves out otherwise. Links are listed but not entered, as FollowSymlinks is not
    // given.
    QDirIterator it(m_tmp->path(), QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info(path);
        // Lets a test write further packages between two snapshots, as killedWhileMoving() does
        // with refused.zip, without making them differ.
        if (info.suffix() == QLatin1String("zip"))
            continue;
        // The path is cut to start after the temporary folder, as in "/data/keep.txt 4". A link
        // shows its target instead of a size, since size() would describe the file it points to.
        // Contents are not compared: two files of equal length look the same here.
        out << path.mid(m_tmp->path().size()) + QLatin1Char(' ')
                   + (info.isSymLink() ? info.symLinkTarget() : QString::number(info.size()));
    }
    // QDirIterator promises no order, so two listings of the same tree are comparable only once
    // sorted.
    out.sort();
    return out;
}

QByteArray TestPackageZip::content(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool TestPackageZip::writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    // QFile buffers its writes, so flush() is part of the result: a write that fails only when the
    // buffer goes out is reported here and not lost in the destructor.
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.flush();
}

void TestPackageZip::unpacksTree()
{
    // The array starts uninitialized because the loop below sets every byte of it.
    QByteArray big(300000, Qt::Uninitialized);
    // A pattern that varies from byte to byte: i = 1 gives 7919 >> 3 = 989, of which the low byte
    // 221 is kept. The product is taken unsigned because the last one, 299999 * 7919 = 2375692081,
    // fits 32 bits but not a signed int.
    for (int i = 0; i < big.size(); ++i)
        big[i] = char((quint32(i) * 7919u) >> 3);
    // One entry is stored without compression, so both ways of reading data are covered by the
    // same package.
    ZipBuilder::Entry stored = ZipBuilder::file("res/stored.bin", "plain bytes");
    stored.deflate = false;
    const QString zip = writeZip({ZipBuilder::file("App.exe", big, true), ZipBuilder::folder("res/"),
                                  stored, ZipBuilder::file("res/deep/more/a.txt", "a"),
                                  ZipBuilder::file("./dot/b.txt", "b"), ZipBuilder::file("empty.dat", "")});
    QVERIFY(PackageZip::check(zip));
    QString error;
    QVERIFY2(PackageZip::extractAll(zip, m_target, &error), qPrintable(error));
    QCOMPARE(content(m_target + "/App.exe"), big);
    QCOMPARE(content(m_target + "/res/stored.bin"), QByteArray("plain bytes"));
    QCOMPARE(content(m_target + "/res/deep/more/a.txt"), QByteArray("a"));
    QCOMPARE(content(m_target + "/dot/b.txt"), QByteArray("b"));
    // content() could not tell an empty file from a missing one, so its existence is what is
    // checked.
    QVERIFY(QFileInfo(m_target + "/empty.dat").isFile());
    QCOMPARE(content(m_target + "/keep.txt"), QByteArray("kept"));
    // No staging folder is left.
    QCOMPARE(QDir(m_target).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList({"App.exe", "dot", "empty.dat", "keep.txt", "res"}));
}

// The rows expect one of two results: 0755 if the archive records the file as executable or the
// caller names it as the program, otherwise 0644. Write permission for group and others is never
// taken over from the archive.
void TestPackageZip::modes_data()
{
    QTest::addColumn<ZipBuilder::Entry>("entry");
    QTest::addColumn<QString>("program");   // named to the unpack as the program it starts
    QTest::addColumn<int>("mode");

    QTest::newRow("plain file") << ZipBuilder::file("f", "x") << "" << 0644;
    QTest::newRow("executable") << ZipBuilder::file("f", "x", true) << "" << 0755;
    ZipBuilder::Entry loose = ZipBuilder::file("f", "x");
    // 0100000 marks a regular file in a Unix mode and 0666 lets everyone write; what must land is
    // 0644, or 0755 when the same entry is named as the program.
    loose.unixMode = 0100666;
    QTest::newRow("world-writable in the archive") << loose << "" << 0644;
    QTest::newRow("world-writable program") << loose << "f" << 0755;
    ZipBuilder::Entry groupExec = ZipBuilder::file("f", "x");
    groupExec.unixMode = 0104770;   // set-uid, group-writable, group-executable
    QTest::newRow("set-uid group program") << groupExec << "" << 0755;
    // An entry made on a DOS-type host has no Unix permissions to go by, so the program's name
    // alone decides whether the file becomes executable.
    ZipBuilder::Entry fat = ZipBuilder::file("f", "x");
    fat.fatHost = true;
    QTest::newRow("made on FAT") << fat << "" << 0644;
    // Naming some other file as the program must not make this one executable.
    QTest::newRow("made on FAT, another file is the program") << fat << "g" << 0644;
    QTest::newRow("made on FAT, the program") << fat << "f" << 0755;
    ZipBuilder::Entry ntfs = fat;
    ntfs.dosHost = 11;
    QTest::newRow("made on NTFS") << ntfs << "" << 0644;
    QTest::newRow("made on NTFS, the program") << ntfs << "f" << 0755;
}

void TestPackageZip::modes()
{
    QFETCH(ZipBuilder::Entry, entry);
    QFETCH(QString, program);
    QFETCH(int, mode);
    const QString zip = writeZip({entry});
    // Without an error string to fill: the caller may pass null if the reason does not matter.
    QVERIFY(PackageZip::extractAll(zip, m_target, nullptr, program));
    const QFileInfo info(m_target + "/f");
    QVERIFY(info.isFile());
    const QFile::Permissions p = info.permissions();
    int bits = 0;
    // Qt's permission flags have other values than the Unix bits, so they are translated one by
    // one. The flags for the current user, which permissions() returns as well, are left out by
    // not being in the table.
    const QPair<QFile::Permission, int> table[] = {
        {QFile::ReadOwner, 0400}, {QFile::WriteOwner, 0200}, {QFile::ExeOwner, 0100},
        {QFile::ReadGroup, 040},  {QFile::WriteGroup, 020},  {QFile::ExeGroup, 010},
        {QFile::ReadOther, 04},   {QFile::WriteOther, 02},   {QFile::ExeOther, 01}};
    for (const auto &row : table)
        bits |= (p & row.first) ? row.second : 0;
    // Compared as octal text so that a failure reads like "666" against "644" and not as decimal
    // numbers.
    QCOMPARE(QString::number(bits, 8), QString::number(mode, 8));
}

void TestPackageZip::replacesFilesAndLinks()
{
    // An old program, and a link that someone left where a package file goes.
    QVERIFY(writeFile(m_target + "/App.exe", "old program, longer than the new one"));
    const QString victim = m_outside + "/victim.txt";
    QVERIFY(writeFile(victim, "untouched"));
    // Opening notes.txt for writing would follow this link and change the victim outside the
    // target; the link itself has to be replaced.
    QVERIFY(QFile::link(victim, m_target + "/notes.txt"));

    const QString zip = writeZip({ZipBuilder::file("App.exe", "new", true), ZipBuilder::file("notes.txt", "notes")});
    QVERIFY(PackageZip::extractAll(zip, m_target));
    QCOMPARE(content(m_target + "/App.exe"), QByteArray("new"));
    QVERIFY(!QFileInfo(m_target + "/notes.txt").isSymLink());
    QCOMPARE(content(m_target + "/notes.txt"), QByteArray("notes"));
    QCOMPARE(content(victim), QByteArray("untouched"));
}

// Each row gives the entries that follow a valid App.exe and a piece of the message expected, so a
// package refused for some other reason fails the test too.
void TestPackageZip::hostileRefused_data()
{
    QTest::addColumn<QList<ZipBuilder::Entry>>("entries");
    QTest::addColumn<QString>("reason");

    // Each package starts with a good program, which must not remain either.
    const ZipBuilder::Entry program = ZipBuilder::file("App.exe", "program", true);
    // The program goes in front, which makes it entry 0 and the first entry of the row entry 1.
    // The rows that set localRecordOf to 1 count on this order.
    auto row = [&](const char *name, const QList<ZipBuilder::Entry> &rest, const char *reason) {
        QTest::newRow(name) << (QList<ZipBuilder::Entry>{program} + rest) << QString::fromLatin1(reason);
    };
    // Below the target "data" this path resolves to "outside/x" next to it, a folder that exists,
    // so a file written there would succeed and appear in the snapshot.
    row("a/../../x", {ZipBuilder::file("a/../../outside/x", "boom")}, "\"..\"");
    row("../x", {ZipBuilder::file("../outside/x", "boom")}, "\"..\"");
    row("..\\x", {ZipBuilder::file("..\\outside\\x", "boom")}, "\"..\"");
    row("trailing ..", {ZipBuilder::folder("a/..")}, "\"..\"");
    row("absolute path", {ZipBuilder::file(QFile::encodeName(m_outside + "/x"), "boom")}, "absolute");
    row("drive letter", {ZipBuilder::file("C:/x", "boom")}, "absolute");
    // The order matters: were the link created first, the plain name "link/x" would then lead out
    // of the target without any ".." in it.
    row("symlink then a file through it",
        {ZipBuilder::symlink("link", QFile::encodeName(m_outside)), ZipBuilder::file("link/x", "boom")},
        "symbolic link");
    row("symlink alone", {ZipBuilder::symlink("lib.so", "/etc/passwd")}, "symbolic link");

    ZipBuilder::Entry badCrc = ZipBuilder::file("res/a.txt", "payload");
    // The data is intact and only the recorded checksum is wrong, so nothing but comparing the two
    // can find it.
    badCrc.overrideCrc = true;
    badCrc.crc = 0x12345678;
    row("wrong CRC", {badCrc}, "CRC");
    ZipBuilder::Entry cutStored = ZipBuilder::file("res/b.txt", QByteArray(4000, 's'));
    cutStored.deflate = false;
    cutStored.cutBytes = 1000;
    // Another entry follows, so the missing bytes lie in the middle of the archive and not at the
    // end of the file, where a short read would give them away.
    row("truncated stored entry", {cutStored, ZipBuilder::file("z.txt", "z")}, "cut short");
    ZipBuilder::Entry cutDeflated = ZipBuilder::file("res/c.txt", QByteArray(40000, 'd') + QByteArray(2000, 'e'));
    cutDeflated.cutBytes = 20;
    row("truncated deflated entry", {cutDeflated, ZipBuilder::file("z.txt", "z")}, "bytes instead of");
    ZipBuilder::Entry longer = ZipBuilder::file("res/d.txt", "short");
    longer.overrideSize = true;
    // The entry claims 5000 bytes while its data holds the 5 of "short".
    longer.size = 5000;
    row("size larger than the data", {longer}, "bytes instead of");
    // Inflating stops as soon as the data outgrows its record.
    ZipBuilder::Entry bomb = ZipBuilder::file("res/bomb.bin", QByteArray(4 << 20, '\0'));
    bomb.overrideSize = true;
    bomb.size = 1000;
    row("more data than recorded", {bomb}, "more data than recorded");
    ZipBuilder::Entry odd = ZipBuilder::file("res/odd.bin", "x");
    odd.method = 14;
    row("unknown compression", {odd}, "unknown compression");
    // A claim no data in the file can back is refused without being allocated.
    ZipBuilder::Entry huge = ZipBuilder::file("res/e.txt", "tiny");
    huge.overrideSize = true;
    // 2147483632, just below the largest signed 32-bit number, so the claim does not fail by
    // turning negative.
    huge.size = 0x7ffffff0;
    row("size no data in the file can reach", {huge}, "bytes instead of");
    // The length is given because QByteArray would otherwise stop at the zero: 6 bytes of
    // "ok.txt", the zero and 7 bytes of "../../x" make 14. Code that treats the name as a C string
    // would see just "ok.txt".
    ZipBuilder::Entry nul = ZipBuilder::file(QByteArray("ok.txt\0../../x", 14), "boom");
    row("name with a zero byte", {nul}, "zero byte");
    // ("./" would be the top folder: a name ending in "/" is a folder.)
    row("nameless file", {ZipBuilder::file(".", "boom")}, "file without a name");
    // "res" would have to be a file for the first entry and a folder for the second.
    row("file and folder of one path", {ZipBuilder::file("res", "f"), ZipBuilder::file("res/x", "x")},
        "both a file and a folder");
    // Here the clash is with the program that the lambda puts in front of the row.
    row("program used as a folder", {ZipBuilder::folder("App.exe/")}, "both a file and a folder");
    // Names starting with ".unpack-" belong to the staging folders; staleStagingRemoved() shows
    // that such folders are deleted from the target.
    row("staging name", {ZipBuilder::file(".unpack-abc/x", "x")}, "reserved name");
    // Records over the data of others: a small file unpacks to many times its size.
    ZipBuilder::Entry again = ZipBuilder::file("res/copy2.bin", QByteArray(100000, 'c'));
    // Entry 1 is copy1.bin, as the program is entry 0. The third entry is copied from this one and
    // so points at the same record: 100000 bytes of data would unpack to 300000.
    again.localRecordOf = 1;
    ZipBuilder::Entry third = again;
    third.name = "res/copy3.bin";
    row("records over one local record", {ZipBuilder::file("res/copy1.bin", QByteArray(100000, 'c')), again, third},
        "overlaps another entry");
    // A whole entry hidden inside the stored data of another, read twice.
    ZipBuilder::Entry inner = ZipBuilder::file("res/inner.txt", "inner");
    inner.deflate = false;
    // The inner archive has to be built before localRecordOf and localDelta are set below, while
    // the entry still describes an ordinary record of its own.
    const QByteArray innerZip = ZipBuilder::bytes({inner});
    // A local record is a fixed header of 30 bytes, the name and the data: 30 + 13 + 5 = 48 bytes
    // here. Keeping just these drops the inner archive's directory. The outer entry is stored, so
    // they stand in the package as they are.
    ZipBuilder::Entry outer = ZipBuilder::file("res/outer.bin", innerZip.left(30 + inner.name.size() + 5));
    outer.deflate = false;
    inner.localRecordOf = 1;
    // Skips the header and the name of the outer record, 30 + 13 = 43 bytes, and so arrives at the
    // first byte of its data, where the inner record begins.
    inner.localDelta = 30 + outer.name.size();
    row("entry inside another's data", {outer, inner}, "overlaps another entry");
}

// check() and extractAll() must refuse with the same reason, and neither may change anything on
// the disk, a leftover staging folder included.
void TestPackageZip::hostileRefused()
{
    QFETCH(QList<ZipBuilder::Entry>, entries);
    QFETCH(QString, reason);
    const QString zip = writeZip(entries);
    const QStringList before = snapshot();

    QString error;
    QVERIFY(!PackageZip::check(zip, &error));
    QVERIFY2(error.contains(reason), qPrintable(error));
    QCOMPARE(snapshot(), before);

    // Emptied so that the reason found next can only come from extractAll().
    error.clear();
    QVERIFY(!PackageZip::extractAll(zip, m_target, &error, QStringLiteral("App.exe")));
    QVERIFY2(error.contains(reason), qPrintable(error));
    QCOMPARE(snapshot(), before);
    // Read as well because the snapshot knows sizes only.
    QCOMPARE(content(m_target + "/App.exe"), kOldProgram);
    // The snapshot ends at the temporary folder, so a file that landed in the root of the file
    // system needs a check of its own.
    QVERIFY(!QFileInfo::exists("/x"));
}

void TestPackageZip::folderLinkLeadingOutsideRefused()
{
    // A folder of the target that is a link out of it is not followed.
    QVERIFY(QFile::link(m_outside, m_target + "/sub"));
    const QString zip = writeZip({ZipBuilder::file("App.exe", "p", true), ZipBuilder::file("sub/x", "boom")});
    const QStringList before = snapshot();
    QString error;
    QVERIFY(!PackageZip::extractAll(zip, m_target, &error));
    QVERIFY2(error.contains("outside"), qPrintable(error));
    QCOMPARE(snapshot(), before);
}

void TestPackageZip::conflictCleared_data()
{
    QTest::addColumn<QString>("standing");   // what stands where the package's folder "res" goes

    QTest::newRow("a file") << "file";
    QTest::newRow("a link to a file outside") << "link";
    QTest::newRow("a dangling link") << "dangling";
}

// What stands in the way is removed and a real folder takes its place; for a link this concerns
// the link alone, and the file it points to keeps its content.
void TestPackageZip::conflictCleared()
{
    QFETCH(QString, standing);
    const QString res = m_target + "/res";
    const QString victim = m_outside + "/victim.txt";
    QVERIFY(writeFile(victim, "untouched"));
    if (standing == "file") {
        QVERIFY(writeFile(res, "a file of an older version"));
    } else {
        // Nothing creates "gone", so that link dangles: exists() is false for it although its name
        // is taken.
        QVERIFY(QFile::link(standing == "link" ? victim : m_outside + "/gone", res));
    }

    const QString zip = writeZip({ZipBuilder::file("App.exe", "p", true), ZipBuilder::file("res/deep/x", "x")});
    QString error;
    QVERIFY2(PackageZip::extractAll(zip, m_target, &error), qPrintable(error));
    // isDir() follows links and would accept a link to a folder, hence the second condition.
    QVERIFY(QFileInfo(res).isDir() && !QFileInfo(res).isSymLink());
    QCOMPARE(content(res + "/deep/x"), QByteArray("x"));
    QCOMPARE(content(m_target + "/App.exe"), QByteArray("p"));
    QCOMPARE(content(victim), QByteArray("untouched"));
    QCOMPARE(QDir(m_target).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
             QStringList({"App.exe", "keep.txt", "res"}));
}

void TestPackageZip::lateFailureRestoresInstallation()
{
    // The installed version: the program (from init), a file where the new version has a
    // folder, and a file the new version replaces.
    for (const char *name : {"res", "notes.txt"}) {
        QVERIFY(writeFile(m_target + "/" + name, QByteArray("old ") + name));
    }
    // Its name is too long to be created: the last entry fails after the others were placed.
    const QString zip = writeZip({ZipBuilder::file("App.exe", "p", true), ZipBuilder::file("res/x", "x"),
                                  ZipBuilder::file("notes.txt", "new notes"), ZipBuilder::file(QByteArray(300, 'n'), "n")});
    // The archive itself is in order, so check() accepts it. The failure shows only when a file of
    // 300 characters is to be created, while Linux file systems commonly allow 255 bytes.
    QVERIFY(PackageZip::check(zip));
    const QStringList before = snapshot();
    QString error;
    QVERIFY(!PackageZip::extractAll(zip, m_target, &error));
    QVERIFY2(error.contains("cannot place"), qPrintable(error));
    QCOMPARE(snapshot(), before);
    QCOMPARE(content(m_target + "/App.exe"), kOldProgram);
    QCOMPARE(content(m_target + "/res"), QByteArray("old res"));
    QCOMPARE(content(m_target + "/notes.txt"), QByteArray("old notes.txt"));
}

void TestPackageZip::staleStagingRemoved()
{
    // What an unpack ended mid-way leaves: its staging folder with staged entries and what it
    // had moved aside, a link out of the target among them.
    const QString stale = m_target + "/.unpack-Ab12Cd";
    QVERIFY(QDir().mkpath(stale + "/sub"));
    QVERIFY(writeFile(stale + "/0", "half written"));
    const QString victim = m_outside + "/victim.txt";
    QVERIFY(writeFile(victim, "untouched"));
    // Clearing the staging folder has to remove this link without descending into it, or the
    // victim outside would be deleted with it.
    QVERIFY(QFile::link(m_outside, stale + "/old3"));
    // Here the staging name itself is a link out of the target; again the link must go and the
    // folder behind it stay.
    QVERIFY(QFile::link(m_outside, m_target + "/.unpack-XyZ987"));

    const QString zip = writeZip({ZipBuilder::file("App.exe", "p", true)});
    QString error;
    QVERIFY2(PackageZip::extractAll(zip, m_target, &error), qPrintable(error));
    QCOMPARE(QDir(m_target).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
             QStringList({"App.exe", "keep.txt"}));
    QCOMPARE(content(victim), QByteArray("untouched"));
}

void TestPackageZip::killedWhileMoving_data()
{
    QTest::addColumn<int>("step");           // killed right after this step of the moves
    QTest::addColumn<bool>("byRecover");     // put back by recover() alone, not by the next unpack
    // 0 means that no recovery is cut off. The values used stop at 9 of ten steps, so there is
    // something left to put back.
    QTest::addColumn<int>("recoverKilled");  // a first recover() killed after this step of its own
    // The steps of the package below over the installation of the test.
    const char *steps[] = {"the program kept aside", "the new program placed",
                           "the file where a folder goes kept aside", "that folder made",
                           "a file placed in it", "a folder made in it", "a file placed in that",
                           "a replaced file kept aside", "its new version placed",
                           "a new file placed, the last step"};
    // Steps count from 1, so the label at index i belongs to step i + 1. Two rows for each of the
    // ten steps, with the four below, make 24. The labels follow the order of the entries in
    // killedWhileMoving(); a change to that package has to be made here too.
    for (int i = 0; i < 10; ++i) {
        QTest::addRow("%s, then the next unpack", steps[i]) << i + 1 << false << 0;
        QTest::addRow("%s, then recover", steps[i]) << i + 1 << true << 0;
    }
    // Putting the ten steps back takes ten steps too; it can be cut off as well.
    for (int undone : {1, 4, 7, 9})
        QTest::addRow("every step made, putting back killed after %d", undone) << 10 << true << undone;
}

// Kills an unpack in a child process, optionally kills a recovery as well, then has this process
// finish putting back and expects the exact tree from before. The next full unpack must then
// succeed.
void TestPackageZip::killedWhileMoving()
{
    QFETCH(int, step);
    QFETCH(bool, byRecover);
    QFETCH(int, recoverKilled);
    // The installed version: the program (from init), a file where the new version has a
    // folder, and a file the new version replaces.
    QVERIFY(writeFile(m_target + "/res", "old res"));
    QVERIFY(writeFile(m_target + "/notes.txt", "old notes"));
    const QString zip = writeZip({ZipBuilder::file("App.exe", "new program", true), ZipBuilder::file("res/x", "x"),
                                  ZipBuilder::file("res/deep/y", "y"), ZipBuilder::file("notes.txt", "new notes"),
                                  ZipBuilder::file("new.txt", "new")});
    const QStringList before = snapshot();

    // Runs a copy of this executable, as the signal would end the test itself. Returns true only
    // if the copy died by a signal within 30 seconds.
    auto killed = [&](int at, const QString &package) {
        QProcess child;
        // main() expects exactly five arguments with the program's name. An empty package still
        // counts as one and makes the copy run recover() instead of an unpack.
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("--killed-after"), QString::number(at), package, m_target});
        // QProcess reports death by a signal as CrashExit. A copy that ran to its end has not met
        // the step, and its message is printed.
        if (!child.waitForFinished(30000) || child.exitStatus() != QProcess::CrashExit) {
            qWarning("%s", child.readAllStandardError().constData());
            return false;
        }
        return true;
    };
    QVERIFY(killed(step, zip));
    // Cut off: neither the old installation nor the new.
    QVERIFY(snapshot() != before);
    if (recoverKilled > 0) {
        QVERIFY(killed(recoverKilled, QString()));
        // Still not back to the old state, so the recovery below has to continue from a
        // half-finished one.
        QVERIFY(snapshot() != before);
    }

    QString error;
    if (byRecover) {
        QVERIFY2(PackageZip::recover(m_target, &error), qPrintable(error));
    } else {
        // Put back before anything of the next package is looked at, and whatever comes of it.
        QVERIFY(writeFile(m_tmp->filePath("refused.zip"), "no archive"));
        // This package is sure to fail, so the old installation can only be back because
        // extractAll() repaired it before looking at the archive.
        QVERIFY(!PackageZip::extractAll(m_tmp->filePath("refused.zip"), m_target, &error));
        QVERIFY2(error.contains("not a ZIP"), qPrintable(error));
    }
    QCOMPARE(snapshot(), before);
    QCOMPARE(content(m_target + "/App.exe"), kOldProgram);
    QCOMPARE(content(m_target + "/res"), QByteArray("old res"));
    // "old notes" and "new notes" are both 9 bytes long, so the snapshot above could not tell them
    // apart.
    QCOMPARE(content(m_target + "/notes.txt"), QByteArray("old notes"));
    QCOMPARE(content(m_target + "/keep.txt"), QByteArray("kept"));

    // And the package lands whole next time.
    QVERIFY2(PackageZip::extractAll(zip, m_target, &error), qPrintable(error));
    QCOMPARE(content(m_target + "/App.exe"), QByteArray("new program"));
    QCOMPARE(content(m_target + "/res/deep/y"), QByteArray("y"));
    QCOMPARE(content(m_target + "/notes.txt"), QByteArray("new notes"));
    QCOMPARE(QDir(m_target).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
             QStringList({"App.exe", "keep.txt", "new.txt", "notes.txt", "res"}));
}

void TestPackageZip::fullDiskSaysSo()
{
    // A file system with room for the installation and little more.
    const QString small = m_tmp->filePath("small");
    QVERIFY(QDir().mkpath(small));
    // 65536 bytes hold the old program easily, while the package needs 1 << 20 = 1048576, sixteen
    // times as much. Mounting takes privileges, so the test is skipped where they are missing.
    if (::mount("tmpfs", QFile::encodeName(small).constData(), "tmpfs", 0, "size=65536") != 0)
        QSKIP("cannot mount a small file system here (needs root)");
    // The QVERIFY macros return from the function on failure, so the unmounting is left to a
    // guard. It has to happen before the temporary folder is deleted; MNT_DETACH takes the mount
    // away even if something still uses it.
    const auto unmount = qScopeGuard([&] { ::umount2(QFile::encodeName(small).constData(), MNT_DETACH); });
    QVERIFY(writeFile(small + "/App.exe", kOldProgram));
    const QStringList before = QDir(small).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);

    const QString zip = writeZip({ZipBuilder::file("App.exe", QByteArray(1 << 20, 'p'), true)});
    QString error;
    QVERIFY(!PackageZip::extractAll(zip, small, &error));
    QVERIFY2(error.contains("No space left on device"), qPrintable(error));
    QCOMPARE(QDir(small).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), before);
    QCOMPARE(content(small + "/App.exe"), kOldProgram);
}

void TestPackageZip::filePaths_data()
{
    QTest::addColumn<QList<ZipBuilder::Entry>>("entries");
    // As an empty list stands for a refusal, a package that is accepted but holds no files cannot
    // be expressed as a row.
    QTest::addColumn<QStringList>("paths");   // empty: refused

    QTest::newRow("tree") << QList<ZipBuilder::Entry>{ZipBuilder::file("App.exe", "p"), ZipBuilder::folder("res/"),
                                                     ZipBuilder::file("res/a.txt", "a")}
                          << QStringList({"App.exe", "res/a.txt"});
    // Qt's reader shows these two as "App.exe"; they unpack as written.
    QTest::newRow("leading dot") << QList<ZipBuilder::Entry>{ZipBuilder::file(".App.exe", "p")}
                                 << QStringList({".App.exe"});
    QTest::newRow("leading dots") << QList<ZipBuilder::Entry>{ZipBuilder::file("..App.exe", "p")}
                                  << QStringList({"..App.exe"});
    QTest::newRow("current folder") << QList<ZipBuilder::Entry>{ZipBuilder::file("./App.exe", "p")}
                                    << QStringList({"App.exe"});
    QTest::newRow("backslashes") << QList<ZipBuilder::Entry>{ZipBuilder::file("res\\App.exe", "p")}
                                 << QStringList({"res/App.exe"});
    QTest::newRow("absolute path refused") << QList<ZipBuilder::Entry>{ZipBuilder::file("/App.exe", "p")}
                                           << QStringList();
    // Folders by their name's "/", whatever their attributes say.
    ZipBuilder::Entry fatFolder = ZipBuilder::folder("res/");
    fatFolder.fatHost = true;
    fatFolder.unixMode = 0100644; // the archive bit, not the folder bit
    QTest::newRow("folder made on FAT without its folder bit")
        << QList<ZipBuilder::Entry>{ZipBuilder::file("App.exe", "p"), fatFolder, ZipBuilder::file("res/a.txt", "a")}
        << QStringList({"App.exe", "res/a.txt"});
    ZipBuilder::Entry fileModeFolder = ZipBuilder::folder("res/");
    fileModeFolder.unixMode = 0100644;
    QTest::newRow("folder with a file's Unix mode")
        << QList<ZipBuilder::Entry>{ZipBuilder::file("App.exe", "p"), fileModeFolder, ZipBuilder::file("res/a.txt", "a")}
        << QStringList({"App.exe", "res/a.txt"});
    QTest::newRow("empty folder without its folder bit")
        << QList<ZipBuilder::Entry>{ZipBuilder::file("App.exe", "p"), fatFolder} << QStringList({"App.exe"});
}

void TestPackageZip::filePaths()
{
    QFETCH(QList<ZipBuilder::Entry>, entries);
    QFETCH(QStringList, paths);
    const QString zip = writeZip(entries);
    // Filled beforehand so that a list that was appended to, and not replaced, fails the
    // comparison.
    QStringList listed{"stale"};
    QString error;
    // An empty expected list turns the expected result to false.
    QCOMPARE(PackageZip::filePaths(zip, &listed, &error), !paths.isEmpty());
    if (paths.isEmpty()) {
        QVERIFY(error.contains("absolute"));
        return;
    }
    QCOMPARE(listed, paths);
    // What is listed is what lands, and no other file.
    QVERIFY2(PackageZip::extractAll(zip, m_target, &error), qPrintable(error));
    for (const QString &path : qAsConst(paths))
        QVERIFY2(QFileInfo(m_target + "/" + path).isFile(), qPrintable(path));
    // The reverse check: the loop above finds files that are missing, this one finds files that
    // were never listed.
    QDirIterator it(m_target, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        // Cuts off the target and the slash after it, leaving a path such as "res/a.txt" in the
        // form of the list.
        const QString path = it.next().mid(m_target.size() + 1);
        // keep.txt and App.exe were put there by init(), so they may be present without being
        // listed, as App.exe is in the row for ".App.exe".
        QVERIFY2(paths.contains(path) || path == "keep.txt" || path == "App.exe", qPrintable(path));
    }
}

void TestPackageZip::missingTargetCreatedAndDroppedOnRefusal()
{
    // Neither "fresh" nor "data" in it exists yet, so more than one level has to be created.
    const QString fresh = m_tmp->filePath("fresh/data");
    const QString good = writeZip({ZipBuilder::file("App.exe", "p", true)}, "good.zip");
    QVERIFY(PackageZip::extractAll(good, fresh));
    QCOMPARE(content(fresh + "/App.exe"), QByteArray("p"));

    const QString other = m_tmp->filePath("other");
    const QString bad = writeZip({ZipBuilder::file("App.exe", "p", true), ZipBuilder::symlink("l", "/")}, "bad.zip");
    QVERIFY(!PackageZip::extractAll(bad, other));
    // A target that did not exist before the refused unpack must not exist after it, not even as
    // an empty folder.
    QVERIFY(!QFileInfo::exists(other));
}

void TestPackageZip::notAZip_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("reason");

    const QByteArray good = ZipBuilder::bytes({ZipBuilder::file("App.exe", QByteArray(5000, 'p'), true),
                                               ZipBuilder::file("b.txt", "b")});
    QTest::newRow("empty file") << QByteArray() << "not a ZIP";
    QTest::newRow("text") << QByteArray("hello, this is no archive at all") << "not a ZIP";
    // The end record stands at the tail of a ZIP file, so the first half does not contain it.
    QTest::newRow("cut in half") << good.left(good.size() / 2) << "no end";
    QByteArray shortDirectory = good;
    // The end record claims one more entry than the directory holds.
    shortDirectory[shortDirectory.size() - 22 + 10] = char(3);
    QTest::newRow("directory shorter than announced") << shortDirectory << "incomplete";
    QTest::newRow("no entries") << ZipBuilder::bytes({}) << "not a ZIP";
}

void TestPackageZip::notAZip()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, reason);
    const QString zip = m_tmp->filePath("odd.zip");
    QVERIFY(writeFile(zip, bytes));
    const QStringList before = snapshot();
    QString error;
    QVERIFY(!PackageZip::extractAll(zip, m_target, &error));
    QVERIFY2(error.contains(reason), qPrintable(error));
    QCOMPARE(snapshot(), before);
    QVERIFY(!PackageZip::check(zip));
    // A path where no file exists must be reported as a file that cannot be opened, and not as a
    // bad archive.
    QVERIFY(!PackageZip::check(m_tmp->filePath("missing.zip"), &error));
    QVERIFY(error.contains("cannot open"));
}

int main(int argc, char *argv[])
{
    // Needed in both roles: the parent asks the application object for the path of its own
    // executable to start the copy.
    QCoreApplication app(argc, argv);
    // Tested before qExec(), which would take the arguments for its own and reject them. The five
    // are the program, the option, the step, the package and the target.
    if (argc == 5 && qstrcmp(argv[1], "--killed-after") == 0)
        return killedAfter(QFile::decodeName(argv[3]), QFile::decodeName(argv[4]), QByteArray(argv[2]).toInt());
    TestPackageZip test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_packagezip.moc"
