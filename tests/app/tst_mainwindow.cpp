/*
 * Drives a real MainWindow in-process and checks what it shows and stores for each status code,
 * key, drag, resize and language switch. init() puts the global language, scale, model list and
 * selection into a known state before it builds the window, and cleanup() takes them back, so the
 * tests do not depend on their order. Most tests set a state through SetMainStatus() and then read
 * the widgets by object name, while MainWindowTestAccess opens the private state. Several wait on
 * the window's own timers and therefore need a running event loop.
 */
#include "AppGlobals.h"
#include "AppStartup.h"
#include "CheckUpgrade.h"
#include "TestPaths.h"
#include "DeviceInfoForm.h"
#include "MainWindow.h"
#include "MainWindowTestAccess.h"
#include "ModelCatalogue.h"
#include "NamedChild.h"
#include "UiScale.h"
#include "UpgradeDialog.h"
#include "myPushButton.h"

#include <QJsonArray>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QSettings>
#include <QtTest>

#include <memory>

namespace {

// The main window's widgets that the tests look at, by their object names.
struct Widgets
{
    // Looks the widgets up once, so the pointers belong to the window passed in: build a new
    // Widgets after newWindow() has replaced the window, as geometryAtScale09() does.
    explicit Widgets(const MainWindow *window)
        : widget_NO_Device(namedChild<QWidget>(window, "widget_NO_Device"))
        , label_check_nodevice(namedChild<QLabel>(widget_NO_Device, "label_check_nodevice"))
        , label_nodevice_ties(namedChild<QLabel>(widget_NO_Device, "label_nodevice_ties"))
        , QBtn_RetryLink(namedChild<QPushButton>(widget_NO_Device, "QBtn_RetryLink")) // the form has one too
        , QCheck_Bar(namedChild<QProgressBar>(widget_NO_Device, "QCheck_Bar"))
        , scrollArea(namedChild<QScrollArea>(window, "scrollArea"))
        , QBtn_Close(namedChild<myPushButton>(window, "QBtn_Close"))
        , QBtn_menu(namedChild<myPushButton>(window, "QBtn_menu"))
    {
    }

    // Must stay the first member: members are initialised in the order of their declaration, and
    // the next four lookups start from this pointer.
    QWidget *widget_NO_Device;
    QLabel *label_check_nodevice;
    QLabel *label_nodevice_ties;
    QPushButton *QBtn_RetryLink;
    QProgressBar *QCheck_Bar;
    QScrollArea *scrollArea;
    myPushButton *QBtn_Close;
    myPushButton *QBtn_menu;
};

} // namespace

// Stands in for an open update prompt: the prompt functions return at once while it is set.
static UpgradeDialog *const kOpenPrompt = reinterpret_cast<UpgradeDialog *>(quintptr(0x10));

class TestMainWindow : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void startsDetectingWithoutForm();
    void geometryAtScale09();
    void statusTable_data();
    void statusTable();
    void modelStatesShowForm_data();
    void modelStatesShowForm();
    void laterStateHidesForm();
    void unknownCodeOnlyHides();
    void tamperRetriesThenFinalText();
    void retryButtonResetsCounter();
    void languageChangeReappliesState();
    void languageActions_data();
    void languageActions();
    void keyFilter_data();
    void keyFilter();
    void returnNeverConsumed();
    void dragging();
    void resizeBeforeInitFinished();
    void screenshots();

private:
    void newWindow();
    void addTiles(int n);
    static QJsonObject entry(const QString &name);
    // Wraps the current window afresh on each call, so it stays right after newWindow() has
    // replaced m_window; do not keep the result across such a change.
    MainWindowTestAccess in() const { return MainWindowTestAccess(m_window.get()); }
    template<class T> T *child(const char *name) const { return namedChild<T>(m_window.get(), name); }
    DeviceInfoForm *infoForm() const { return namedChild<DeviceInfoForm>(m_window.get(), "DeviceInfoForm"); }
    // Searches from the info form, because the form and the panel each have a QBtn_RetryLink and a
    // search from the window could not tell them apart.
    template<class T> T *formChild(const char *name) const { return namedChild<T>(infoForm(), name); }

    std::unique_ptr<MainWindow> m_window;
};

// Builds a catalogue entry with one description per language, so that a test can see from the text
// which model and which language was used: "M2" gives "M2-中文" or "M2-english".
QJsonObject TestMainWindow::entry(const QString &name)
{
    QJsonArray description;
    description.append(QJsonObject{{"mark", "zh"}, {"description", name + "-中文"}});
    description.append(QJsonObject{{"mark", "en"}, {"description", name + "-english"}});
    return QJsonObject{{"name", name}, {"macName", name}, {"description", description}};
}

