/*
 * Checks the text packing, hashing, logging and command helpers against fixed strings or against
 * facts read from the host. Qt Test runs a function ending in _data first and then calls its
 * partner once per row, where QFETCH picks up the columns by name. compressToHex and
 * decompressFromHex are tested apart on known hex and then chained in roundTrip. The log test
 * shares g_captured with the message handler it installs. The machine id test builds its expected
 * value from md5Hex and cpuIdString, so a mistake in those shows up in their own tests, not there.
 */
#include "SharedHelpers.h"

#include <QRegularExpression>
#include <QtTest>

class TestSharedHelpers : public QObject
{
    Q_OBJECT

private slots:
    void compress_data();
    void compress();
    void decompress_data();
    void decompress();
    void roundTrip_data();
    void roundTrip();
    void md5();
    void logLineEscapes();
    void runCommandStripsHeader_data();
    void runCommandStripsHeader();
    void cpuIdForm();
    void machineIdFallsBackOrHashes();
};

void TestSharedHelpers::compress_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("stored");
    QTest::newRow("empty has no header") << QString() << QString();
    // The first eight hex digits are the text length, big-endian: 00000003 for the three bytes of
    // "abc". The zlib stream follows from 789c on and ends in its checksum, 024d0127.
    QTest::newRow("abc") << QStringLiteral("abc") << QStringLiteral("00000003789c4b4c4a0600024d0127");
}

void TestSharedHelpers::compress()
{
    QFETCH(QString, text);
    QFETCH(QString, stored);
    QCOMPARE(compressToHex(text), stored);
}

void TestSharedHelpers::decompress_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("text");
    // QCOMPARE treats a null and an empty QString as equal, so the rows that expect QString() show
    // only that no text comes back.
    QTest::newRow("empty") << QString() << QString();
    QTest::newRow("zero length, no stream") << QStringLiteral("00000000") << QString();
    QTest::newRow("upper case") << QStringLiteral("00000003789C4B4C4A0600024D0127") << QStringLiteral("abc");
    QTest::newRow("blanks and line breaks") << QStringLiteral("00000003 789c4b4c\r\n4a0600024d0127") << QStringLiteral("abc");
    QTest::newRow("not hex") << QStringLiteral("hello world") << QString();
    // The last digit is 8 where the good stream has 7, so the data unpacks but no longer matches
    // its checksum.
    QTest::newRow("damaged stream") << QStringLiteral("00000003789c4b4c4a0600024d0128") << QString();
    QTest::newRow("truncated stream") << QStringLiteral("00000003789c4b4c") << QString();
    // The header is only a size hint: a small error in it still gives the text...
    QTest::newRow("length header too large") << QStringLiteral("00000064789c4b4c4a0600024d0127") << QStringLiteral("abc");
    // ...but a size no stream of this length can reach is refused before anything is allocated.
    QTest::newRow("length header beyond any stream") << QStringLiteral("10000000789c4b4c4a0600024d0127") << QString();
}

void TestSharedHelpers::decompress()
{
    QFETCH(QString, stored);
    QFETCH(QString, text);
    QCOMPARE(decompressFromHex(stored), text);
}

void TestSharedHelpers::roundTrip_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("back");
    QTest::newRow("ascii") << QStringLiteral("{\"macList\":[]}") << QStringLiteral("{\"macList\":[]}");
    QTest::newRow("chinese") << QStringLiteral("正在检测设备") << QStringLiteral("正在检测设备");
    QTest::newRow("long") << QString(5000, QLatin1Char('x')) << QString(5000, QLatin1Char('x'));
    // Deflate's best ratio, close to the bound of what a stored text may claim.
    QTest::newRow("one megabyte of one letter") << QString(1 << 20, QLatin1Char('x')) << QString(1 << 20, QLatin1Char('x'));
    const QString withNul = QStringLiteral("ab") + QChar(0) + QStringLiteral("cd");
    QTest::newRow("U+0000 cuts the text") << withNul << QStringLiteral("ab");
}

