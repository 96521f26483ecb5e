#include "UpgradeDialog.h"

#include "AppGlobals.h"
#include "AppSettings.h"
#include "CheckUpgrade.h"
#include "ModelCatalogue.h"
#include "NamedChild.h"
#include "SharedHelpers.h"
#include "UiScale.h"
#include "myPushButton.h"

#include <QLabel>
#include <QSettings>
#include <QTextEdit>
#include <QtTest>

#include <memory>

namespace {

// A fresh object per call, built in the caller without a copy. QSettings objects on the same
// location share their entries within a process, so a test reads what the open dialog has just
// stored.
QSettings settings(const QString &application)
{
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, g_settingsOrganization, application);
}

} // namespace

class TestUpgradeDialog : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void texts_data();
    void texts();
    void firmwareNeedsConfirmation();
    void shakeIgnoresPressesWhileRunning();
    void shakeCutShortByClosing();
    void returnKey_data();
    void returnKey();
    void reminderWrittenAtOnce_data();
    void reminderWrittenAtOnce();
    void reminderTickedOnOpening_data();
    void reminderTickedOnOpening();
    void layoutPerMode_data();
    void layoutPerMode();
    void betaMark_data();
    void betaMark();
    void dragging();

private:
    UpgradeDialog *open(int mode, bool isDebug = false, const QString &log = QStringLiteral("notes"));
    template<class T> T *child(const char *name) const { return namedChild<T>(m_dialog.get(), name); }
    // Shows the dialog without a nested loop, so a test can press its buttons.
    void showActive();

    std::unique_ptr<UpgradeDialog> m_dialog;
};

void TestUpgradeDialog::init()
{
    g_uiScale = 1.0f;
    // A test that failed in the middle of a shake must not leave the next one with its presses
    // ignored.
    g_shakeRunning = false;
    MachineInfo row;
    // "/" separates groups in a QSettings key, so a name containing it shows that such characters
    // are taken out before the name is used as a key.
    row.macName = QStringLiteral("DSP/One:8");  // settings key "DSPOne8"
    row.firmwareVersion = QStringLiteral("F2.0");
    // The version in the entry, A3.1, is the one offered for the application; firmwareVersion
    // above is the one offered for the firmware.
    row.entry = QJsonObject{{"macName", row.macName}, {"version", "A3.1"}};
    g_machineList = {row};
    g_selectedModelIndex = 0;
    g_deviceVersion = QStringLiteral("F1.0");
    g_latestAppVersion = QStringLiteral("V9.0.0");
    for (const char *app : {"upgrade_app", "upgrade_fireware", "jsondata"})
        settings(QLatin1String(app)).clear();
}

void TestUpgradeDialog::cleanup()
{
    m_dialog.reset();
}

UpgradeDialog *TestUpgradeDialog::open(int mode, bool isDebug, const QString &log)
{
    // The new dialog is built before the old one is destroyed. A test that needs the old one gone
    // first has to reset m_dialog itself, as shakeCutShortByClosing does.
    m_dialog = std::make_unique<UpgradeDialog>();
    m_dialog->SetUpgradeInfo(mode, log, isDebug);
    return m_dialog.get();
}

void TestUpgradeDialog::showActive()
{
    m_dialog->show();
    m_dialog->activateWindow();
    // Key presses need an active window. A failure here returns from this helper only, and the
    // test goes on.
    QVERIFY(QTest::qWaitForWindowActive(m_dialog.get()));
}

