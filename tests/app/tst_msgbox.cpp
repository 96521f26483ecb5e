/*
 * Checks the message box from two sides: QMsgBox objects built directly, whose widgets, size and
 * stored code are inspected, and the blocking call showMsg(), whose return value is compared.
 * Since showMsg() does not return while its box is open, runShowMsg() starts timers first and lets
 * them act on the box from inside that call, through actions such as those of clickButton() and
 * pressKey(). Most tests take their rows from a _data() table. They share g_uiScale and the
 * application style sheet, which cleanup() puts back, and g_boxStuck, which tells a real outcome
 * from a box withdrawn by force.
 */
#include "AppStartup.h"
#include "QMsgBox.h"
#include "TestPaths.h"
#include "UiScale.h"
#include "ui_QMsgBox.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QWindow>
#include <QtTest>

#include <functional>

using BoxAction = std::function<void(QMsgBox *)>;
// Registers the std::function type with Qt's meta-type system; addColumn<BoxAction>() and
// QFETCH(BoxAction, action) do not compile without it.
Q_DECLARE_METATYPE(BoxAction)

namespace {

// Set when a box had to be withdrawn because nothing closed it within 10 s.
bool g_boxStuck = false;

// Runs showMsg; once its box is the active modal window, act is done on it.
int runShowMsg(int type, int buttons, int autoCloseMs, const BoxAction &act)
{
    // Cleared on each call, so a test has to read the flag before it calls runShowMsg() again.
    g_boxStuck = false;
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] {
        if (auto *box = qobject_cast<QMsgBox *>(QApplication::activeModalWidget())) {
            // A forced rejection looks like a user's Cancel in the return value. This flag tells
            // the two apart, so tests check it beside the value.
            g_boxStuck = true;
            box->done(QDialog::Rejected);
        }
    });
    guard.start(10000);
    QTimer poll;
    poll.setInterval(10);
    // Capturing by reference is sound because showMsg() keeps this frame alive while the box is
    // open, and the timer is destroyed when the function returns.
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto *box = qobject_cast<QMsgBox *>(QApplication::activeModalWidget());
        // A box can already be the modal widget before its window is activated. A tick that comes
        // too early does nothing and the next one, 10 ms later, looks again.
        if (!box || !box->isActiveWindow())
            return;
        // Stopped before act runs, so that a further tick cannot act on the same box twice if act
        // lets events through. With a null act the box is left alone until its own timeout.
        poll.stop();
        if (act)
            act(box);
    });
    poll.start();
    return showMsg(QStringLiteral("message"), 400, 300, type, buttons, autoCloseMs);
}

// Looks the button up by its object name in the form. An unknown name gives null, which the
// callers do not expect, so a renamed button must be renamed here too.
QPushButton *button(QMsgBox *box, const char *name)
{
    return box->findChild<QPushButton *>(QLatin1String(name));
}

// The action keeps the bare pointer and uses it later, so name must outlive it; the tables pass
// string literals.
BoxAction clickButton(const char *name)
{
    return [name](QMsgBox *box) { QTest::mouseClick(button(box, name), Qt::LeftButton); };
}

// The key is sent to the box itself, not to whichever button has the focus, so the rows test how
// the dialog as a whole reacts.
BoxAction pressKey(Qt::Key key)
{
    return [key](QMsgBox *box) { QTest::keyClick(box, key); };
}

// What a window manager's close button does: a close request on the native window.
void frameClose(QMsgBox *box)
{
    // windowHandle() is null until the native window exists. runShowMsg() acts on an active
    // window, so it exists by then.
    box->windowHandle()->close();
}

} // namespace

// Qt Test pairs a test slot with the slot of the same name plus _data, and runs init() and
// cleanup() around each data row, not just once per test function.
class TestMsgBox : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void typeTitleAndPicture_data();
    void typeTitleAndPicture();
    void buttonModes_data();
    void buttonModes();
    void buttonCodes_data();
    void buttonCodes();
    void showMsgOutcome_data();
    void showMsgOutcome();
    void closesItselfAfterTimeout();
    void scaledAndCentred_data();
    void scaledAndCentred();
    void screenshots();
    void pictureInsideLabel_data();
    void pictureInsideLabel();
};

void TestMsgBox::init()
{
    g_uiScale = 1.0f;
}

// The reset belongs here and not at the end of a test, because a failed QCOMPARE or QVERIFY
// returns from the test function at once.
void TestMsgBox::cleanup()
{
    g_uiScale = 1.0f;
    qApp->setStyleSheet(QString());
}