void TestSharedHelpers::roundTrip()
{
    QFETCH(QString, text);
    QFETCH(QString, back);
    QCOMPARE(decompressFromHex(compressToHex(text)), back);
}

void TestSharedHelpers::md5()
{
    QCOMPARE(md5Hex(QString()), QStringLiteral("d41d8cd98f00b204e9800998ecf8427e"));
    QCOMPARE(md5Hex(QStringLiteral("abc")), QStringLiteral("900150983cd24fb0d6963f7d28e17f72"));
    // UTF-8 bytes are hashed, not UTF-16.
    QCOMPARE(md5Hex(QStringLiteral("é")), QString::fromLatin1(
        QCryptographicHash::hash("\xc3\xa9", QCryptographicHash::Md5).toHex()));
}

// Global because a Qt message handler is a plain function and can carry no state of its own.
static QStringList g_captured;
static void captureHandler(QtMsgType, const QMessageLogContext &, const QString &msg)
{
    g_captured << msg;
}

void TestSharedHelpers::logLineEscapes()
{
    g_captured.clear();
    const QtMessageHandler old = qInstallMessageHandler(captureHandler);
    logLine(QStringLiteral("say \"hi\" 设备"));
    // Restored before the comparison, because a failing QCOMPARE returns at once and would leave
    // the capturing handler installed.
    qInstallMessageHandler(old);
    QCOMPARE(g_captured, QStringList{QStringLiteral("QTlog \"say \\\"hi\\\" 设备\"")});
}

void TestSharedHelpers::runCommandStripsHeader_data()
{
    QTest::addColumn<QString>("output");
    QTest::addColumn<QString>("header");
    QTest::addColumn<QString>("value");
    QTest::newRow("wmic-like") << QStringLiteral("UUID  \r\r\n  4C4C4544-0042 \r\n\r\n") << QStringLiteral("uuid")
                               << QStringLiteral("4C4C4544-0042");
    QTest::newRow("header any case") << QStringLiteral("ProcessorId\r\nBFEBFBFF000906EA\r\n")
                                     << QStringLiteral("processorid") << QStringLiteral("BFEBFBFF000906EA");
    QTest::newRow("inner blanks stay") << QStringLiteral("name\na b\n") << QStringLiteral("NAME")
                                       << QStringLiteral("a b");
}

void TestSharedHelpers::runCommandStripsHeader()
{
    QFETCH(QString, output);
    QFETCH(QString, header);
    QFETCH(QString, value);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QFile file(dir.filePath(QStringLiteral("out.txt")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(output.toLocal8Bit());
    // Closing flushes the buffered text; without it cat could still find the file empty.
    file.close();
    // The last word of the command line names the header to strip.
    QCOMPARE(runCommand(QStringLiteral("sh -c cat<%1 %2").arg(file.fileName(), header)), value);
}

void TestSharedHelpers::cpuIdForm()
{
    const QString id = cpuIdString();
    // Only the form can be checked, 16 upper-case hex digits, since the value depends on the
    // processor.
    QVERIFY2(QRegularExpression(QStringLiteral("^[0-9A-F]{16}$")).match(id).hasMatch(), qPrintable(id));
}

void TestSharedHelpers::machineIdFallsBackOrHashes()
{
    // The machine id file, which every user may read (the DMI product id is root's only).
    QFile machineId(QStringLiteral("/etc/machine-id"));
    const QString uuid = machineId.open(QIODevice::ReadOnly) ? QString::fromLatin1(machineId.readAll()).trimmed()
                                                              : QString();
    const QString id = getMachineId();
    // The host decides which branch runs: a missing, unreadable or blank file must lead to the
    // processor id, otherwise the trimmed content is hashed.
    if (uuid.isEmpty())
        QCOMPARE(id, cpuIdString());
    else
        QCOMPARE(id, md5Hex(uuid));
    QVERIFY(runCommand(QStringLiteral("no-such-command-kelvo")).isEmpty());
}

QTEST_GUILESS_MAIN(TestSharedHelpers)
#include "tst_sharedhelpers.moc"
