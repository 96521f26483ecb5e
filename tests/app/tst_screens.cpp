#include "AppGlobals.h"
#include "CheckUpgrade.h"
#include "MainWindow.h"
#include "MainWindowTestAccess.h"
#include "QMsgBox.h"
#include "ScreenPlacement.h"
#include "UiScale.h"
#include "ui_QMsgBox.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QTimer>
#include <QtTest>

#include <functional>
#include <memory>

// Stands in for a second screen in the window's screen list; it is only compared, never used.
static QScreen *const kOtherScreen = reinterpret_cast<QScreen *>(quintptr(0x20));

class TestScreens : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void startGeometry_data();
    void startGeometry();
    void placedOnStartScreen_data();
    void placedOnStartScreen();
    void storedGeometryRestored();
    void questionAfterDragEnds();
    void noQuestion_data();
    void noQuestion();
    void cancelThenAnotherChange();
    void changeWithdrawsOpenQuestion();
    void hiddenWindowHoldsQuestion();

private:
    void newWindow();
    // Arranges that the window is taken to be on the other screen, which had dpi and area.
    void comeFrom(int dpi, const QRect &area);
    // A change of the window's own screen, as its DPI signal reports it.
    void screenChangesDpi();
    static QSettings settings();
    MainWindowTestAccess in() const { return MainWindowTestAccess(m_window.get()); }

    std::unique_ptr<MainWindow> m_window;
    QScreen *m_screen = nullptr;

    // The restart question, answered by a poll timer while it runs its own event loop.
    QTimer m_poll;
    int m_questions = 0;
    QList<QPointer<QMsgBox>> m_boxes;
    QElapsedTimer m_sinceRelease;
    qint64 m_askedAfterRelease = -1;
    std::function<void(QMsgBox *)> m_answer;
};

QSettings TestScreens::settings()
{
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, "_Kelvo", "setting");
}

void TestScreens::init()
{
    settings().clear();
    g_uiScale = 1.0f;
    g_languageId = 2;
    m_screen = QGuiApplication::primaryScreen();
    QVERIFY(m_screen);
    m_questions = 0;
    m_boxes.clear();
    m_askedAfterRelease = -1;
    m_answer = [](QMsgBox *box) { QTest::mouseClick(box->ui->QB_cancel, Qt::LeftButton); };
    m_poll.setInterval(20);
    connect(&m_poll, &QTimer::timeout, this, [this] {
        QMsgBox *box = m_window ? in().msgBox() : nullptr;
        if (!box || !box->isVisible() || (!m_boxes.isEmpty() && m_boxes.last() == box))
            return;
        ++m_questions;
        m_boxes << box;
        if (m_sinceRelease.isValid() && m_askedAfterRelease < 0)
            m_askedAfterRelease = m_sinceRelease.elapsed();
        m_answer(box);
    });
    m_poll.start();
}

void TestScreens::cleanup()
{
    m_poll.stop();
    m_poll.disconnect(this);
    m_sinceRelease.invalidate();
    if (m_window && in().msgBox())
        delete in().msgBox();
    m_window.reset();
    g_uiScale = 1.0f;
}

void TestScreens::newWindow()
{
    m_window.reset();
    m_window.reset(new MainWindow(nullptr));
    // The service flow is not part of these tests.
    in().dropServiceClient();
}

void TestScreens::comeFrom(int dpi, const QRect &area)
{
    in().screens() = {kOtherScreen, m_screen};
    in().currentScreen() = kOtherScreen;
    in().screenIndex() = 0;
    in().lastScreenIndex() = 0;
    in().lastDpi() = dpi;
    in().lastAvailGeometry() = area;
}

void TestScreens::screenChangesDpi()
{
    // The screen keeps its DPI; the window's record says it had another one.
    in().lastDpi() = int(m_screen->logicalDotsPerInch()) + 48;
    emit m_screen->logicalDotsPerInchChanged(m_screen->logicalDotsPerInch());
}

void TestScreens::startGeometry_data()
{
    QTest::addColumn<QRect>("available");
    QTest::addColumn<QSize>("current");
    QTest::addColumn<bool>("stored");
    QTest::addColumn<float>("scale");
    QTest::addColumn<QRect>("expected");

    const QRect primary(0, 0, 1920, 1040);
    const QRect secondary(1920, 0, 1920, 1040);
    const QSize design(1240, 780);
    QTest::newRow("first start, primary") << primary << design << false << 1.0f << QRect(340, 95, 1240, 780);
    QTest::newRow("stored, primary") << primary << design << true << 1.0f << QRect(339, 129, 1240, 780);
    QTest::newRow("first start, secondary") << secondary << design << false << 1.0f << QRect(2260, 95, 1240, 780);
    QTest::newRow("stored, secondary") << secondary << design << true << 1.0f << QRect(2259, 129, 1240, 780);
    // 520 - 487 - 43.75 = -10.75, truncated toward zero.
    QTest::newRow("first start, 1.25") << primary << QSize(1550, 975) << false << 1.25f << QRect(185, -10, 1550, 975);
    // The stored form takes its size from the design size, whatever the current one.
    QTest::newRow("stored, 1.15, other size") << primary << QSize(1000, 700) << true << 1.15f
                                              << QRect(459, 169, 1425, 896);
    QTest::newRow("first start, area below a panel") << QRect(0, 40, 1920, 1000) << design << false << 1.0f
                                                     << QRect(340, 115, 1240, 780);
}

