// The About box and developer mode, with a main window fed by the local web service.
#include "AboutDlg.h"
#include "AppGlobals.h"
#include "AppStartup.h"
#include "CheckUpgrade.h"
#include "DevModelDialog.h"
#include "LocalService.h"
#include "MainWindow.h"
#include "ModelCatalogue.h"
#include "QMsgBox.h"
#include "TestPaths.h"
#include "UiScale.h"
#include "ui_AboutDlg.h"
#include "ui_DevModelDialog.h"
#include "ui_QMsgBox.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSettings>
#include <QWindow>
#include <QtTest>

#include <functional>
#include <memory>

namespace {

QSettings settings()
{
    // QSettings cannot be copied, so returning it by value relies on C++17 constructing the
    // temporary directly in the caller. A call such as settings().setValue(...) writes its change
    // out when that temporary dies at the end of the statement.
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, "_Kelvo", "setting");
}

// Drives nested modal dialogs: each step waits for the active modal window of its class, never
// the one the previous step acted on, and runs from a fresh event-loop pass so that a step may
// open further dialogs.
class ModalScript : public QObject
{
public:
    // className is matched with inherits(), so a base class name would match as well. Only the
    // pointer is kept, so pass a string literal. act may static_cast its argument to that class.
    struct Step {
        const char *className;
        std::function<void(QWidget *)> act;
    };

    // Polling begins at once, but ticks arrive only while some event loop runs: a dialog's exec(),
    // qWait() or a QTRY macro. The age limit counts from here, not from the first dialog.
    explicit ModalScript(QList<Step> steps)
        : m_steps(std::move(steps))
    {
        connect(&m_poll, &QTimer::timeout, this, &ModalScript::tick);
        m_poll.start(20);
        m_age.start();
    }
    // The last step leaves the list before its action has run, so an empty list alone is not
    // enough; m_busy covers that gap. The result turns true as the last action begins, so callers
    // wait separately for its effects.
    bool done() const { return m_steps.isEmpty() && !m_busy; }
    int remaining() const { return m_steps.size(); }

private:
    void tick()
    {
        QWidget *w = QApplication::activeModalWidget();
        // A script that cannot go on withdraws what is open, so the test fails instead of hanging.
        if (m_age.elapsed() > 15000 && w) {
            qWarning("modal script stuck before a %s", m_steps.isEmpty() ? "-" : m_steps.first().className);
            m_steps.clear();
            // This branch is taken again on each later poll while a modal window is open, so
            // nested dialogs are withdrawn one after another, innermost first.
            if (auto *dialog = qobject_cast<QDialog *>(w))
                dialog->reject();
            return;
        }
        // Excluding m_last makes a step wait until another window has been handled or the old one
        // is gone. In wrongCode() the third step may return to the developer dialog because the
        // message box was acted on in between.
        if (m_busy || m_steps.isEmpty() || !w || w == m_last || !w->inherits(m_steps.first().className))
            return;
        // The steps type into the window: it must have the focus.
        if (!w->isActiveWindow()) {
            // Activation is granted asynchronously by the window system, so the step stays in the
            // list and the next poll checks again.
            w->activateWindow();
            return;
        }
        m_last = w;
        const Step step = m_steps.takeFirst();
        // Set before the action is queued, so that polls falling in between do not start the
        // following step early.
        m_busy = true;
        QPointer<QWidget> target = w;
        QTimer::singleShot(0, this, [this, step, target] {
            // Cleared before the action, not after it: an action may block in a nested event loop,
            // and the following step must then be able to run from inside that loop.
            m_busy = false;
            if (target)
                step.act(target);
        });
    }

    QList<Step> m_steps;
    QTimer m_poll;
    // A QPointer turns null when the window is deleted, so a new dialog allocated at the same
    // address is not mistaken for the old one.
    QPointer<QWidget> m_last;
    bool m_busy = false;
    QElapsedTimer m_age;
};