void TestMsgBox::typeTitleAndPicture_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("picture"); // empty: none

    // The int() casts give the cell the exact type of its column; Qt Test does not convert between
    // the two and aborts on a mismatch.
    QTest::newRow("info") << int(MsgType::Info) << "提示" << "Info_ico";
    QTest::newRow("error") << int(MsgType::Error) << "错误" << "Error_ico";
    QTest::newRow("warning") << int(MsgType::Warning) << "警告" << "Warn_ico";
    QTest::newRow("0 is a warning") << 0 << "警告" << "Warn_ico";
    QTest::newRow("8 is a warning") << 8 << "警告" << "Warn_ico";
    QTest::newRow("negative is a warning") << -3 << "警告" << "Warn_ico";
    QTest::newRow("upgrade failed") << int(MsgType::UpgradeFailed) << "固件更新失败" << "";
    QTest::newRow("upgrade succeeded") << int(MsgType::UpgradeSucceeded) << "固件更新成功" << "";
    QTest::newRow("usb disconnected") << int(MsgType::UsbDisconnected) << "USB连接已断开" << "";
    QTest::newRow("connect failed") << int(MsgType::ConnectFailed) << "连接失败" << "";
}

void TestMsgBox::typeTitleAndPicture()
{
    QFETCH(int, type);
    QFETCH(QString, title);
    QFETCH(QString, picture);

    QMsgBox box(nullptr, QStringLiteral("text"), 0, 0, type, MsgButton::Ok, 0);
    QCOMPARE(box.windowTitle(), title);
    QCOMPARE(box.ui->QWidget_Title_Label->text(), title);
    // The box is never shown in this test, so isVisible() would be false for all its children.
    // isHidden() tells which child was hidden on its own account.
    QVERIFY(box.ui->QWidget_Title_Label->isHidden());
    QVERIFY(box.ui->QB_CloseDlg->isHidden());
    QCOMPARE(box.ui->QMSG_content->text(), QStringLiteral("text"));

    const QPixmap shown = box.ui->QMsg_ICON->pixmap(Qt::ReturnByValue);
    if (picture.isEmpty()) {
        QVERIFY(shown.isNull());
    } else {
        QVERIFY(!shown.isNull());
        // Compared as images because QPixmap has no equality operator.
        QCOMPARE(shown.toImage(), scaledPixmap(QStringLiteral(":/Images/") + picture).toImage());
    }
}

void TestMsgBox::buttonModes_data()
{
    QTest::addColumn<int>("mode");
    // Text of QB_skip, QB_cancel, QB_next; "-" hidden, "" the form's empty text.
    QTest::addColumn<QStringList>("buttons");

    QTest::newRow("ok") << int(MsgButton::Ok) << QStringList{"-", "-", "确定"};
    QTest::newRow("ok cancel") << int(MsgButton::OkCancel) << QStringList{"-", "取消", "确定"};
    // Modes 2, 9 and 42 behave like ResultCode here: all three buttons stay visible and keep the
    // form's empty text.
    QTest::newRow("2") << 2 << QStringList{"", "", ""};
    QTest::newRow("ignore ok cancel") << int(MsgButton::IgnoreOkCancel) << QStringList{"忽略", "取消", "确定"};
    QTest::newRow("yes no") << int(MsgButton::YesNo) << QStringList{"-", "否", "是"};
    QTest::newRow("result code") << int(MsgButton::ResultCode) << QStringList{"", "", ""};
    QTest::newRow("exit") << int(MsgButton::Exit) << QStringList{"退出", "-", "-"};
    QTest::newRow("no button") << int(MsgButton::NoButton) << QStringList{"-", "-", "-"};
    QTest::newRow("9") << 9 << QStringList{"", "", ""};
    QTest::newRow("42") << 42 << QStringList{"", "", ""};
}

void TestMsgBox::buttonModes()
{
    QFETCH(int, mode);
    QFETCH(QStringList, buttons);

    QMsgBox box(nullptr, QStringLiteral("text"), 0, 0, MsgType::Info, mode, 0);
    // A child counts as visible only while its window is shown, so the box must be on screen
    // before isVisible() means anything.
    box.show();
    QVERIFY(QTest::qWaitForWindowExposed(&box));
    // Same order as the entries of the buttons column: in the "yes no" row, i = 1 pairs QB_cancel
    // with 否 and i = 2 pairs QB_next with 是.
    const char *names[] = {"QB_skip", "QB_cancel", "QB_next"};
    for (int i = 0; i < 3; ++i) {
        QPushButton *b = button(&box, names[i]);
        if (buttons[i] == QLatin1String("-")) {
            QVERIFY2(!b->isVisible(), names[i]);
        } else {
            QVERIFY2(b->isVisible(), names[i]);
            QCOMPARE(b->text(), buttons[i]);
        }
    }
}