void TestMainWindow::addTiles(int n)
{
    for (int i = 0; i < n; ++i) {
        // The scroll area's contents widget is the parent and so owns the tile; the window's tile
        // list only gets the pointer. m_data carries the tile's index, equal to its place in the
        // list when the list was empty before.
        auto *tile = new myPushButton(child<QWidget>("scrollAreaWidgetContents"));
        tile->m_data = i;
        in().tiles().append(tile);
    }
}

void TestMainWindow::init()
{
    // languageChangeReappliesState() saves langID under this same organisation and name; without
    // the clearing, a saved language would outlive its test and even the test run.
    QSettings(QSettings::NativeFormat, QSettings::UserScope, "_Kelvo", "setting").clear();
    g_languageId = 2;
    // Scale, language and models have to be set before newWindow(): geometryAtScale09() finds the
    // scaled sizes as soon as the window is built, so a later change of the variable would come
    // too late.
    g_uiScale = 1.0f;
    g_machineList.clear();
    MachineInfo one = MachineInfo::fromEntry(entry(QStringLiteral("M1")));
    one.macName = QStringLiteral("M1");
    g_machineList.append(one);
    MachineInfo two = MachineInfo::fromEntry(entry(QStringLiteral("M2")));
    two.macName = QStringLiteral("M2");
    g_machineList.append(two);
    g_selectedModelIndex = 0;
    newWindow();
    // On the application object the filter sees the keys of every window, which keyFilter() relies
    // on with its separate text field. newWindow() does not do this, so a test that rebuilds the
    // window does not get the filter from here again.
    QCoreApplication::instance()->installEventFilter(m_window.get());
}

// The service flow (catalogue, detection release) has its own tests; here it would rebuild the
// model list and change the state under the test's feet.
void TestMainWindow::newWindow()
{
    // The argument is evaluated first, so a window still held by m_window is destroyed only after
    // the new one is built. geometryAtScale09() empties the pointer beforehand and so never has
    // two at a time.
    m_window.reset(new MainWindow(nullptr));
    // On failure this leaves newWindow() only; the calling test goes on, though it is already
    // marked as failed.
    QVERIFY(in().checkUpgrade());
    in().dropServiceClient();
}

void TestMainWindow::cleanup()
{
    if (m_window) {
        // statusTable() leaves kOpenPrompt here, an address with no object behind it. It has to go
        // before the window does anything more, the language switch below and the destructor
        // included.
        in().upgradeDialog() = nullptr;
        // Goes back through the window's own switch and not just through the variable, so that all
        // the switch to English changed is changed back with it. This needs a live window and so
        // comes before the reset.
        if (g_languageId != 2)
            m_window->On_Open_Language_CN_Dlg();
    }
    // The window goes before the model list it displays is emptied.
    m_window.reset();
    g_machineList.clear();
    g_uiScale = 1.0f;
}

void TestMainWindow::startsDetectingWithoutForm()
{
    const Widgets ui(m_window.get());
    QCOMPARE(in().status(), int(MainStatus::Detecting));
    QCOMPARE(ui.label_check_nodevice->text(), QStringLiteral("正在检测设备"));
    // The window has not been shown, so isVisible() would be false for every child. isHidden()
    // tells whether the widget itself was hidden, which is why the state checks use it throughout.
    QVERIFY(!ui.QCheck_Bar->isHidden());
    QCOMPARE(ui.QCheck_Bar->maximum(), 0); // busy
    QVERIFY(ui.label_nodevice_ties->isHidden());
    QVERIFY(ui.QBtn_RetryLink->isHidden());
    QVERIFY(infoForm()->isHidden());
    QCOMPARE(m_window->windowTitle(), g_windowTitle);
    QVERIFY(m_window->windowFlags() & Qt::FramelessWindowHint);
    QCOMPARE(g_mainWindow, m_window.get());
    QVERIFY(in().appDir().endsWith(QStringLiteral("/KELVO_DSP_APP/")));
    QVERIFY(QFileInfo(in().imageDir()).isDir());
}