// Delivers one mouse event straight to the widget and returns once it has been handled. The event
// stays on the stack because sendEvent() does not take ownership.
void press(QWidget *w, QEvent::Type type, Qt::MouseButton button, QPoint pos)
{
    // The held buttons describe the state after the event: a release no longer includes its own
    // button, while a press or double-click does.
    const Qt::MouseButtons held = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::MouseButtons(button);
    QMouseEvent event(type, pos, w->mapToGlobal(pos), button, held, Qt::NoModifier);
    QApplication::sendEvent(w, &event);
}

// Plays clicks on the About box: L left on the logo's centre, D a double-click there (press,
// release, double-click, release, as Qt delivers one), R right on the logo, O left outside
// it, E left on the logo's last pixel, X left one pixel beyond it, P a pause of 2300 ms, W a
// short wait in which queued work runs.
void playClicks(AboutDlg *about, const QString &program)
{
    // The label's geometry is used as dialog coordinates, since the events are sent to the dialog
    // itself and not to the label.
    const QRect logo = about->ui->label_aboutlogo->geometry();
    for (QChar c : program) {
        switch (c.toLatin1()) {
        case 'L':
            QTest::mouseClick(about, Qt::LeftButton, Qt::NoModifier, logo.center());
            break;
        case 'E':
            QTest::mouseClick(about, Qt::LeftButton, Qt::NoModifier, logo.bottomRight());
            break;
        case 'X':
            // QRect::bottomRight() is still inside the rectangle. At scale 1.0 the logo is 140 x
            // 140 at (120, 40), so E clicks (259, 179) and X clicks (260, 180).
            QTest::mouseClick(about, Qt::LeftButton, Qt::NoModifier, logo.bottomRight() + QPoint(1, 1));
            break;
        case 'O':
            QTest::mouseClick(about, Qt::LeftButton, Qt::NoModifier, QPoint(5, logo.bottom() + 20));
            break;
        case 'R':
            QTest::mouseClick(about, Qt::RightButton, Qt::NoModifier, logo.center());
            break;
        case 'D':
            // The press and the double-click each count as one click, which is why six D reach
            // twelve and five D plus one L stop at eleven.
            press(about, QEvent::MouseButtonPress, Qt::LeftButton, logo.center());
            press(about, QEvent::MouseButtonRelease, Qt::LeftButton, logo.center());
            press(about, QEvent::MouseButtonDblClick, Qt::LeftButton, logo.center());
            press(about, QEvent::MouseButtonRelease, Qt::LeftButton, logo.center());
            break;
        case 'P':
            // Long enough for the click count to start over: the row with a pause before the
            // twelfth click ends with a count of 1.
            QTest::qWait(2300);
            break;
        case 'W':
            QTest::qWait(300);
            break;
        default:
            break;
        }
    }
}

// exec() with a bound: a dialog that nothing closes is withdrawn after 12 s, and that fails.
int execBounded(QDialog &dialog)
{
    bool withdrawn = false;
    QTimer::singleShot(12000, &dialog, [&] {
        withdrawn = true;
        dialog.reject();
    });
    const int result = dialog.exec();
    if (withdrawn)
        qWarning("dialog withdrawn: nothing closed it");
    // -1 differs from both QDialog::Rejected (0) and QDialog::Accepted (1), so callers can tell a
    // forced withdrawal from an ordinary close.
    return withdrawn ? -1 : result;
}

// Exactly one full trigger: eleven clicks on the logo open nothing, the twelfth opens the
// developer dialog or, in developer mode, the note.
QString twelve()
{
    return QString(12, QLatin1Char('L'));
}

} // namespace

class TestDevMode : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void contents_data();
    void contents();
    void scaledSize_data();
    void scaledSize();
    void logoClicks_data();
    void logoClicks();
    void wrongCode_data();
    void wrongCode();
    void cancelKeepsAboutOpen_data();
    void cancelKeepsAboutOpen();
    void rightCodeReloadsCatalogue_data();
    void rightCodeReloadsCatalogue();
    void keysConfirmTypedCode_data();
    void keysConfirmTypedCode();
    void updateCheckAfterAboutCloses();
    void screenshots();

private:
    int catalogueRequests(bool debug) const;

    std::unique_ptr<LocalService> m_service;
    std::unique_ptr<MainWindow> m_window;
    QString m_latest;
};