void TestUpgradeDialog::texts_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("stored"); // record of the unpacked package; null: none
    QTest::addColumn<QString>("product");
    QTest::addColumn<QString>("offered");
    QTest::addColumn<QString>("current");

    QTest::newRow("firmware") << 0 << QString() << "DSP/One:8" << "检测到新固件版本：F2.0" << "当前固件版本：F1.0";
    QTest::newRow("program") << 1 << QString() << "Kelvo" << "检测到新软件版本：V9.0.0"
                             << QStringLiteral("当前软件版本：") + kAppVersion;
    // The record has three parts joined by "__V__": the model name, a middle part and the JSON
    // entry. The installed version, A3.0, comes from that JSON, while the offered A3.1 comes from
    // the catalogue.
    QTest::newRow("application") << 2 << "DSP/One:8__V__x__V__{\"version\":\"A3.0\"}" << "DSP/One:8"
                                 << "检测到新软件版本：A3.1" << "当前软件版本：A3.0";
    // With no record the label ends after its colon and no version is made up.
    QTest::newRow("application, no record") << 2 << QString() << "DSP/One:8" << "检测到新软件版本：A3.1"
                                            << "当前软件版本：";
}

void TestUpgradeDialog::texts()
{
    QFETCH(int, mode);
    QFETCH(QString, stored);
    QFETCH(QString, product);
    QFETCH(QString, offered);
    QFETCH(QString, current);
    // Tells null from empty: a null column stores no key at all. The record is packed by
    // compressToHex and has to be in place before the dialog opens.
    if (!stored.isNull())
        settings("jsondata").setValue("DSPOne8", compressToHex(stored));

    open(mode, false, QStringLiteral("<b>bold</b> notes"));
    QCOMPARE(child<QLabel>("label_model")->text(), product);
    QCOMPARE(child<QLabel>("label_tie")->text(), offered);
    QCOMPARE(child<QLabel>("label_old_version")->text(), current);
    QCOMPARE(m_dialog->windowTitle(), QStringLiteral("发现设备固件"));
    // Rich text is shown as such.
    QCOMPARE(child<QTextEdit>("textEdit")->toPlainText(), QStringLiteral("bold notes"));
    QVERIFY(child<QTextEdit>("textEdit")->isReadOnly());
}

void TestUpgradeDialog::firmwareNeedsConfirmation()
{
    open(UpgradeFirmware);
    showActive();
    auto *upgrade = child<myPushButton>("QBtn_upgrade");
    auto *sure = child<myPushButton>("QBtn_upgrade_sure");
    // Taken after showing, when the layout is final, to compare with during and after the shake.
    const QRect rest = sure->geometry();

    upgrade->click();
    QVERIFY(m_dialog->isVisible());
    QVERIFY(!m_dialog->m_accepted);
    QVERIFY(g_shakeRunning);
    // Sideways only.
    bool moved = false;
    QElapsedTimer timer;
    timer.start();
    // The time limit keeps a shake that never ends from hanging the test.
    while (g_shakeRunning && timer.elapsed() < 2000) {
        QCOMPARE(sure->y(), rest.y());
        QCOMPARE(sure->size(), rest.size());
        // Collected over all samples, since a single one may catch the button just as it passes
        // its rest position.
        moved = moved || sure->x() != rest.x();
        QTest::qWait(5);
    }
    QVERIFY(moved);
    QVERIFY(!g_shakeRunning);
    // Generous upper bound for one shake, which takes a little over 300 ms.
    QVERIFY2(timer.elapsed() < 600, qPrintable(QString::number(timer.elapsed())));
    QCOMPARE(sure->geometry(), rest);

    // With the box ticked, the same button that only shook before now accepts and closes the
    // dialog.
    sure->click();
    QVERIFY(sure->GetChecked());
    upgrade->click();
    QVERIFY(m_dialog->m_accepted);
    QCOMPARE(m_dialog->result(), int(QDialog::Accepted));
    QVERIFY(!m_dialog->isVisible());
}

void TestUpgradeDialog::shakeIgnoresPressesWhileRunning()
{
    open(UpgradeFirmware);
    showActive();
    auto *upgrade = child<myPushButton>("QBtn_upgrade");
    auto *sure = child<myPushButton>("QBtn_upgrade_sure");
    const QRect rest = sure->geometry();

    QElapsedTimer timer;
    timer.start();
    upgrade->click();
    QTest::qWait(150);
    upgrade->click();
    QVERIFY(!m_dialog->m_accepted);
    // One shake, over 300 ms after the first press; a second one would still be moving.
    QTRY_VERIFY_WITH_TIMEOUT(!g_shakeRunning, 2000);
    // If the second press, 150 ms in, restarted the shake, it would end after 450 ms and miss this
    // bound.
    QVERIFY2(timer.elapsed() < 420, qPrintable(QString::number(timer.elapsed())));
    // A second shake queued behind the first would have moved the button by now.
    QTest::qWait(60);
    QCOMPARE(sure->geometry(), rest);
}