void TestScreens::startGeometry()
{
    QFETCH(QRect, available);
    QFETCH(QSize, current);
    QFETCH(bool, stored);
    QFETCH(float, scale);
    QFETCH(QRect, expected);
    QCOMPARE(startWindowGeometry(available, current, stored, scale), expected);
}

void TestScreens::placedOnStartScreen_data()
{
    QTest::addColumn<QVariant>("lastScreenIndex");
    QTest::newRow("nothing saved") << QVariant();
    QTest::newRow("index 0") << QVariant(0);
    QTest::newRow("index of no screen") << QVariant(5);
    QTest::newRow("negative index") << QVariant(-1);
}

void TestScreens::placedOnStartScreen()
{
    QFETCH(QVariant, lastScreenIndex);
    if (lastScreenIndex.isValid())
        settings().setValue("lastScreenIndex", lastScreenIndex);
    newWindow();

    const QRect area = m_screen->availableGeometry();
    QCOMPARE(in().currentScreen(), m_screen);
    QCOMPARE(in().screenIndex(), 0);
    QCOMPARE(in().lastScreenIndex(), 0);
    QCOMPARE(in().lastDpi(), int(m_screen->logicalDotsPerInch()));
    QCOMPARE(in().lastAvailGeometry(), area);
    QCOMPARE(m_window->geometry(), startWindowGeometry(area, QSize(1240, 780), false, 1.0f));
    QVERIFY(in().msgTimer() && !in().msgTimer()->isActive());
    QVERIFY(!in().restartPending());
}

void TestScreens::storedGeometryRestored()
{
    newWindow();
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    m_window->move(10, 20);
    m_window->SaveWindowGeometry();
    QCOMPARE(settings().value("geometry").toByteArray(), m_window->saveGeometry());
    QCOMPARE(settings().value("lastScreenIndex").toInt(), 0);

    // The next start finds a stored geometry: centred on the area, without the lift.
    newWindow();
    const QRect area = m_screen->availableGeometry();
    const QPoint c = area.center();
    QCOMPARE(m_window->geometry(), QRect(c.x() - 620, c.y() - 390, 1240, 780));

    // Only its presence counts, not its bytes.
    settings().setValue("geometry", QByteArray("not a geometry"));
    newWindow();
    QCOMPARE(m_window->geometry(), QRect(c.x() - 620, c.y() - 390, 1240, 780));
}

void TestScreens::questionAfterDragEnds()
{
    newWindow();
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    comeFrom(144, m_screen->availableGeometry());

    // Pressed on the other screen, dragged onto this one of another DPI.
    QTest::mousePress(m_window.get(), Qt::LeftButton, Qt::NoModifier, QPoint(300, 300));
    QCOMPARE(in().lastScreenIndex(), 0);
    m_window->Slot_ScreenChanged(m_screen);
    QCOMPARE(in().currentScreen(), m_screen);
    QCOMPARE(in().screenIndex(), 1);
    QCOMPARE(in().lastDpi(), int(m_screen->logicalDotsPerInch()));
    QVERIFY(in().resolutionChanged());
    QVERIFY(in().restartPending());
    QVERIFY(in().msgTimer()->isActive());

    // Held through at least one tick: nothing asked yet.
    QTest::qWait(1800);
    QCOMPARE(m_questions, 0);
    QVERIFY(in().msgTimer()->isActive());

    QTest::mouseRelease(m_window.get(), Qt::LeftButton, Qt::NoModifier, QPoint(300, 300));
    m_sinceRelease.start();
    QTRY_COMPARE_WITH_TIMEOUT(m_questions, 1, 5000);
    QVERIFY2(m_askedAfterRelease <= 1500 + 500, qPrintable(QString::number(m_askedAfterRelease)));

    QMsgBox *box = m_boxes.first();
    QCOMPARE(box->windowTitle(), QStringLiteral("提示"));
    QCOMPARE(box->ui->QMSG_content->text(), QStringLiteral("监测到分辨率改变，是否重启软件以适应当前分辨率？"));
    QCOMPARE(box->m_buttonMode, int(MsgButton::OkCancel));
    QCOMPARE(box->m_autoCloseMs, 0);
    QCOMPARE(box->parentWidget(), nullptr);
    const QPoint centre = m_window->geometry().center();
    QCOMPARE(box->pos(), QPoint(centre.x() - box->width() / 2, centre.y() - box->height() / 2));

    // Cancelled: back to quiet, the box kept until the next change.
    QTRY_VERIFY(!box->isVisible());
    QVERIFY(!in().resolutionChanged());
    QVERIFY(!in().restartPending());
    QVERIFY(!in().msgTimer()->isActive());
    QCOMPARE(in().msgBox(), box);
    QTest::qWait(1700);
    QCOMPARE(m_questions, 1);
}

