/*
 * Checks the scaling and start-up helpers against tables of exact expected values, and the widget
 * scaling on a small tree of three nested widgets. Where a slot has a partner ending in _data, Qt
 * Test runs the partner first to build the table, then runs the slot once per row, and QFETCH
 * reads that row's columns by name. Lengths are scaled by the global g_uiScale, so the tests that
 * depend on it set it first and put it back to 1.0f for the next ones.
 */
#include "AppStartup.h"
#include "UiScale.h"

#include <QLocale>
#include <QWidget>
#include <QtTest>

class TestUiScale : public QObject
{
    Q_OBJECT

private slots:
    void scaleFactor_data();
    void scaleFactor();
    void styleSheet_data();
    void styleSheet();
    void startScreen_data();
    void startScreen();
    void localeLanguage_data();
    void localeLanguage();
    void scaledLengthTruncates();
    void descendantsScaled_data();
    void descendantsScaled();
    void startupRefusalSaysWhy_data();
    void startupRefusalSaysWhy();
};

// The expected values start from dpi / 96 and come down in steps of 0.05 until the scaled 1240x780
// window is smaller than the given area. At 144 dpi on 1920x1040 the start is 1.5; 1.35 still
// needs a height of 1053, while 1.30 gives 1612x1014 and fits.
void TestUiScale::scaleFactor_data()
{
    QTest::addColumn<qreal>("dpi");
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::addColumn<float>("expected");
    QTest::addColumn<int>("windowWidth");
    QTest::addColumn<int>("windowHeight");

    QTest::newRow("fits at 96") << qreal(96) << 1920 << 1040 << 1.0f << 1240 << 780;
    QTest::newRow("small at 96, two steps") << qreal(96) << 1366 << 728 << 0.89999998f << 1115 << 701;
    // Seven steps down from 1.25 end a little above 0.9, while two steps from 1.0 end a little
    // below it. The same nominal factor therefore gives 1116x702 here and 1115x701 in the row
    // before.
    QTest::newRow("small at 120, seven steps") << qreal(120) << 1366 << 728 << 0.90000021f << 1116 << 702;
    QTest::newRow("144 on 1920x1040, four steps") << qreal(144) << 1920 << 1040 << 1.3000002f << 1612 << 1014;
    // A window exactly as large as the area counts as not fitting, so one step is taken, and 1178
    // and 741 at just under 0.95 truncate to 1177 and 740.
    QTest::newRow("exactly 1240x780, strict compare") << qreal(96) << 1240 << 780 << 0.94999999f << 1177 << 740;
    QTest::newRow("above 1 stays when it fits") << qreal(120) << 2560 << 1400 << 1.25f << 1550 << 975;
}

void TestUiScale::scaleFactor()
{
    QFETCH(qreal, dpi);
    QFETCH(int, width);
    QFETCH(int, height);
    QFETCH(float, expected);
    QFETCH(int, windowWidth);
    QFETCH(int, windowHeight);

    const float s = computeUiScale(dpi, width, height);
    // Exact single-precision value, not a fuzzy compare: widgets truncate with it.
    QCOMPARE(QString::number(double(s), 'g', 9), QString::number(double(expected), 'g', 9));
    // scaledLength takes no factor, so the computed one must be in the global before the window
    // size is compared.
    g_uiScale = s;
    QCOMPARE(scaledLength(1240), windowWidth);
    QCOMPARE(scaledLength(780), windowHeight);
    g_uiScale = 1.0f;
}

// Style sheet numbers are rounded to the nearest integer, whereas scaledLength truncates: 14 *
// 1.25 = 17.5 becomes 18, and 5 * 1.25 = 6.25 becomes 6. A number counts only when px follows it
// directly, in either case, and the unit keeps its spelling.
void TestUiScale::styleSheet_data()
{
    QTest::addColumn<QString>("sheet");
    QTest::addColumn<float>("scale");
    QTest::addColumn<QString>("expected");

    QTest::newRow("12px at 1.25") << "a{font-size:12px;}" << 1.25f << "a{font-size:15px;}";
    QTest::newRow("14px at 1.25") << "a{font-size:14px;}" << 1.25f << "a{font-size:18px;}";
    QTest::newRow("1px at 1.25") << "border:1px solid" << 1.25f << "border:1px solid";
    QTest::newRow("0px at 1.25") << "height:0px;" << 1.25f << "height:0px;";
    QTest::newRow("upper case 14PX at 1.25") << "font-size:14PX;" << 1.25f << "font-size:18PX;";
    QTest::newRow("1px at 1.5") << "border:1px solid" << 1.5f << "border:2px solid";
    QTest::newRow("several, neighbours") << "padding:5px 20px;margin:0px,0px" << 1.25f
                                         << "padding:6px 25px;margin:0px,0px";
    // Each replacement is one character longer than what it replaces, so a position taken from the
    // old text would be wrong for the second number.
    QTest::newRow("growing number keeps the rest") << "9px 9px" << 2.0f << "18px 18px";
    QTest::newRow("px at the very end") << "w:10px" << 0.9f << "w:9px";
    QTest::newRow("digits without px untouched") << "#55000000 12 px" << 1.25f << "#55000000 12 px";
    QTest::newRow("overflowing number reads as 0") << "99999999999px" << 1.25f << "0px";
}