void TestMainWindow::geometryAtScale09()
{
    m_window.reset();
    g_uiScale = computeUiScale(96, 1366, 728); // 0.89999998
    newWindow();
    const Widgets ui(m_window.get());

    // The fraction is dropped, not rounded: 1240 x 0.89999998 lies just below 1116 and gives 1115,
    // and 780 gives 701 in place of 702. Equal minimum and maximum sizes keep the window from
    // being resized.
    QCOMPARE(m_window->size(), QSize(1115, 701));
    QCOMPARE(m_window->minimumSize(), QSize(1115, 701));
    QCOMPARE(m_window->maximumSize(), QSize(1115, 701));
    QCOMPARE(ui.widget_NO_Device->geometry(), QRect(368, 49, 377, 175));
    QCOMPARE(ui.QBtn_RetryLink->geometry(), QRect(141, 125, 98, 27));
    QCOMPARE(ui.scrollArea->geometry(), QRect(36, 530, 1043, 157));
    // Picture buttons: size from the scaled 18x18 picture, position scaled.
    QCOMPARE(ui.QBtn_Close->geometry(), QRect(1085, 5, 16, 16));
    QCOMPARE(ui.QBtn_menu->size(), QSize(17, 17));
    // The info form lies over the panel and is scaled with it.
    QCOMPARE(infoForm()->geometry(), QRect(368, 49, 377, 208));
    // Same rectangle as the panel's own retry button: each is relative to its parent, and the two
    // parents share their top left corner, so the form's button covers the panel's.
    QCOMPARE(formChild<QPushButton>("QBtn_RetryLink")->geometry(), QRect(141, 125, 98, 27));
}

void TestMainWindow::statusTable_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("detail");  // empty: hidden
    QTest::addColumn<QString>("button");  // empty: hidden
    QTest::addColumn<bool>("bar");
    QTest::addColumn<bool>("tilesEnabled");

    QTest::newRow("NoDevice") << int(MainStatus::NoDevice) << "未检测到设备！" << "请确保设备已经使用USB线连接到电脑" << "重试" << false << true;
    QTest::newRow("Detecting") << int(MainStatus::Detecting) << "正在检测设备" << "" << "" << true << true;
    // The only row that names the running program ("Other"); the other texts with a name use the
    // selected model, M2. Two different names show a mix-up of the two sources.
    QTest::newRow("AppRunning") << int(MainStatus::AppRunning) << "应用Other运行中" << "" << "" << false << false;
    QTest::newRow("AppStartFailed") << int(MainStatus::AppStartFailed) << "应用启动失败" << "" << "" << false << true;
    QTest::newRow("NotSupported") << int(MainStatus::NotSupported) << "设备不支持" << "" << "重新检测" << false << true;
    QTest::newRow("AppStarting") << int(MainStatus::AppStarting) << "" << "应用启动中，请稍后" << "" << true << false;
    QTest::newRow("DownloadFailed") << int(MainStatus::DownloadFailed) << "应用下载失败" << "网络不可用，请检查你的网络设置" << "" << false << true;
    QTest::newRow("Downloading") << int(MainStatus::Downloading) << "应用下载中" << "应用M2正在下载，请勿关闭窗口" << "" << true << false;
    QTest::newRow("Unpacking") << int(MainStatus::Unpacking) << "应用下载完成" << "应用M2解压中，请勿关闭窗口" << "" << false << false;
    QTest::newRow("NoApps") << int(MainStatus::NoApps) << "无应用" << "请检查网络或者联系服务商" << "" << false << false;
    QTest::newRow("FirmwareFound") << int(MainStatus::FirmwareFound) << "" << "发现M2设备固件" << "" << false << false;
    QTest::newRow("FirmwareUpdateFailed") << int(MainStatus::FirmwareUpdateFailed) << "固件更新失败" << "请检查USB是否已正确接入M2设备，同时确认是否存在软件多开的情况" << "" << false << false;
    QTest::newRow("FirmwareUpdating") << int(MainStatus::FirmwareUpdating) << "M2固件更新" << "设备固件更新中，请勿关闭" << "" << true << false;
    QTest::newRow("PackageDeleted") << int(MainStatus::PackageDeleted) << "M2软件包被删除" << "请检查是否被杀毒软件误杀,或联系设备服务商" << "重试" << false << false;
    QTest::newRow("AppUpdateFailed") << int(MainStatus::AppUpdateFailed) << "应用更新失败" << "应用更新数据错误，请重启软件再试" << "" << false << true;
    QTest::newRow("AppUpdateFound") << int(MainStatus::AppUpdateFound) << "" << "发现M2新软件版本" << "" << false << false;
    QTest::newRow("FirmwareFetchFailed") << int(MainStatus::FirmwareFetchFailed) << "固件获取失败" << "" << "" << false << true;
    QTest::newRow("MultipleDevices") << int(MainStatus::MultipleDevices) << "注意" << "已接入多台设备，为防止固件错更，建议先移除非目标设备" << "" << false << true;
}

