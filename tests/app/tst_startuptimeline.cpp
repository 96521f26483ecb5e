// The start-up line that the start-up benchmark reads: every marked step in order, closed by
// the first painted frame, once; nothing from windows made when start-up was not timed.
#include "StartupTimeline.h"

#include <QRegularExpression>
#include <QWidget>
#include <QtTest>

namespace {

QStringList g_lines;

void catchStartupLines(QtMsgType, const QMessageLogContext &, const QString &message)
{
    if (message.startsWith(QLatin1String("[start-up]")))
        g_lines << message;
}

} // namespace

class TestStartupTimeline : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void oneLineAtTheFirstFrame();
    void untimedWindowsLogNothing();
};

void TestStartupTimeline::init()
{
    g_lines.clear();
    qInstallMessageHandler(catchStartupLines);
}

void TestStartupTimeline::cleanup()
{
    qInstallMessageHandler(nullptr);
}

void TestStartupTimeline::oneLineAtTheFirstFrame()
{
    StartupTimeline::start();
    StartupTimeline::mark("application");
    QTest::qSleep(20);
    StartupTimeline::mark("main window, form");
    QWidget window;
    window.resize(200, 100);
    StartupTimeline::finishAtFirstFrame(&window);
    QTest::qWait(50);
    QVERIFY(g_lines.isEmpty()); // not shown, not painted
    window.show();
    QTRY_COMPARE(g_lines.size(), 1);

    const QRegularExpression line(QStringLiteral(
        "^\\[start-up\\] application ([0-9.]+) ms \\| main window, form ([0-9.]+) ms \\| first frame ([0-9.]+) ms$"));
    const QRegularExpressionMatch m = line.match(g_lines.first());
    QVERIFY2(m.hasMatch(), qPrintable(g_lines.first()));
    QVERIFY(m.captured(2).toDouble() >= 19.0);
    QVERIFY(m.captured(3).toDouble() >= 49.0);

    // Later paints and marks change nothing.
    StartupTimeline::mark("late");
    window.update();
    QTest::qWait(50);
    QCOMPARE(g_lines.size(), 1);
    QVERIFY(!StartupTimeline::summary().contains(QLatin1String("late")));
}

void TestStartupTimeline::untimedWindowsLogNothing()
{
    // The previous test finished the timeline: windows that tests create are not timed.
    StartupTimeline::mark("main window, form");
    QWidget window;
    StartupTimeline::finishAtFirstFrame(&window);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QTest::qWait(50);
    QVERIFY(g_lines.isEmpty());
}

QTEST_MAIN(TestStartupTimeline)
#include "tst_startuptimeline.moc"