void TestUpgradeDialog::shakeCutShortByClosing()
{
    open(UpgradeFirmware);
    showActive();
    child<myPushButton>("QBtn_upgrade")->click();
    QVERIFY(g_shakeRunning);
    // Destroys the dialog in the middle of its shake. The flag is global and outlives it, so it
    // has to be cleared on the way out, or presses in later prompts would be ignored as if a shake
    // were still running.
    m_dialog.reset();
    QVERIFY(!g_shakeRunning);
    // Longer than a whole shake, so a timer left behind by the destroyed dialog would fire here
    // and not in some later test.
    QTest::qWait(400);

    // The next prompt shakes again.
    open(UpgradeFirmware);
    showActive();
    child<myPushButton>("QBtn_upgrade")->click();
    QVERIFY(g_shakeRunning);
    QTRY_VERIFY_WITH_TIMEOUT(!g_shakeRunning, 2000);
}

void TestUpgradeDialog::returnKey_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("ticked");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("firmware, unticked") << 0 << false << false;
    QTest::newRow("firmware, ticked") << 0 << true << true;
    QTest::newRow("program") << 1 << false << true;
    QTest::newRow("application") << 2 << false << true;
}

void TestUpgradeDialog::returnKey()
{
    QFETCH(int, mode);
    QFETCH(bool, ticked);
    QFETCH(bool, accepted);
    open(mode);
    showActive();
    if (ticked)
        child<myPushButton>("QBtn_upgrade_sure")->click();
    // Sent to the dialog and not to the button, so this covers what Return does for the prompt as
    // a whole.
    QTest::keyClick(m_dialog.get(), Qt::Key_Return);
    if (accepted) {
        QTRY_VERIFY(m_dialog->m_accepted);
        QTRY_VERIFY(!m_dialog->isVisible());
    } else {
        QTRY_VERIFY(g_shakeRunning);
        QVERIFY(!m_dialog->m_accepted);
        QVERIFY(m_dialog->isVisible());
        // Lets the shake finish, so that cleanup does not close the dialog in the middle of it.
        QTRY_VERIFY_WITH_TIMEOUT(!g_shakeRunning, 2000);
    }
}

void TestUpgradeDialog::reminderWrittenAtOnce_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("application");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("version");
    // Firmware reminders have an application name of their own. The program and the model
    // applications share "upgrade_app" and are kept apart by key: "Kelvo" for the program, the
    // cleaned model name otherwise.
    QTest::newRow("firmware") << 0 << "upgrade_fireware" << "DSPOne8" << "F2.0";
    QTest::newRow("program") << 1 << "upgrade_app" << "Kelvo" << "V9.0.0";
    QTest::newRow("application") << 2 << "upgrade_app" << "DSPOne8" << "A3.1";
}

void TestUpgradeDialog::reminderWrittenAtOnce()
{
    QFETCH(int, mode);
    QFETCH(QString, application);
    QFETCH(QString, key);
    QFETCH(QString, version);

    open(mode);
    showActive();
    auto *box = child<myPushButton>("QBtn_notupgrade");
    box->click();
    QVERIFY(box->GetChecked());
    // Read while the dialog is still open: the click itself stores the version, without waiting
    // for the dialog to close.
    QCOMPARE(settings(application).value(key).toString(), version);
    // Only this entry: the other application name stays empty.
    const QString other = application == "upgrade_app" ? "upgrade_fireware" : "upgrade_app";
    QVERIFY(settings(other).allKeys().isEmpty());
    QCOMPARE(settings(application).allKeys(), QStringList{key});

    box->click();
    QVERIFY(!box->GetChecked());
    // Unticking removes the key instead of storing an empty value.
    QVERIFY(!settings(application).contains(key));

    // Ticked, then declined: it stays stored.
    box->click();
    child<myPushButton>("QBtn_Cancel")->click();
    QCOMPARE(m_dialog->result(), int(QDialog::Rejected));
    QVERIFY(!m_dialog->m_accepted);
    QCOMPARE(settings(application).value(key).toString(), version);
}