void TestMsgBox::buttonCodes_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<int>("next");
    QTest::addColumn<int>("skip");
    QTest::addColumn<int>("cancel");

    // Most rows store 0 for QB_next and 1 for the other two. ResultCode, 9 and 10 store 2 for
    // QB_next and differ from the rest in QB_skip: 0, 3 and 0.
    QTest::newRow("ok") << int(MsgButton::Ok) << 0 << 1 << 1;
    QTest::newRow("ok cancel") << int(MsgButton::OkCancel) << 0 << 1 << 1;
    QTest::newRow("2") << 2 << 0 << 1 << 1;
    QTest::newRow("result code") << int(MsgButton::ResultCode) << 2 << 0 << 1;
    QTest::newRow("no button") << int(MsgButton::NoButton) << 0 << 1 << 1;
    QTest::newRow("8") << 8 << 0 << 1 << 1;
    QTest::newRow("9") << 9 << 2 << 3 << 1;
    QTest::newRow("10") << 10 << 2 << 0 << 1;
    QTest::newRow("-1") << -1 << 0 << 1 << 1;
}

void TestMsgBox::buttonCodes()
{
    QFETCH(int, mode);
    QFETCH(int, next);
    QFETCH(int, skip);
    QFETCH(int, cancel);

    const struct {
        const char *name;
        int code;
        int dialogResult;
    } presses[] = {{"QB_next", next, QDialog::Accepted},
                   {"QB_skip", skip, QDialog::Rejected},
                   {"QB_cancel", cancel, QDialog::Rejected}};
    for (const auto &press : presses) {
        // A press ends the dialog, so each button gets a new box. Stored code and dialog result
        // are separate values: in mode 9 QB_skip stores 3 and the dialog is still rejected.
        QMsgBox box(nullptr, QStringLiteral("text"), 0, 0, MsgType::Info, mode, 0);
        QCOMPARE(box.m_result, 0);
        box.setResult(-1);
        box.open();
        QVERIFY(QTest::qWaitForWindowExposed(&box));
        // Hidden buttons cannot be pressed by the user; their slot still writes its code.
        button(&box, press.name)->click();
        QCOMPARE(box.m_result, press.code);
        QCOMPARE(box.result(), press.dialogResult);
        QVERIFY(!box.isVisible());
    }
}

void TestMsgBox::showMsgOutcome_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<BoxAction>("action");
    QTest::addColumn<int>("expected");

    const int okCancel = MsgButton::OkCancel;
    const int code = MsgButton::ResultCode;
    // Outside ResultCode the expected value says accepted (1) or rejected (0), not the stored
    // code: QB_next stores 0 in OkCancel yet gives 1 here, and QB_skip stores 3 in mode 9 yet
    // gives 0. ResultCode passes the code on: 2, 0 and 1 for next, skip and cancel.
    QTest::newRow("ok cancel: ok") << okCancel << clickButton("QB_next") << 1;
    QTest::newRow("ok cancel: return") << okCancel << pressKey(Qt::Key_Return) << 1;
    QTest::newRow("ok cancel: enter") << okCancel << pressKey(Qt::Key_Enter) << 1;
    QTest::newRow("ok cancel: cancel") << okCancel << clickButton("QB_cancel") << 0;
    QTest::newRow("ok cancel: escape") << okCancel << pressKey(Qt::Key_Escape) << 0;
    // Wrapped in BoxAction because a plain function pointer would not match the column's type.
    QTest::newRow("ok cancel: frame close") << okCancel << BoxAction(frameClose) << 0;
    // Return accepts the box even where QB_next is hidden, as it is in NoButton and Exit.
    QTest::newRow("no button: return") << int(MsgButton::NoButton) << pressKey(Qt::Key_Return) << 1;
    QTest::newRow("exit: return") << int(MsgButton::Exit) << pressKey(Qt::Key_Return) << 1;
    QTest::newRow("exit: exit") << int(MsgButton::Exit) << clickButton("QB_skip") << 0;
    QTest::newRow("code: next") << code << clickButton("QB_next") << 2;
    QTest::newRow("code: return") << code << pressKey(Qt::Key_Return) << 2;
    QTest::newRow("code: skip") << code << clickButton("QB_skip") << 0;
    QTest::newRow("code: cancel") << code << clickButton("QB_cancel") << 1;
    QTest::newRow("code: escape") << code << pressKey(Qt::Key_Escape) << 0;
    QTest::newRow("code: frame close") << code << BoxAction(frameClose) << 0;
    QTest::newRow("9: skip") << 9 << clickButton("QB_skip") << 0;
}