void TestDevMode::initTestCase()
{
    g_uiScale = 1.0f;
    // The expected texts below are Chinese, so the language is fixed before any window is created.
    g_languageId = 2;
    qputenv("KELVO_HID_SIM_DIR", "/nonexistent-kelvo-sim"); // no devices
    settings().clear();
    m_service.reset(new LocalService);
    m_service->setCatalogue(QJsonDocument(QJsonObject{
        {"macList", QJsonArray{QJsonObject{{"macName", "M1"}, {"mcuVersion", "M1"}}}}}));
    QVERIFY(m_service->start());
    // The environment must be set before the main window is built, so that its start-up request
    // for the catalogue reaches the local service.
    m_service->exportEnvironment();
    m_window.reset(new MainWindow);
    m_window->show();
    QTRY_COMPARE_WITH_TIMEOUT(g_machineList.size(), 1, 15000);
    // Start-up sends one ordinary catalogue request; only entering developer mode later adds one
    // with the debug flag.
    QCOMPARE(catalogueRequests(false), 1);
}

void TestDevMode::init()
{
    g_uiScale = 1.0f;
    g_devMode = false;
    g_latestAppVersion.clear();
    // Without this a code stored by an earlier data row would still apply, and the rows that
    // expect the default code would fail.
    settings().remove("devAccessCode");
}

void TestDevMode::cleanup()
{
    // A failing check returns from the test at once, but cleanup() still runs, so resetting here
    // keeps a changed scale, mode or style sheet from reaching the next test.
    g_uiScale = 1.0f;
    g_devMode = false;
    g_latestAppVersion.clear();
    qApp->setStyleSheet(QString());
}

void TestDevMode::cleanupTestCase()
{
    // The window goes first, so it never outlives the service it talks to.
    m_window.reset();
    m_service.reset();
}

int TestDevMode::catalogueRequests(bool debug) const
{
    int n = 0;
    for (const QJsonObject &r : m_service->requests()) {
        const QString path = r.value("path").toString();
        // Comparing with debug makes the two counts disjoint: a path with &isDebug=1 counts only
        // for true, one without it only for false.
        if (path.contains("collectionInfo") && path.contains("&isDebug=1") == debug)
            ++n;
    }
    return n;
}

void TestDevMode::contents_data()
{
    QTest::addColumn<QString>("latest");
    QTest::addColumn<bool>("updateButton");
    QTest::newRow("no catalogue reply yet") << "" << false;
    QTest::newRow("same version") << kAppVersion << false;
    QTest::newRow("newer") << "V9.0.0" << true;
    // The button follows any difference from the running version, not a newer number: older, beta
    // and differently cased versions show it too. Only an empty or identical version hides it.
    QTest::newRow("older") << "V0.9.0" << true;
    QTest::newRow("beta of the same") << kAppVersion + "-beta" << true;
    QTest::newRow("other case") << kAppVersion.toLower() << true;
}

void TestDevMode::contents()
{
    QFETCH(QString, latest);
    QFETCH(bool, updateButton);
    // Set before the dialog is constructed, so it is already in place whenever the dialog reads
    // it.
    g_latestAppVersion = latest;

    AboutDlg about;
    about.show();
    QVERIFY(QTest::qWaitForWindowExposed(&about));
    QCOMPARE(about.windowTitle(), QStringLiteral("关于"));
    QCOMPARE(about.ui->QLabel_About_softwareVersion->text(), kAppVersion);
    QCOMPARE(about.ui->label_flag_value->text(), QStringLiteral("79"));
    QCOMPARE(about.ui->label_flag_text->text(), QStringLiteral("标识ID："));
    QVERIFY(!about.ui->QLabel_About_copyright->text().isEmpty());
    QVERIFY(!about.ui->label_aboutlogo->pixmap(Qt::ReturnByValue).isNull());
    QVERIFY(!about.ui->QB_CloseDlg->isVisible());
    QVERIFY(!about.ui->QWidget_Title_Label->isVisible());
    QCOMPARE(about.ui->QBtn_Software->isVisible(), updateButton);
    // The button and the up-to-date label exclude each other, so exactly one of them is visible.
    QCOMPARE(about.ui->label_last_version->isVisible(), !updateButton);
    QCOMPARE(about.m_clickCount, 0);
    QVERIFY(!about.m_devDialog);
}