void TestUpgradeDialog::reminderTickedOnOpening_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("application");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("stored");
    QTest::addColumn<bool>("ticked");
    QTest::newRow("firmware, same") << 0 << "upgrade_fireware" << "DSPOne8" << "F2.0" << true;
    // A reminder counts for one version only: F1.9 was declined, F2.0 is on offer, so the box
    // opens unticked.
    QTest::newRow("firmware, other") << 0 << "upgrade_fireware" << "DSPOne8" << "F1.9" << false;
    // The right key and version under the wrong application name must not count; the rows with a
    // foreign key below test the same for the key.
    QTest::newRow("firmware, other application name") << 0 << "upgrade_app" << "DSPOne8" << "F2.0" << false;
    QTest::newRow("program, same") << 1 << "upgrade_app" << "Kelvo" << "V9.0.0" << true;
    QTest::newRow("program, model key") << 1 << "upgrade_app" << "DSPOne8" << "V9.0.0" << false;
    QTest::newRow("application, same") << 2 << "upgrade_app" << "DSPOne8" << "A3.1" << true;
    QTest::newRow("application, program key") << 2 << "upgrade_app" << "Kelvo" << "A3.1" << false;
}

void TestUpgradeDialog::reminderTickedOnOpening()
{
    QFETCH(int, mode);
    QFETCH(QString, application);
    QFETCH(QString, key);
    QFETCH(QString, stored);
    QFETCH(bool, ticked);
    // Must precede open, which reads the stored version to set the tick.
    settings(application).setValue(key, stored);
    open(mode);
    QCOMPARE(child<myPushButton>("QBtn_notupgrade")->GetChecked(), ticked);
}

void TestUpgradeDialog::layoutPerMode_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<float>("scale");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<bool>("confirmation");
    QTest::addColumn<int>("logHeight");
    QTest::addColumn<QPoint>("upgradePos");

    QTest::newRow("firmware 1.0") << 0 << 1.0f << QSize(446, 408) << true << 100 << QPoint(230, 365);
    QTest::newRow("firmware 1.5") << 0 << 1.5f << QSize(669, 612) << true << 150 << QPoint(345, 547);
    QTest::newRow("program 1.0") << 1 << 1.0f << QSize(446, 408) << false << 150 << QPoint(230, 365);
    QTest::newRow("program 1.5") << 1 << 1.5f << QSize(669, 612) << false << 150 << QPoint(345, 547);
    // Scaled values are cut, not rounded: 446 x 1.25 = 557.5 gives 557, and in the next row 446 x
    // 1.15 = 512.9 gives 512 and 365 x 1.15 = 419.75 gives 419. The log height scales for firmware
    // only, from 100 to 150 at 1.5; in the other modes it is 150 at any of these scales.
    QTest::newRow("application 1.25") << 2 << 1.25f << QSize(557, 510) << false << 150 << QPoint(287, 456);
    QTest::newRow("application 1.15") << 2 << 1.15f << QSize(512, 469) << false << 150 << QPoint(264, 419);
}