void TestUiScale::styleSheet()
{
    QFETCH(QString, sheet);
    QFETCH(float, scale);
    QFETCH(QString, expected);
    QCOMPARE(scaleStyleSheet(sheet, scale), expected);
}

// A saved index within 0 to count - 1 is kept. Otherwise the screen that is not the primary is
// expected: with two screens and primary 1, a saved 5 gives 0. A single screen leaves only index
// 0.
void TestUiScale::startScreen_data()
{
    QTest::addColumn<int>("saved");
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("primary");
    QTest::addColumn<int>("expected");

    QTest::newRow("saved valid") << 1 << 2 << 0 << 1;
    QTest::newRow("saved 3 of two screens: the non-primary") << 3 << 2 << 0 << 1;
    QTest::newRow("primary listed second") << 5 << 2 << 1 << 0;
    QTest::newRow("negative") << -1 << 2 << 0 << 1;
    QTest::newRow("one screen") << 3 << 1 << 0 << 0;
}

void TestUiScale::startScreen()
{
    QFETCH(int, saved);
    QFETCH(int, count);
    QFETCH(int, primary);
    QFETCH(int, expected);
    QCOMPARE(startScreenIndex(saved, count, primary), expected);
}

// German stands for a language without a code of its own and gets 1, the same as English. The
// codes 1, 2 and 3 are also the ones passed to startupRefusal further down.
void TestUiScale::localeLanguage_data()
{
    QTest::addColumn<int>("language");
    QTest::addColumn<int>("expected");
    QTest::newRow("Chinese") << int(QLocale::Chinese) << 2;
    QTest::newRow("Spanish") << int(QLocale::Spanish) << 3;
    QTest::newRow("English") << int(QLocale::English) << 1;
    QTest::newRow("German") << int(QLocale::German) << 1;
}

void TestUiScale::localeLanguage()
{
    QFETCH(int, language);
    QFETCH(int, expected);
    QCOMPARE(languageForLocale(language), expected);
}

void TestUiScale::scaledLengthTruncates()
{
    // The float nearest to 1.15 lies slightly below it, so the products are just under 115 and
    // 437. Rounding instead of truncating would give those two numbers and fail here.
    g_uiScale = 1.15f;
    QCOMPARE(scaledLength(100), 114);
    QCOMPARE(scaledLength(380), 436);
    g_uiScale = 1.0f;
}

void TestUiScale::descendantsScaled_data()
{
    QTest::addColumn<bool>("fixed");
    QTest::newRow("resized") << false;
    QTest::newRow("fixed") << true;
}

void TestUiScale::descendantsScaled()
{
    QFETCH(bool, fixed);
    g_uiScale = 1.15f;
    // A failing QCOMPARE returns from the slot at once, so the reset is tied to leaving the scope
    // and the next row or test still starts from 1.0f.
    const auto reset = qScopeGuard([] { g_uiScale = 1.0f; });
    QWidget root;
    root.setGeometry(7, 9, 300, 200);
    QWidget child(&root);
    child.setGeometry(100, 380, 100, 380);
    QWidget grandchild(&child);
    grandchild.setGeometry(10, 20, 30, 40);

    scaleDescendants(&root, fixed ? DescendantSize::Fixed : DescendantSize::Resized);

    QCOMPARE(root.geometry(), QRect(7, 9, 300, 200)); // the root is its owner's to size
    QCOMPARE(child.geometry(), QRect(114, 436, 114, 436));
    // Positions stay relative to the parent: the grandchild is scaled once, not twice
    // (1.15f is a little below 1.15, so 20 and 40 truncate to 22 and 45).
    QCOMPARE(grandchild.geometry(), QRect(11, 22, 34, 45));
    // A fixed size makes minimum and maximum equal, while a widget that was merely resized keeps
    // Qt's differing defaults. Comparing the result with the flag covers both rows in one line.
    QCOMPARE(child.minimumSize() == child.maximumSize(), fixed);
    QCOMPARE(grandchild.minimumSize() == QSize(34, 45), fixed);
}

// Without a folder error the message says that the program is already running; with one, the
// reason is appended to the text unchanged. Language 3 has no text of its own and gets the English
// one.
void TestUiScale::startupRefusalSaysWhy_data()
{
    QTest::addColumn<QString>("folderError");
    QTest::addColumn<int>("language");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("text");
    QTest::newRow("held, Chinese") << QString() << 2 << "提示" << "应用运行中，请勿重复打开!";
    QTest::newRow("held, English") << QString() << 1 << "Tip" << "Program has been running!";
    QTest::newRow("held, Spanish") << QString() << 3 << "Tip" << "Program has been running!";
    const QString why = "/run/user/1000/kelvo belongs to another user";
    QTest::newRow("refused, Chinese") << why << 2 << "提示" << "无法使用程序的私有文件夹：" + why;
    QTest::newRow("refused, English") << why << 1 << "Tip" << "The program's private folder cannot be used: " + why;
}

void TestUiScale::startupRefusalSaysWhy()
{
    QFETCH(QString, folderError);
    QFETCH(int, language);
    QFETCH(QString, title);
    QFETCH(QString, text);
    const QPair<QString, QString> box = startupRefusal(folderError, language);
    QCOMPARE(box.first, title);
    QCOMPARE(box.second, text);
}

// The generated main creates the application object that the QWidget tests need. The moc output is
// included after it because the Q_OBJECT class is defined in this source file.
QTEST_MAIN(TestUiScale)
#include "tst_uiscale.moc"