void TestMsgBox::showMsgOutcome()
{
    QFETCH(int, mode);
    QFETCH(BoxAction, action);
    QFETCH(int, expected);

    QCOMPARE(runShowMsg(MsgType::Info, mode, 0, action), expected);
    QVERIFY(!g_boxStuck);
    // The box is gone when showMsg returns.
    QVERIFY(!QApplication::activeModalWidget());
    // topLevelWidgets() lists hidden windows too, so an empty list means that the box was
    // destroyed and not merely closed.
    QVERIFY(QApplication::topLevelWidgets().isEmpty());
}

void TestMsgBox::closesItselfAfterTimeout()
{
    // A box without a timeout, open meanwhile, stays.
    QMsgBox stays(nullptr, QStringLiteral("stays"), 100, 100, MsgType::Info, MsgButton::OkCancel, 0);
    // Opened with show(), hence not modal: activeModalWidget() in runShowMsg() still finds the box
    // that showMsg() opens.
    stays.show();

    QElapsedTimer timer;
    timer.start();
    QCOMPARE(runShowMsg(MsgType::Info, MsgButton::NoButton, 2000, nullptr), 0);
    const qint64 elapsed = timer.elapsed();
    QVERIFY(!g_boxStuck);
    // 1900 and not 2000, because Qt's default coarse timers may fire up to 5 % early, which is 100
    // ms here.
    QVERIFY2(elapsed >= 1900, qPrintable(QString::number(elapsed)));
    QVERIFY(stays.isVisible());

    // The result-code mode gives the code set at set-up.
    QCOMPARE(runShowMsg(MsgType::Info, MsgButton::ResultCode, 300, nullptr), 0);
    QVERIFY(!g_boxStuck);
    // Return before the time is up accepts it.
    timer.restart();
    QCOMPARE(runShowMsg(MsgType::Info, MsgButton::NoButton, 2000, pressKey(Qt::Key_Return)), 1);
    QVERIFY(timer.elapsed() < 1900);
    QVERIFY(stays.isVisible());
}

void TestMsgBox::scaledAndCentred_data()
{
    QTest::addColumn<float>("scale");
    QTest::addColumn<QSize>("box");
    QTest::addColumn<QSize>("buttons");
    QTest::addColumn<QRect>("content");

    QTest::newRow("1.0") << 1.0f << QSize(392, 210) << QSize(90, 30) << QRect(90, 30, 291, 81);
    // Fractions are cut off, not rounded: 210 * 1.25 = 262.5 gives 262, 90 * 1.25 = 112.5 gives
    // 112 and 291 * 1.25 = 363.75 gives 363.
    QTest::newRow("1.25") << 1.25f << QSize(490, 262) << QSize(112, 37) << QRect(112, 37, 363, 101);
    // 1.15 in single precision is a little below 1.15: every product is truncated.
    QTest::newRow("1.15") << 1.15f << QSize(450, 241) << QSize(103, 34) << QRect(103, 34, 334, 93);
}

void TestMsgBox::scaledAndCentred()
{
    QFETCH(float, scale);
    QFETCH(QSize, box);
    QFETCH(QSize, buttons);
    QFETCH(QRect, content);

    g_uiScale = scale;
    // IgnoreOkCancel shows all three buttons, so each can be measured. The point (1001, 501) is
    // the wanted centre, not the top left corner.
    QMsgBox msg(nullptr, QStringLiteral("text"), 1001, 501, MsgType::Info, MsgButton::IgnoreOkCancel, 0);
    msg.show();
    QVERIFY(QTest::qWaitForWindowExposed(&msg));
    QCOMPARE(msg.size(), box);
    // Equal minimum and maximum sizes are what keep the user from resizing the box.
    QCOMPARE(msg.minimumSize(), box);
    QCOMPARE(msg.maximumSize(), box);
    // The halves are integer divisions: for a height of 241 the top edge is 501 - 120 = 381.
    QCOMPARE(msg.pos(), QPoint(1001 - box.width() / 2, 501 - box.height() / 2));
    for (const char *name : {"QB_skip", "QB_cancel", "QB_next"})
        QCOMPARE(button(&msg, name)->size(), buttons);
    QCOMPARE(msg.ui->QMSG_content->geometry(), content);
}