void TestUpgradeDialog::layoutPerMode()
{
    QFETCH(int, mode);
    QFETCH(float, scale);
    QFETCH(QSize, size);
    QFETCH(bool, confirmation);
    QFETCH(int, logHeight);
    QFETCH(QPoint, upgradePos);

    // Set before open, because the dialog takes its sizes from the scale while it is being built
    // and filled.
    g_uiScale = scale;
    open(mode);
    m_dialog->show();
    QCOMPARE(m_dialog->size(), size);
    // Equal minimum and maximum sizes mean that the user cannot resize the window.
    QCOMPARE(m_dialog->minimumSize(), size);
    QCOMPARE(m_dialog->maximumSize(), size);
    QCOMPARE(child<myPushButton>("QBtn_upgrade_sure")->isVisible(), confirmation);
    QCOMPARE(child<QLabel>("label_upgrade_danger")->isVisible(), confirmation);
    QCOMPARE(child<QTextEdit>("textEdit")->height(), logHeight);
    QCOMPARE(child<myPushButton>("QBtn_upgrade")->pos(), upgradePos);
    QVERIFY(child<myPushButton>("QBtn_notupgrade")->isVisible());
    QVERIFY(m_dialog->windowFlags().testFlag(Qt::FramelessWindowHint));
    QVERIFY(m_dialog->testAttribute(Qt::WA_TranslucentBackground));
}

void TestUpgradeDialog::betaMark_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("isDebug");
    QTest::newRow("firmware beta") << 0 << true;
    QTest::newRow("program beta") << 1 << true;
    QTest::newRow("program release") << 1 << false;
    QTest::newRow("application release") << 2 << false;
}

void TestUpgradeDialog::betaMark()
{
    QFETCH(int, mode);
    QFETCH(bool, isDebug);
    open(mode, isDebug);
    m_dialog->show();
    auto *mark = child<QLabel>("label_Debug");
    // isVisible is true only for a child of a shown window, hence the show above. The text is
    // there in every row; the flag decides only whether it is seen.
    QCOMPARE(mark->isVisible(), isDebug);
    QCOMPARE(mark->text(), QStringLiteral("【测试版】"));
}

void TestUpgradeDialog::dragging()
{
    open(UpgradeProgram);
    showActive();
    m_dialog->move(100, 100);
    const QPoint start = m_dialog->pos();
    QWidget *surface = m_dialog.get();

    // A right-button press starts nothing.
    QTest::mousePress(surface, Qt::RightButton, Qt::NoModifier, QPoint(20, 20));
    // Built by hand so that the event carries the held button, which QTest::mouseMove has no
    // parameter for.
    QMouseEvent moveRight(QEvent::MouseMove, QPoint(60, 60), surface->mapToGlobal(QPoint(60, 60)),
                          Qt::NoButton, Qt::RightButton, Qt::NoModifier);
    QApplication::sendEvent(surface, &moveRight);
    QTest::mouseRelease(surface, Qt::RightButton, Qt::NoModifier, QPoint(60, 60));
    QCOMPARE(m_dialog->pos(), start);

    QTest::mousePress(surface, Qt::LeftButton, Qt::NoModifier, QPoint(20, 20));
    // The target is fixed in global coordinates before the event is sent, as the dialog's own
    // coordinates shift once it moves. The pointer travels by (30, 15), so the dialog must do the
    // same.
    const QPoint to = surface->mapToGlobal(QPoint(20, 20)) + QPoint(30, 15);
    QMouseEvent moveLeft(QEvent::MouseMove, surface->mapFromGlobal(to), to, Qt::NoButton, Qt::LeftButton,
                         Qt::NoModifier);
    QApplication::sendEvent(surface, &moveLeft);
    QCOMPARE(m_dialog->pos(), start + QPoint(30, 15));
    QTest::mouseRelease(surface, Qt::LeftButton, Qt::NoModifier, surface->mapFromGlobal(to));

    // After the release a move drags no more.
    QMouseEvent after(QEvent::MouseMove, QPoint(5, 5), surface->mapToGlobal(QPoint(5, 5)) + QPoint(50, 50),
                      Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    // The event still reports the left button as held, so standing still here shows that the
    // release itself ended the drag.
    QApplication::sendEvent(surface, &after);
    QCOMPARE(m_dialog->pos(), start + QPoint(30, 15));
}

QTEST_MAIN(TestUpgradeDialog)
#include "tst_upgradedialog.moc"