void TestScreens::noQuestion_data()
{
    QTest::addColumn<bool>("sameValues");
    QTest::addColumn<bool>("backToStart");
    // Another position, same DPI and size.
    QTest::newRow("same DPI and size") << true << false;
    // The drag started on this screen: it went away and came back before the release.
    QTest::newRow("back to the drag's screen") << false << true;
}

void TestScreens::noQuestion()
{
    QFETCH(bool, sameValues);
    QFETCH(bool, backToStart);

    newWindow();
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    const QRect area = m_screen->availableGeometry();
    if (sameValues)
        comeFrom(int(m_screen->logicalDotsPerInch()), area.translated(area.width(), 0));
    else
        comeFrom(144, area);

    QTest::mousePress(m_window.get(), Qt::LeftButton, Qt::NoModifier, QPoint(300, 300));
    if (backToStart) {
        // Leaving this screen had armed the question.
        in().lastScreenIndex() = 1;
        in().resolutionChanged() = true;
        m_window->DpiChanged_Func();
        QVERIFY(in().msgTimer()->isActive());
    }
    m_window->Slot_ScreenChanged(m_screen);
    QCOMPARE(in().screenIndex(), 1);
    QVERIFY(!in().msgTimer()->isActive());
    QTest::mouseRelease(m_window.get(), Qt::LeftButton, Qt::NoModifier, QPoint(300, 300));

    QTest::qWait(1800);
    QCOMPARE(m_questions, 0);
    QCOMPARE(in().msgBox(), nullptr);
    if (sameValues) {
        QVERIFY(!in().restartPending());
        QVERIFY(!in().resolutionChanged());
    }
}

void TestScreens::cancelThenAnotherChange()
{
    newWindow();
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));

    screenChangesDpi();
    QCOMPARE(in().lastDpi(), int(m_screen->logicalDotsPerInch()));
    QVERIFY(in().resolutionChanged());
    QTRY_COMPARE_WITH_TIMEOUT(m_questions, 1, 5000);
    QPointer<QMsgBox> first = m_boxes.first();
    QTRY_VERIFY(first && !first->isVisible());
    QVERIFY(!in().resolutionChanged());

    // The same values again are no change.
    emit m_screen->geometryChanged(m_screen->geometry());
    QVERIFY(!in().restartPending());

    // A real change disposes of the answered box and asks again.
    screenChangesDpi();
    QCOMPARE(in().msgBox(), nullptr);
    QTRY_VERIFY(first.isNull());
    QTRY_COMPARE_WITH_TIMEOUT(m_questions, 2, 5000);
    QVERIFY(m_boxes.last() != nullptr);
}

void TestScreens::changeWithdrawsOpenQuestion()
{
    newWindow();
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));

    // The first question is withdrawn by a further change while it is open.
    m_answer = [this](QMsgBox *box) {
        if (m_questions == 1)
            screenChangesDpi();
        else
            QTest::mouseClick(box->ui->QB_cancel, Qt::LeftButton);
    };
    screenChangesDpi();
    QTRY_COMPARE_WITH_TIMEOUT(m_questions, 1, 5000);
    QTRY_VERIFY(m_boxes.first().isNull());
    QCOMPARE(m_questions, 1);
    // Cleared by the withdrawn question's end, set again a second later, asked on the next tick.
    QVERIFY(!in().resolutionChanged());
    QVERIFY(in().restartPending());
    QTRY_VERIFY_WITH_TIMEOUT(in().resolutionChanged(), 3000);
    QTRY_COMPARE_WITH_TIMEOUT(m_questions, 2, 5000);
}

void TestScreens::hiddenWindowHoldsQuestion()
{
    newWindow();
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    m_window->hide();

    screenChangesDpi();
    QVERIFY(in().restartPending());
    QVERIFY(!in().msgTimer()->isActive());
    QTest::qWait(1800);
    QCOMPARE(m_questions, 0);

    // What the launch supervision does when it shows the window again.
    m_window->show();
    QVERIFY(in().restartPending());
    m_window->DpiChanged_Func();
    QTRY_COMPARE_WITH_TIMEOUT(m_questions, 1, 5000);
}

QTEST_MAIN(TestScreens)
#include "tst_screens.moc"