void TestMainWindow::statusTable()
{
    QFETCH(int, code);
    QFETCH(QString, title);
    QFETCH(QString, detail);
    QFETCH(QString, button);
    QFETCH(bool, bar);
    QFETCH(bool, tilesEnabled);

    const Widgets ui(m_window.get());
    addTiles(2);
    // Disabled before the state is set, so true in the tilesEnabled column proves that the state
    // enabled the tiles; false says only that they are disabled afterwards.
    m_window->SetTilesDisabled(true);
    in().runningApp() = QStringLiteral("Other");
    in().upgradeDialog() = kOpenPrompt; // prompts of the two "found" states return at once
    // The second model, not the preselected first one: a text that ignored the selection would say
    // M1.
    g_selectedModelIndex = 1;
    // Start from a state that shows everything, so that hiding is checked too.
    ui.label_nodevice_ties->show();
    ui.QBtn_RetryLink->show();
    ui.QCheck_Bar->show();
    ui.label_check_nodevice->setText(QStringLiteral("old"));

    m_window->SetMainStatus(code);

    QCOMPARE(in().status(), code);
    // The title label stays shown even in the rows with an empty title; only its text is cleared.
    QVERIFY(!ui.label_check_nodevice->isHidden());
    QCOMPARE(ui.label_check_nodevice->text(), title);
    QCOMPARE(ui.label_nodevice_ties->isHidden(), detail.isEmpty());
    if (!detail.isEmpty())
        QCOMPARE(ui.label_nodevice_ties->text(), detail);
    QCOMPARE(ui.QBtn_RetryLink->isHidden(), button.isEmpty());
    if (!button.isEmpty())
        QCOMPARE(ui.QBtn_RetryLink->text(), button);
    QCOMPARE(!ui.QCheck_Bar->isHidden(), bar);
    for (myPushButton *tile : qAsConst(in().tiles()))
        QCOMPARE(tile->isEnabled(), tilesEnabled);
    QVERIFY(infoForm()->isHidden());
}

void TestMainWindow::modelStatesShowForm_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<bool>("promptOpen");
    QTest::newRow("DeviceReady") << int(MainStatus::DeviceReady) << false;
    QTest::newRow("AppClosed") << int(MainStatus::AppClosed) << false;
    QTest::newRow("ModelSelected") << int(MainStatus::ModelSelected) << false;
    // The same code is in statusTable_data(), where kOpenPrompt suppresses the prompt and the
    // state stays. Here a real prompt opens, and declining it moves the window on to DeviceReady.
    QTest::newRow("AppUpdateFound, prompt declined") << int(MainStatus::AppUpdateFound) << true;
}

void TestMainWindow::modelStatesShowForm()
{
    QFETCH(int, code);
    QFETCH(bool, promptOpen);

    const Widgets ui(m_window.get());
    addTiles(2);
    g_selectedModelIndex = 1;
    ui.label_check_nodevice->setText(QStringLiteral("old"));
    if (promptOpen) {
        // Decline the update prompt, which must come up: without it the state says nothing.
        int prompts = 0;
        QTimer closer;
        // SetMainStatus() does not return while the prompt is open, so only a timer served by the
        // prompt's event loop can close it. It polls every 50 ms because no prompt exists at the
        // start. The lambda holds prompts by reference, which is sound because closer is declared
        // later and so destroyed first.
        connect(&closer, &QTimer::timeout, [&prompts] {
            if (auto *prompt = qobject_cast<UpgradeDialog *>(QApplication::activeModalWidget())) {
                ++prompts;
                prompt->close();
            }
        });
        closer.start(50);
        m_window->SetMainStatus(code);
        // Exactly one: none would mean that the state never asked, two that the declined prompt
        // came back within the same call.
        QCOMPARE(prompts, 1);
        // The refusal is also remembered in the window, not just acted upon.
        QCOMPARE(in().skippedUpgrades().size(), 1);
    } else {
        m_window->SetMainStatus(code);
    }

    const int expected = promptOpen ? int(MainStatus::DeviceReady) : code;
    QCOMPARE(in().status(), expected);
    QCOMPARE(ui.label_check_nodevice->text(), QString());
    QVERIFY(ui.label_nodevice_ties->isHidden());
    QVERIFY(ui.QBtn_RetryLink->isHidden());
    QVERIFY(ui.QCheck_Bar->isHidden());
    DeviceInfoForm *form = infoForm();
    QVERIFY(!form->isHidden());
    // Both texts come from entry 1 of the model list, the note in the language set by init().
    QCOMPARE(formChild<QLabel>("label_model")->text(), QStringLiteral("M2"));
    QCOMPARE(formChild<QLabel>("label_model_note")->text(), QStringLiteral("M2-中文"));
    // Scrolling marks the selected tile only.
    QVERIFY(in().tiles().at(1)->GetChecked());
    QVERIFY(!in().tiles().at(0)->GetChecked());
}

