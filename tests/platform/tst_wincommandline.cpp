#include "WinCommandLine.h"

#include <QtTest>

using platform::buildWinCommandLine;
using platform::quoteWinArgument;
using platform::splitWinCommandLine;

class TestWinCommandLine : public QObject
{
    Q_OBJECT

private slots:
    void quoting_data();
    void quoting();
    void roundTrip_data();
    void roundTrip();
    void splitting_data();
    void splitting();
};

void TestWinCommandLine::quoting_data()
{
    QTest::addColumn<QString>("item");
    QTest::addColumn<QString>("written");
    QTest::newRow("plain") << "autolink" << "autolink";
    QTest::newRow("empty") << "" << "\"\"";
    QTest::newRow("blank") << "a b" << "\"a b\"";
    QTest::newRow("tab") << "a\tb" << "\"a\tb\"";
    QTest::newRow("quote") << "say \"hi\"" << "\"say \\\"hi\\\"\"";
    // The outer quotes are added even without a blank: a quote inside is reason enough.
    QTest::newRow("quote alone") << "\"" << "\"\\\"\"";
    // Without a blank, tab or quote the item stays bare, and backslashes not followed by a quote
    // are literal.
    QTest::newRow("backslashes without blank stay") << "a\\\\b\\" << "a\\\\b\\";
    QTest::newRow("backslash inside stays single") << "C:\\a b\\c" << "\"C:\\a b\\c\"";
    // One backslash before a quote becomes three: two stand for the backslash, the third escapes
    // the quote.
    QTest::newRow("backslashes before a quote doubled") << "a\\\"b" << "\"a\\\\\\\"b\"";
    // Two become four; otherwise the splitter would read the last one as escaping the closing
    // quote.
    QTest::newRow("backslashes before closing quote doubled") << "a b\\\\" << "\"a b\\\\\\\\\"";
    QTest::newRow("title with full-width brackets")
        << QStringLiteral("Kelvo（V1.0.0）") << QStringLiteral("Kelvo（V1.0.0）");
}

void TestWinCommandLine::quoting()
{
    QFETCH(QString, item);
    QFETCH(QString, written);
    QCOMPARE(quoteWinArgument(item), written);
}

void TestWinCommandLine::roundTrip_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("args");
    QTest::newRow("launch arguments")
        << "/data/KELVO_DSP_APP/Kelvo DSP-8.exe"
        << QStringList{QStringLiteral("Kelvo（V1.0.0）"), "autolink", "0123456789abcdef0123456789abcdef", "2.1", ""};
    QTest::newRow("all empty") << "/p" << QStringList{"", "", ""};
    QTest::newRow("blanks and tabs") << "/p" << QStringList{" ", "\t", "a  b", " lead", "trail "};
    QTest::newRow("quotes") << "/p" << QStringList{"\"", "\"\"", "a\"b", "\"quoted\""};
    QTest::newRow("backslashes") << "/p"
                                 << QStringList{"\\", "a\\", "a\\\\", "a b\\", "\\\"", "\\\\\"x", "x\\\\ y\\\\\""};
    QTest::newRow("program with blank") << "/tmp/a dir/x y.exe" << QStringList{"z"};
    QTest::newRow("program with backslashes and blank") << "C:\\a b\\c\\" << QStringList{"a b\\"};
    QTest::newRow("program ending in backslash") << "C:\\ab\\" << QStringList{"z"};
    QTest::newRow("program with tab") << "/tmp/a\tb/X.exe" << QStringList{"z"};
    QTest::newRow("no arguments") << "/p" << QStringList{};
    // The program-name rule has no escape for a quote: such a program is not written at all.
    QTest::newRow("program with a quote") << "/home/a\"b/X.exe" << QStringList{"z"};
    QTest::newRow("program with a quote and blank") << "/home/a \"b/X.exe" << QStringList{};
}

void TestWinCommandLine::roundTrip()
{
    QFETCH(QString, program);
    QFETCH(QStringList, args);
    const QString line = buildWinCommandLine(program, args);
    if (program.contains(QLatin1Char('"'))) {
        QCOMPARE(line, QString());
        QCOMPARE(splitWinCommandLine(line), QStringList());
        return;
    }
    QCOMPARE(splitWinCommandLine(line), QStringList{program} + args);
}

void TestWinCommandLine::splitting_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QStringList>("items");
    // Arguments after a program name, as the runtime's documentation tabulates them.
    QTest::newRow("quoted word") << "p \"abc\" d e" << QStringList{"p", "abc", "d", "e"};
    // Quotes may open and close within a word: d"e f"g is the single item "de fg".
    QTest::newRow("backslashes before no quote") << "p a\\\\b d\"e f\"g h"
                                                 << QStringList{"p", "a\\\\b", "de fg", "h"};
    // Three backslashes before a quote give one backslash and a literal quote, which opens
    // nothing, so the blank after b ends the item.
    QTest::newRow("odd run before quote") << "p a\\\\\\\"b c d" << QStringList{"p", "a\\\"b", "c", "d"};
    // Four give two backslashes, and the quote is then a real one that opens a quoted stretch.
    QTest::newRow("even run before quote") << "p a\\\\\\\\\"b c\" d e"
                                           << QStringList{"p", "a\\\\b c", "d", "e"};
    // The doubled quote yields one literal quote and the quoted stretch goes on; never closed, it
    // takes in the rest of the line.
    QTest::newRow("doubled quote inside quotes") << "p a\"b\"\" c d" << QStringList{"p", "ab\" c d"};
    // The program name takes no escapes.
    QTest::newRow("quoted program") << "\"C:\\a b\\\" x" << QStringList{"C:\\a b\\", "x"};
    // Blanks at either end add no empty items, and a tab separates like a blank.
    QTest::newRow("program ends at blank") << "  prog\targ  " << QStringList{"prog", "arg"};
    QTest::newRow("empty") << "" << QStringList{};
    QTest::newRow("blank") << " \t " << QStringList{};
}

void TestWinCommandLine::splitting()
{
    QFETCH(QString, line);
    QFETCH(QStringList, items);
    QCOMPARE(splitWinCommandLine(line), items);
}

QTEST_APPLESS_MAIN(TestWinCommandLine)
#include "tst_wincommandline.moc"