void TestDevMode::scaledSize_data()
{
    QTest::addColumn<float>("scale");
    QTest::addColumn<QSize>("about");
    QTest::addColumn<QRect>("logo");
    QTest::addColumn<QSize>("developer");
    QTest::newRow("1.0") << 1.0f << QSize(380, 413) << QRect(120, 40, 140, 140) << QSize(318, 183);
    // 380 x 1.15 in single precision is 436.99999...: truncated, not rounded.
    QTest::newRow("1.15") << 1.15f << QSize(436, 474) << QRect(137, 45, 160, 160) << QSize(365, 210);
    // Truncation shows here as well: 318 x 1.25 = 397.5 gives 397 and 183 x 1.25 = 228.75 gives
    // 228, where rounding would give 398 and 229.
    QTest::newRow("1.25") << 1.25f << QSize(475, 516) << QRect(150, 50, 175, 175) << QSize(397, 228);
}

void TestDevMode::scaledSize()
{
    QFETCH(float, scale);
    QFETCH(QSize, about);
    QFETCH(QRect, logo);
    QFETCH(QSize, developer);
    // The dialogs are measured without being shown, so the scale has to be set before their
    // constructors run.
    g_uiScale = scale;

    AboutDlg box;
    QCOMPARE(box.size(), about);
    QCOMPARE(box.minimumSize(), about);
    // Equal minimum and maximum sizes mean the user cannot resize the box.
    QCOMPARE(box.maximumSize(), about);
    QCOMPARE(box.ui->label_aboutlogo->geometry(), logo);
    DevModelDialog dev;
    QCOMPARE(dev.size(), developer);
    QCOMPARE(dev.maximumSize(), developer);
}

void TestDevMode::logoClicks_data()
{
    QTest::addColumn<QString>("clicks");
    QTest::addColumn<int>("opened");
    // The click count left in the box after the whole sequence; it is 0 again once a trigger has
    // fired.
    QTest::addColumn<int>("count");

    QTest::newRow("eleven") << QString(11, 'L') << 0 << 11;
    QTest::newRow("twelve") << twelve() << 1 << 0;
    // The W lets the script close the first dialog before the second dozen clicks begin.
    QTest::newRow("twelve, then twelve again") << twelve() + "W" + twelve() << 2 << 0;
    QTest::newRow("pause before the twelfth") << QString(11, 'L') + "PL" << 0 << 1;
    QTest::newRow("six double-clicks") << QString(6, 'D') << 1 << 0;
    QTest::newRow("five double-clicks and a click") << QString(5, 'D') + "L" << 0 << 11;
    QTest::newRow("right button") << QString(12, 'R') << 0 << 0;
    // Eleven clicks count, the four in the middle are ignored without clearing the count, and the
    // last L is the twelfth.
    QTest::newRow("right and outside do not reset") << QString(11, 'L') + "ROOR" + "L" << 1 << 0;
    QTest::newRow("outside") << QString(12, 'O') << 0 << 0;
    QTest::newRow("last pixel of the logo") << QString(12, 'E') << 1 << 0;
    QTest::newRow("one pixel beyond") << QString(12, 'X') << 0 << 0;
}

void TestDevMode::logoClicks()
{
    QFETCH(QString, clicks);
    QFETCH(int, opened);
    QFETCH(int, count);

    AboutDlg about;
    about.show();
    QVERIFY(QTest::qWaitForWindowExposed(&about));
    int seen = 0;
    QList<ModalScript::Step> steps;
    // Three steps although no row expects more than two dialogs, so a surplus one is closed and
    // counted instead of staying open.
    for (int i = 0; i < 3; ++i)
        steps << ModalScript::Step{"DevModelDialog", [&seen](QWidget *w) {
                                       ++seen;
                                       w->close();
                                   }};
    ModalScript script(steps);
    playClicks(&about, clicks);
    QTRY_COMPARE(seen, opened);
    // For rows expecting no dialog the check above passes immediately; this wait gives a late one
    // time to appear before the count is compared again.
    QTest::qWait(300);
    QCOMPARE(seen, opened);
    QCOMPARE(about.m_clickCount, count);
    QVERIFY(about.isVisible());
    QVERIFY(!g_devMode);
}