void TestMainWindow::laterStateHidesForm()
{
    m_window->SetMainStatus(MainStatus::DeviceReady);
    QVERIFY(!infoForm()->isHidden());
    m_window->SetMainStatus(MainStatus::AppStarting);
    QVERIFY(infoForm()->isHidden());
    QCOMPARE(child<QLabel>("label_check_nodevice")->text(), QString());
}

void TestMainWindow::unknownCodeOnlyHides()
{
    const Widgets ui(m_window.get());
    m_window->SetMainStatus(MainStatus::NoDevice);
    // 3 stands for no known state. NoDevice before it leaves a title, a detail line and a retry
    // button, so the checks can tell what is hidden (detail and button) from what is left alone
    // (the title).
    m_window->SetMainStatus(3);
    QCOMPARE(in().status(), 3);
    QCOMPARE(ui.label_check_nodevice->text(), QStringLiteral("未检测到设备！")); // untouched
    QVERIFY(ui.label_nodevice_ties->isHidden());
    QVERIFY(ui.QBtn_RetryLink->isHidden());
    QVERIFY(ui.QCheck_Bar->isHidden());
}

void TestMainWindow::tamperRetriesThenFinalText()
{
    const Widgets ui(m_window.get());
    addTiles(2);
    g_selectedModelIndex = 0;
    // No package address, so a real re-download stops at once.
    g_machineList[0].pcUrl.clear();
    const QString first = QStringLiteral("经校验软件包被未知应用篡改\n\n即将从服务器重新拉取软件包，请稍后");

    // Both codes in turn, to show that they share one counter: the third round counts on from the
    // second although the code has changed.
    const int codes[] = {MainStatus::PackageZipTampered, MainStatus::PackageTampered, MainStatus::PackageZipTampered};
    for (int round = 0; round < 3; ++round) {
        // Disabled anew in every round; the tiles must stay so while a re-download is pending, and
        // only the final text after three rounds enables them.
        m_window->SetTilesDisabled(true);
        QCOMPARE(in().tamperRetries(), round);
        m_window->SetMainStatus(codes[round]);
        QCOMPARE(ui.label_check_nodevice->text(), QStringLiteral("M1软件包被篡改"));
        QCOMPARE(ui.label_nodevice_ties->text(), first);
        QVERIFY(!ui.label_nodevice_ties->isHidden());
        QVERIFY(ui.QBtn_RetryLink->isHidden());
        QVERIFY(!in().tiles().at(0)->isEnabled());
        // Nothing before the 3000 ms, then one re-download.
        QTest::qWait(2500);
        QCOMPARE(in().tamperRetries(), round);
        // With the 2500 ms already waited, the counter has to rise between 2.5 and 4.5 seconds
        // after the state was set, which brackets the 3000 ms delay.
        QTRY_COMPARE_WITH_TIMEOUT(in().tamperRetries(), round + 1, 2000);
    }

    m_window->SetTilesDisabled(true);
    m_window->SetMainStatus(MainStatus::PackageTampered);
    QCOMPARE(ui.label_check_nodevice->text(), QStringLiteral("M1软件包被篡改"));
    QCOMPARE(ui.label_nodevice_ties->text(), QStringLiteral("软件包频繁被篡改，请检查电脑是否中毒或者联系服务商"));
    QVERIFY(!ui.QBtn_RetryLink->isHidden());
    QCOMPARE(ui.QBtn_RetryLink->text(), QStringLiteral("重试"));
    QVERIFY(in().tiles().at(0)->isEnabled());
    // Longer than the 3000 ms delay, so a fourth re-download would have been counted by now.
    // Together with the three rounds the test takes over 12 seconds.
    QTest::qWait(3300);
    QCOMPARE(in().tamperRetries(), 3); // no further re-download
}