void TestMsgBox::screenshots()
{
    qApp->setStyleSheet(loadScaledStyleSheet(1.0f));
    const struct {
        int type;
        int buttons;
        const char *text;
        const char *file;
    } shots[] = {
        {MsgType::Info, MsgButton::OkCancel, "监测到分辨率改变，是否重启软件以适应当前分辨率？", "msgbox-question.png"},
        {MsgType::Error, MsgButton::Ok, "指令错误", "msgbox-error.png"},
    };
    for (const auto &shot : shots) {
        QMsgBox box(nullptr, QString::fromUtf8(shot.text), 400, 300, shot.type, shot.buttons, 0);
        box.show();
        QVERIFY(QTest::qWaitForWindowExposed(&box));
        const QImage image = box.grab().toImage();
        // An image's size counts device pixels, so this also holds the grab to a pixel ratio of 1,
        // which the fixed sample point below relies on.
        QCOMPARE(image.size(), QSize(392, 210));
        // The style sheet's dark background, not the platform's.
        QCOMPARE(image.pixelColor(5, 200), QColor("#1c1c1c"));
        QVERIFY(image.save(QStringLiteral(KELVO_BINARY_DIR "/tests/app/") + QLatin1String(shot.file)));
    }
}

void TestMsgBox::pictureInsideLabel_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<float>("scale");
    QTest::addColumn<QString>("file");

    const struct {
        int type;
        const char *name;
    } types[] = {{MsgType::Info, "info"}, {MsgType::Error, "error"}, {MsgType::Warning, "warning"}};
    // These factors are exact in single precision, so scale * 100 gives clean numbers: row "info
    // 1.25" writes msgbox-info-125.png.
    for (float scale : {1.0f, 1.25f, 1.5f}) {
        for (const auto &t : types) {
            const QString row = QStringLiteral("%1 %2").arg(QLatin1String(t.name)).arg(double(scale), 0, 'f', 2);
            QTest::newRow(qPrintable(row))
                << t.type << scale << QStringLiteral("msgbox-%1-%2.png").arg(QLatin1String(t.name)).arg(scale * 100);
        }
    }
}

// The picture is larger than its label and centred on it: the label's outermost ring of
// pixels must show only the box's background, or the artwork is cut.
void TestMsgBox::pictureInsideLabel()
{
    QFETCH(int, type);
    QFETCH(float, scale);
    QFETCH(QString, file);

    g_uiScale = scale;
    qApp->setStyleSheet(loadScaledStyleSheet(scale));
    QMsgBox box(nullptr, QStringLiteral("监测到分辨率改变，是否重启软件以适应当前分辨率？"), 400, 300, type,
                MsgButton::OkCancel, 0);
    box.show();
    QVERIFY(QTest::qWaitForWindowExposed(&box));
    const QImage image = box.grab().toImage();
    QVERIFY(image.save(QStringLiteral(KELVO_BINARY_DIR "/tests/app/") + file));

    const QRect label = box.ui->QMsg_ICON->geometry();
    QCOMPARE(label.size(), QSize(scaledLength(71), scaledLength(70)));
    // Sampled from the same image, two pixels left of the label at mid-height, so the comparison
    // below is exact and needs no tolerance.
    const QRgb background = image.pixel(label.left() - 2, label.center().y());
    QCOMPARE(QColor(background), QColor("#1c1c1c"));

    QStringList touched;
    // Counts the pixels that differ from the background. They must exceed a third of the label: at
    // scale 1.0 that is 71 * 70 / 3 = 1656.
    int drawn = 0;
    // right() and bottom() of a QRect are the last pixels inside it, hence <= in both loops.
    for (int x = label.left(); x <= label.right(); ++x) {
        for (int y = label.top(); y <= label.bottom(); ++y) {
            if (image.pixel(x, y) == background)
                continue;
            ++drawn;
            if (x == label.left() || x == label.right() || y == label.top() || y == label.bottom())
                touched << QStringLiteral("(%1,%2)").arg(x - label.left()).arg(y - label.top());
        }
    }
    // The picture is there at all, and not shrunk to a dot.
    QVERIFY2(drawn > label.width() * label.height() / 3, qPrintable(QString::number(drawn)));
    // The positions are relative to the label's top left corner, and the message lists at most
    // eight of them.
    QVERIFY2(touched.isEmpty(), qPrintable(QStringLiteral("%1 of the label's border pixels show the picture: %2")
                                               .arg(touched.size())
                                               .arg(touched.mid(0, 8).join(QLatin1Char(' ')))));
}

// The class is declared in a .cpp file, so its moc output has to be included after it.
QTEST_MAIN(TestMsgBox)
#include "tst_msgbox.moc"