void TestDevMode::wrongCode_data()
{
    QTest::addColumn<QString>("setting"); // empty: not set
    QTest::addColumn<QString>("typed");
    QTest::newRow("trailing blank") << "" << "V3.7.2 ";
    QTest::newRow("leading blank") << "" << " V3.7.2";
    QTest::newRow("other case") << "" << "v3.7.2";
    QTest::newRow("empty") << "" << "";
    // A configured code replaces the default one; it is not accepted in addition to it.
    QTest::newRow("default when another is set") << "Kelvo-Dev-9" << "V3.7.2";
    QTest::newRow("set code, other case") << "Kelvo-Dev-9" << "kelvo-dev-9";
}

void TestDevMode::wrongCode()
{
    QFETCH(QString, setting);
    QFETCH(QString, typed);
    if (!setting.isEmpty())
        settings().setValue("devAccessCode", setting);
    // A rejected code must not cause any request, so the total is compared at the end.
    const int before = m_service->requests().size();

    AboutDlg about;
    about.show();
    QVERIFY(QTest::qWaitForWindowExposed(&about));
    // The steps only record what they see and the checks follow later, because a QCOMPARE inside a
    // lambda would return from the lambda and not from the test.
    QString errorTitle, errorText, textAfter;
    int errorMode = -1;
    bool aboutOpenAfter = false;
    ModalScript script({
        {"DevModelDialog",
         [&](QWidget *w) {
             auto *dev = static_cast<DevModelDialog *>(w);
             QTest::keyClicks(dev->ui->QEdit_Encry, typed);
             QTest::keyClick(dev->ui->QEdit_Encry, Qt::Key_Return);
         }},
        {"QMsgBox",
         [&](QWidget *w) {
             auto *box = static_cast<QMsgBox *>(w);
             errorTitle = box->windowTitle();
             errorText = box->ui->QMSG_content->text();
             errorMode = box->m_buttonMode;
             QTest::mouseClick(box->ui->QB_next, Qt::LeftButton);
         }},
        {"DevModelDialog",
         [&](QWidget *w) {
             auto *dev = static_cast<DevModelDialog *>(w);
             // The developer dialog is the active modal window again once the message box has
             // closed, and it must still hold the text as typed.
             textAfter = dev->ui->QEdit_Encry->text();
             QTest::mouseClick(dev->ui->QB_skip, Qt::LeftButton);
         }},
    });
    playClicks(&about, twelve());
    QTRY_VERIFY(script.done());
    QTRY_VERIFY(!about.m_devDialog);
    aboutOpenAfter = about.isVisible();

    QCOMPARE(errorTitle, QStringLiteral("错误"));
    QCOMPARE(errorText, QStringLiteral("指令错误"));
    QCOMPARE(errorMode, int(MsgButton::Ok));
    QCOMPARE(textAfter, typed);
    QVERIFY(aboutOpenAfter);
    QVERIFY(!g_devMode);
    // Gives a request sent by mistake time to arrive before the total is compared.
    QTest::qWait(200);
    QCOMPARE(m_service->requests().size(), before);
}

void TestDevMode::cancelKeepsAboutOpen_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("cancel button") << "button";
    QTest::newRow("escape") << "escape";
    QTest::newRow("frame close") << "frame";
}