void TestMainWindow::retryButtonResetsCounter()
{
    const Widgets ui(m_window.get());
    addTiles(2);
    in().tamperRetries() = 3;
    // PackageDeleted is a state that shows the retry button. The tiles are disabled only after it,
    // so that their being enabled below can come from the click alone.
    m_window->SetMainStatus(MainStatus::PackageDeleted);
    m_window->SetTilesDisabled(true);
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    // With a connection by name, renaming the button or its slot still compiles and fails only at
    // run time; this click is what notices it.
    QTest::mouseClick(ui.QBtn_RetryLink, Qt::LeftButton); // connected by name
    QCOMPARE(in().tamperRetries(), 0);
    QVERIFY(in().tiles().at(0)->isEnabled());
    QVERIFY(in().tiles().at(1)->isEnabled());
}

void TestMainWindow::languageChangeReappliesState()
{
    const Widgets ui(m_window.get());
    g_selectedModelIndex = 0;
    m_window->SetMainStatus(MainStatus::NoDevice);

    m_window->On_Open_Language_EN_Dlg();
    QCOMPARE(g_languageId, 1);
    // A fresh QSettings object with the organisation and name that init() clears, so the value was
    // really stored and not just kept in the window.
    QCOMPARE(QSettings(QSettings::NativeFormat, QSettings::UserScope, "_Kelvo", "setting").value("langID").toInt(), 1);
    QCOMPARE(in().status(), int(MainStatus::NoDevice));
    QCOMPARE(ui.label_check_nodevice->text(), QStringLiteral("No device detected!"));
    QCOMPARE(ui.label_nodevice_ties->text(), QStringLiteral("Please ensure that the device is connected to the computer using a USB cable"));
    QCOMPARE(ui.QBtn_RetryLink->text(), QStringLiteral("Retry"));
    QAction *chinese = child<QAction>("actionChinese");
    QAction *english = child<QAction>("actionEnglish");
    QVERIFY(!chinese->text().isEmpty());
    QCOMPARE(chinese->text(), QStringLiteral("中文"));
    QCOMPARE(english->text(), QStringLiteral("English"));
    // The action of the current language is the disabled one, so that only a change can be chosen.
    QVERIFY(chinese->isEnabled());
    QVERIFY(!english->isEnabled());
    // The close button is a picture; applying the language again must not give it a text.
    QCOMPARE(ui.QBtn_Close->text(), QString());
    QCOMPARE(m_window->windowTitle(), g_windowTitle);

    // A shown info form follows the language at once, staying shown.
    m_window->SetMainStatus(MainStatus::ModelSelected);
    QCOMPARE(formChild<QLabel>("label_model_note")->text(), QStringLiteral("M1-english"));
    QCOMPARE(formChild<QPushButton>("QBtn_RetryLink")->text(), QStringLiteral("Enter"));
    m_window->On_Open_Language_CN_Dlg();
    QCOMPARE(g_languageId, 2);
    QVERIFY(!infoForm()->isHidden());
    QCOMPARE(formChild<QLabel>("label_model_note")->text(), QStringLiteral("M1-中文"));
    QCOMPARE(formChild<QPushButton>("QBtn_RetryLink")->text(), QStringLiteral("点击进入"));
    QVERIFY(!chinese->isEnabled());
    QVERIFY(english->isEnabled());
}

void TestMainWindow::languageActions_data()
{
    QTest::addColumn<int>("language");
    QTest::addColumn<bool>("chineseEnabled");
    QTest::newRow("English") << 1 << true;
    QTest::newRow("Chinese") << 2 << false;
    QTest::newRow("Spanish: only Chinese offered") << 3 << true;
}

void TestMainWindow::languageActions()
{
    QFETCH(int, language);
    QFETCH(bool, chineseEnabled);
    // Sets the variable directly, without the window's switch, so that the result depends on
    // UpdateLanguageActions() alone and language 3, for which the menu has no action, can be
    // tested.
    g_languageId = language;
    QAction *chinese = child<QAction>("actionChinese");
    QAction *english = child<QAction>("actionEnglish");
    m_window->UpdateLanguageActions();
    QCOMPARE(chinese->isEnabled(), chineseEnabled);
    QCOMPARE(english->isEnabled(), !chineseEnabled);
    // Back to Chinese, so cleanup() has nothing to switch; if a comparison above fails and returns
    // early, cleanup() does it.
    g_languageId = 2;
    // Menu layout: language submenu first, then refresh and about.
    QMenu *languageMenu = child<QMenu>("languageMenu");
    const QList<QAction *> actions = child<QMenu>("menu")->actions();
    QCOMPARE(actions.size(), 3);
    QCOMPARE(actions.at(0)->menu(), languageMenu);
    QCOMPARE(actions.at(1), child<QAction>("actionRefresh"));
    QCOMPARE(actions.at(2), child<QAction>("actionAbout"));
    QCOMPARE(languageMenu->actions(), (QList<QAction *>{chinese, english}));
}

void TestMainWindow::keyFilter_data()
{
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("tiles");
    QTest::addColumn<bool>("oneDisabled");
    QTest::addColumn<int>("startIndex");
    QTest::addColumn<bool>("consumed");
    QTest::addColumn<int>("endIndex");

    QTest::newRow("Tab moves on") << int(Qt::Key_Tab) << 3 << false << 0 << true << 1;
    QTest::newRow("Right wraps to the first") << int(Qt::Key_Right) << 3 << false << 2 << true << 0;
    QTest::newRow("Left wraps to the last") << int(Qt::Key_Left) << 3 << false << 0 << true << 2;
    // -1 means no selection yet. Plain modulo arithmetic, (-1 - 1 + 3) % 3, would give 1; the last
    // tile, 2, is expected.
    QTest::newRow("Left from below 0") << int(Qt::Key_Left) << 3 << false << -1 << true << 2;
    // Tile 1 is disabled, the very one that Tab would reach from 0. The key is passed on and the
    // selection stays.
    QTest::newRow("Tab with a disabled tile reaches the field") << int(Qt::Key_Tab) << 3 << true << 0 << false << 0;
    QTest::newRow("Tab without tiles reaches the field") << int(Qt::Key_Tab) << 0 << false << 0 << false << 0;
    QTest::newRow("other key") << int(Qt::Key_A) << 3 << false << 1 << false << 1;
}

void TestMainWindow::keyFilter()
{
    QFETCH(int, key);
    QFETCH(int, tiles);
    QFETCH(bool, oneDisabled);
    QFETCH(int, startIndex);
    QFETCH(bool, consumed);
    QFETCH(int, endIndex);

    addTiles(tiles);
    if (oneDisabled)
        in().tiles().at(1)->setEnabled(false);
    g_selectedModelIndex = startIndex;
    // init() provides two models; the third gives each of up to three tiles an entry to show when
    // it is selected.
    g_machineList.append(MachineInfo::fromEntry(entry(QStringLiteral("M3"))));

    // A text field of some other window: the application-wide filter sees its keys first.
    QPlainTextEdit field;
    field.show();
    QVERIFY(QTest::qWaitForWindowExposed(&field));
    QTest::keyClick(&field, Qt::Key(key));
    // Tab and A leave text in the field when they get through, so an empty field means a consumed
    // key. The arrow keys never leave any; for them the index below is the real check.
    QCOMPARE(field.toPlainText().isEmpty(), consumed);
    QCOMPARE(int(g_selectedModelIndex), endIndex);
    if (consumed) {
        QCOMPARE(in().status(), int(MainStatus::ModelSelected));
        for (int k = 0; k < tiles; ++k)
            QCOMPARE(in().tiles().at(k)->GetChecked(), k == endIndex);
    }
}

void TestMainWindow::returnNeverConsumed()
{
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QKeyEvent enter(QEvent::KeyPress, Qt::Key_Enter, Qt::KeypadModifier);
    QVERIFY(infoForm()->isHidden());
    // Checked with the info form hidden and shown, for both Return and the keypad's Enter: the
    // filter must leave them to whichever widget has the focus.
    QVERIFY(!m_window->HandleKeyPress(&press));
    m_window->SetMainStatus(MainStatus::DeviceReady);
    QVERIFY(!infoForm()->isHidden());
    QVERIFY(!m_window->HandleKeyPress(&press));
    QVERIFY(!m_window->HandleKeyPress(&enter));
    // Only key presses are looked at.
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_Tab, Qt::NoModifier);
    addTiles(2);
    // Called through QObject, where eventFilter() is public and virtual, so the window's override
    // runs. With two tiles present a press of Tab would move the selection from 0 to 1, so the
    // unchanged index means something.
    QVERIFY(!static_cast<QObject *>(m_window.get())->eventFilter(m_window.get(), &release));
    QCOMPARE(int(g_selectedModelIndex), 0);
}