void TestDevMode::cancelKeepsAboutOpen()
{
    QFETCH(QString, how);
    AboutDlg about;
    bool openAfter = false;
    // The box runs in exec() here, which blocks the test function, so the clicks have to come from
    // a script step.
    ModalScript script({
        {"AboutDlg", [](QWidget *w) { playClicks(static_cast<AboutDlg *>(w), twelve()); }},
        {"DevModelDialog",
         [&](QWidget *w) {
             auto *dev = static_cast<DevModelDialog *>(w);
             QTest::keyClicks(dev->ui->QEdit_Encry, "V3.7");
             if (how == "button")
                 QTest::mouseClick(dev->ui->QB_skip, Qt::LeftButton);
             else if (how == "escape")
                 QTest::keyClick(dev->ui->QEdit_Encry, Qt::Key_Escape);
             else
                 dev->windowHandle()->close();
         }},
        {"AboutDlg",
         [&](QWidget *w) {
             // This step can start only after the developer dialog has gone and the About box is
             // the active modal window again.
             openAfter = w->isVisible();
             w->close();
         }},
    });
    // Closing a QDialog ends exec() with Rejected; had nothing closed the box, execBounded() would
    // return -1 and fail this.
    QCOMPARE(execBounded(about), int(QDialog::Rejected));
    QVERIFY(script.done());
    QVERIFY(openAfter);
    QVERIFY(!g_devMode);
}

void TestDevMode::rightCodeReloadsCatalogue_data()
{
    QTest::addColumn<QString>("setting");
    QTest::addColumn<QString>("typed");
    QTest::newRow("default code") << "" << "V3.7.2";
    QTest::newRow("configured code") << "Kelvo-Dev-9" << "Kelvo-Dev-9";
}