void TestMainWindow::dragging()
{
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    m_window->move(100, 50);
    // Read back and not taken as (100, 50), since a window manager may place the window elsewhere;
    // all later positions are relative to it.
    const QPoint origin = m_window->pos();

    // Takes screen coordinates and works out the local ones from the window's present position, as
    // they change while the window follows the pointer. sendEvent() delivers at once and does not
    // take ownership, so an event on the stack is fine.
    auto send = [this](QEvent::Type type, QPoint global, Qt::MouseButton button, Qt::MouseButtons buttons) {
        const QPoint local = global - m_window->pos();
        QMouseEvent event(type, local, local, global, button, buttons, Qt::NoModifier);
        QApplication::sendEvent(m_window.get(), &event);
    };

    // Right button: no drag.
    send(QEvent::MouseButtonPress, origin + QPoint(30, 20), Qt::RightButton, Qt::RightButton);
    QVERIFY(!in().isPressed());
    send(QEvent::MouseMove, origin + QPoint(80, 60), Qt::NoButton, Qt::RightButton);
    QCOMPARE(m_window->pos(), origin);
    send(QEvent::MouseButtonRelease, origin + QPoint(80, 60), Qt::RightButton, Qt::NoButton);

    // Left button: offset kept, the window follows.
    send(QEvent::MouseButtonPress, origin + QPoint(30, 20), Qt::LeftButton, Qt::LeftButton);
    QVERIFY(in().isPressed());
    QCOMPARE(in().dragOffset(), QPoint(30, 20));
    send(QEvent::MouseMove, origin + QPoint(130, 70), Qt::NoButton, Qt::LeftButton);
    // Pointer minus the offset kept at the press: (130, 70) - (30, 20) = (100, 50) from the
    // origin.
    QCOMPARE(m_window->pos(), origin + QPoint(100, 50));

    // Two buttons held: no move.
    const QPoint moved = m_window->pos();
    // Left is among the held buttons, yet with a second one the window must stay; following would
    // have taken it by (60, 70).
    send(QEvent::MouseMove, moved + QPoint(90, 90), Qt::NoButton, Qt::LeftButton | Qt::RightButton);
    QCOMPARE(m_window->pos(), moved);

    // Any release ends the drag.
    send(QEvent::MouseButtonRelease, moved + QPoint(30, 20), Qt::MiddleButton, Qt::LeftButton);
    QVERIFY(!in().isPressed());
    send(QEvent::MouseMove, moved + QPoint(60, 60), Qt::NoButton, Qt::LeftButton);
    QCOMPARE(m_window->pos(), moved);
}

void TestMainWindow::resizeBeforeInitFinished()
{
    QResizeEvent event(QSize(10, 10), m_window->size());
    // Holds because no event loop has run since init() built the window; the initialisation
    // finishes later, from a timer or queued call, and until then a resize must not count as a
    // change of resolution.
    QVERIFY(!in().initFinished());
    QApplication::sendEvent(m_window.get(), &event);
    QVERIFY(!in().resolutionChanged());
    QTRY_VERIFY_WITH_TIMEOUT(in().initFinished(), 3000);
    QApplication::sendEvent(m_window.get(), &event);
    QVERIFY(in().resolutionChanged());
    // The event is made up, so its 10 x 10 is never applied; reacting to it must leave the size at
    // scale 1 as it was.
    QCOMPARE(m_window->size(), QSize(1240, 780));
}

// Pictures of the two first states with the program's style sheet, for a person to look at.
void TestMainWindow::screenshots()
{
    const QString sheet = loadScaledStyleSheet(1.0f);
    QVERIFY(!sheet.isEmpty());
    // Set on the whole application and before the window is built, so the new window is styled
    // from its first paint.
    qApp->setStyleSheet(sheet);
    newWindow();
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    QTest::qWait(300); // picture buttons turn transparent after 200 ms

    const QImage detecting = m_window->grab().toImage();
    m_window->SetMainStatus(MainStatus::NoDevice);
    const QImage noDevice = m_window->grab().toImage();
    // Taken off before the comparisons, because a failing one returns from the function and would
    // leave the sheet on the application.
    qApp->setStyleSheet(QString());

    QCOMPARE(detecting.size(), QSize(1240, 780));
    QVERIFY(detecting != noDevice);
    // The panel's title line differs between the two states.
    const QRect title(410, 55, 420, 80);
    QVERIFY(detecting.copy(title) != noDevice.copy(title));
    QVERIFY(detecting.save(QStringLiteral(KELVO_BINARY_DIR "/tests/app/launcher-detecting.png")));
    QVERIFY(noDevice.save(QStringLiteral(KELVO_BINARY_DIR "/tests/app/launcher-nodevice.png")));
}

// Creates a QApplication, which the widgets need, so the test has to run with a usable Qt platform
// plugin.
QTEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