void TestDevMode::rightCodeReloadsCatalogue()
{
    QFETCH(QString, setting);
    QFETCH(QString, typed);
    if (!setting.isEmpty())
        settings().setValue("devAccessCode", setting);
    const int debugBefore = catalogueRequests(true);

    // Kept outside the block so that the dialog's deletion can be checked after the About box is
    // gone.
    QPointer<DevModelDialog> developer;
    {
        AboutDlg about;
        ModalScript script({
            {"AboutDlg", [](QWidget *w) { playClicks(static_cast<AboutDlg *>(w), twelve()); }},
            {"DevModelDialog",
             [&](QWidget *w) {
                 developer = static_cast<DevModelDialog *>(w);
                 QTest::keyClicks(developer->ui->QEdit_Encry, typed);
                 QTest::mouseClick(developer->ui->QB_next, Qt::LeftButton);
             }},
        });
        // Both dialogs close: the About box's exec returns by itself.
        QVERIFY(execBounded(about) != -1);
        QVERIFY(script.done());
        QVERIFY(g_devMode);
    }
    QTRY_VERIFY(developer.isNull());
    // Exactly one more debug request than before: the log also holds those of earlier data rows.
    QTRY_COMPARE_WITH_TIMEOUT(catalogueRequests(true), debugBefore + 1, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(g_machineList.size(), 1, 10000);

    // Afterwards the trigger only says so, for two seconds.
    AboutDlg again;
    again.show();
    QVERIFY(QTest::qWaitForWindowExposed(&again));
    QString note;
    bool buttonsShown = true;
    QElapsedTimer shown;
    // Stays at -1 until the note is destroyed, which is what the wait below looks for.
    qint64 noteLasted = -1;
    ModalScript script({{"QMsgBox", [&](QWidget *w) {
                             auto *box = static_cast<QMsgBox *>(w);
                             shown.start();
                             note = box->ui->QMSG_content->text();
                             buttonsShown = box->ui->QB_next->isVisible() || box->ui->QB_cancel->isVisible()
                                            || box->ui->QB_skip->isVisible();
                             connect(box, &QObject::destroyed, [&] { noteLasted = shown.elapsed(); });
                         }}});
    playClicks(&again, twelve());
    QTRY_VERIFY_WITH_TIMEOUT(noteLasted >= 0, 8000);
    QCOMPARE(note, QStringLiteral("当前已是开发者模式"));
    QVERIFY(!buttonsShown);
    // The clock starts only when the script has noticed the note, a little after it opened, so the
    // lower bound is below the full 2000 ms.
    QVERIFY2(noteLasted >= 1800, qPrintable(QString::number(noteLasted)));
    QVERIFY(!again.m_devDialog);
    QVERIFY(again.isVisible());
}

void TestDevMode::keysConfirmTypedCode_data()
{
    QTest::addColumn<int>("key");
    QTest::newRow("return") << int(Qt::Key_Return);
    QTest::newRow("keypad enter") << int(Qt::Key_Enter);
}

// The user types the code straight away, without clicking the field, and confirms by key.
void TestDevMode::keysConfirmTypedCode()
{
    QFETCH(int, key);
    const int debugBefore = catalogueRequests(true);

    QString focusAtOpen;
    int aboutResult = -1;
    {
        AboutDlg about;
        ModalScript script({
            {"AboutDlg", [](QWidget *w) { playClicks(static_cast<AboutDlg *>(w), twelve()); }},
            {"DevModelDialog",
             [&](QWidget *) {
                 QWidget *focus = QApplication::focusWidget();
                 focusAtOpen = focus ? focus->objectName() : QStringLiteral("(none)");
                 if (!focus)
                     return;
                 QTest::keyClicks(focus, QStringLiteral("V3.7.2"));
                 QTest::keyClick(focus, Qt::Key(key));
             }},
        });
        // The right code closes both dialogs; a wrong outcome leaves one for the script's bound.
        aboutResult = execBounded(about);
        QVERIFY(script.done());
    }
    QCOMPARE(focusAtOpen, QStringLiteral("QEdit_Encry"));
    QVERIFY(aboutResult != -1);
    QVERIFY(g_devMode);
    QTRY_COMPARE_WITH_TIMEOUT(catalogueRequests(true), debugBefore + 1, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(g_machineList.size(), 1, 10000);
}

void TestDevMode::updateCheckAfterAboutCloses()
{
    g_latestAppVersion = QStringLiteral("V9.0.0");
    AboutDlg about;
    int checks = 0;
    bool openAtCheck = true;
    connect(&about, &AboutDlg::sig_upgrade, this, [&] {
        ++checks;
        // Read when the queued slot runs, not when the signal is emitted, to prove that the check
        // begins with the box already closed.
        openAtCheck = about.isVisible();
    }, Qt::QueuedConnection);
    ModalScript script({{"AboutDlg", [](QWidget *w) {
                             QTest::mouseClick(static_cast<AboutDlg *>(w)->ui->QBtn_Software, Qt::LeftButton);
                         }}});
    QVERIFY(execBounded(about) != -1);
    // The queued call has not been delivered when exec() returns; it needs another pass of the
    // event loop, which the next line provides.
    QCOMPARE(checks, 0);
    QTRY_COMPARE(checks, 1);
    QVERIFY(!openAtCheck);
}

void TestDevMode::screenshots()
{
    // The background colour checked below comes with the application style sheet; cleanup()
    // removes it again.
    qApp->setStyleSheet(loadScaledStyleSheet(1.0f));
    g_latestAppVersion = QStringLiteral("V9.0.0");
    AboutDlg about;
    about.show();
    QVERIFY(QTest::qWaitForWindowExposed(&about));
    const QImage aboutImage = about.grab().toImage();
    QCOMPARE(aboutImage.size(), QSize(380, 413));
    QCOMPARE(aboutImage.pixelColor(3, 3), QColor("#1c1c1c"));
    // save() returns false if the directory does not exist, so the build tree must already contain
    // tests/flow.
    QVERIFY(aboutImage.save(QStringLiteral(KELVO_BINARY_DIR "/tests/flow/about-update.png")));

    DevModelDialog dev;
    dev.ui->QEdit_Encry->setText(QStringLiteral("V3.7"));
    dev.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dev));
    const QImage devImage = dev.grab().toImage();
    QCOMPARE(devImage.size(), QSize(318, 183));
    QCOMPARE(devImage.pixelColor(3, 3), QColor("#1c1c1c"));
    QVERIFY(devImage.save(QStringLiteral(KELVO_BINARY_DIR "/tests/flow/developer-dialog.png")));
}

// Supplies main() with a QApplication and runs the private slots. The moc file must be included
// below because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(TestDevMode)
#include "tst_devmode.moc"
