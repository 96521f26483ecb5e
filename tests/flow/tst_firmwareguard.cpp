// Nothing the program does cuts a running firmware update short: late firmware answers, the
// tiles, the keys, the refreshes, the restart question, the program's self-update and the close
// button, each made while a transfer to a simulated device runs. Besides: a firmware answer is
// used only for the device it was asked for, and a failed transfer looks for the device again.
#include "AppGlobals.h"
#include "AppSettings.h"
#include "CheckUpgrade.h"
#include "DataCommunication.h"
#include "DevModelDialog.h"
#include "DeviceState.h"
#include "DeviceTimings.h"
#include "FirmwareFlowTimings.h"
#include "FirmwareImages.h"
#include "FirmwareState.h"
#include "LocalService.h"
#include "MainWindow.h"
#include "MainWindowTestAccess.h"
#include "ModelCatalogue.h"
#include "NamedChild.h"
#include "QMsgBox.h"
#include "SimDevice.h"
#include "SimDeviceFolder.h"
#include "UiScale.h"
#include "UpgradeDialog.h"
#include "myPushButton.h"

#include <QAction>
#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QWindow>
#include <QtTest>

#include <functional>
#include <memory>

using FirmwareImages::image;

namespace {

const QString kVersion = QStringLiteral("A1B2C3D4E5F");    // K-100
const QString kA2bVersion = QStringLiteral("B7B7B7B7E5F"); // K-A2B
const QString kQueryPath = QStringLiteral("/api/v3/machine/pcFirmwareInfo");
const QString kProgress = QStringLiteral("固件更新进度：");
const QString kDone = QStringLiteral("设备固件更新完成，请稍后");
const QString kCloseQuestion = QStringLiteral("现在关闭可能导致设备固件损坏，确定要关闭吗？");
const QString kRestartQuestion = QStringLiteral("监测到分辨率改变，是否重启软件以适应当前分辨率？");
// MCU data frames of the transfer, one answer per millisecond: a few seconds of transfer.
constexpr int kDataFrames = 3000;
// The firmware query made at identification is answered this much later, amid the transfer.
constexpr int kLateAnswerMs = 2500;

QStringList s_messages;
QtMessageHandler s_previousHandler = nullptr;

void collect(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    s_messages << message;
    if (type != QtDebugMsg && s_previousHandler)
        s_previousHandler(type, context, message);
}

// Reports of a firmware update the device received: the connect handshake, or a frame of an
// update command.
int firmwareReportsIn(const QList<QJsonObject> &log)
{
    int n = 0;
    for (const QJsonObject &e : SimDevice::select(log, QStringLiteral("dir"), QStringLiteral("in"))) {
        const int command = e.value(QLatin1String("command")).toInt();
        n += e.value(QLatin1String("type")) == QLatin1String("connect")
             || (e.value(QLatin1String("type")) == QLatin1String("frame") && command >= int(HidCommand::PartHeader)
                 && command <= int(HidCommand::DspData));
    }
    return n;
}

bool logged(const QString &start)
{
    for (const QString &m : qAsConst(s_messages))
        if (m.startsWith(start))
            return true;
    return false;
}

// What appeared on screen, and when: each modal box and prompt is seen once and answered.
struct Sighting
{
    // "firmware prompt", "program prompt", "restart question", "close question", "box: <text>"
    // for another QMsgBox, "message" for a QMessageBox
    QString what;
    bool duringFirmware = false;
    int type = -1;      // of a QMsgBox: its MsgType and MsgButton, and whether OK and Cancel show
    int buttons = -1;
    bool okAndCancel = false;
};

} // namespace

class TestFirmwareGuard : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void interruptions_data();
    void interruptions();
    void answerForADeviceThatWent_data();
    void answerForADeviceThatWent();
    void failedUpdateLooksForTheDeviceAgain_data();
    void failedUpdateLooksForTheDeviceAgain();
    void windowSystemCloseOutsideATransfer_data();
    void windowSystemCloseOutsideATransfer();
    void deviceSwappedDuringTheDownload_data();
    void deviceSwappedDuringTheDownload();

private:
    SimDevice *addDevice(const QString &name, const QString &version);
    // Started, catalogue handled, the device identified (its firmware query sent, maybe not yet
    // answered) and the link ended.
    void openWindow();
    void startUpdate();
    bool answered() const;
    QString detail() const { return child<QLabel>("label_nodevice_ties")->text(); }
    template<class T> T *child(const char *name) const { return namedChild<T>(m_window.get(), name); }
    MainWindowTestAccess in() const { return MainWindowTestAccess(m_window.get()); }
    int seen(const QString &what, bool duringFirmware) const;
    int seen(const QString &what) const { return seen(what, true) + seen(what, false); }
    void watch();

    LocalService m_service;
    QByteArray m_runtime;
    SimDeviceFolder m_sim;
    std::unique_ptr<MainWindow> m_window;
    QByteArray m_mcu;

    // The watch, every millisecond from the start of the update.
    QTimer m_watch;
    bool m_started = false;
    bool m_completed = false;
    QList<int> m_statuses;          // shown from the start of the transfer to its completion
    QPointer<DataCommunication> m_worker;
    bool m_workerTouched = false;   // replaced or asked to stop before the completion
    QList<Sighting> m_sightings;
    QList<QPointer<QWidget>> m_answered;
    // The watch declines every prompt and cancels every box, except: the close question is
    // answered as set, and a prompt held open is left to the row.
    enum CloseAnswer { CancelClose, EscapeClose, ConfirmClose };
    CloseAnswer m_closeAnswer = CancelClose;
    QPointer<QWidget> m_heldOpen;
    std::function<void()> m_onTick;
    // Restarts the window would have made (OK to its restart question).
    int m_restarts = 0;
};

void TestFirmwareGuard::initTestCase()
{
    g_uiScale = 1.0f;
    m_service.setCatalogue(QJsonDocument(QJsonObject{{"macList", QJsonArray{
        QJsonObject{{"macName", "K-100"}, {"mcuVersion", "A1B2C3D4"}},
        QJsonObject{{"macName", "K-200"}, {"mcuVersion", "C5C5C5C5"}},
        QJsonObject{{"macName", "K-A2B"}, {"mcuVersion", "B7B7B7B7"}, {"isA2b", 1}},
    }}}));
    m_mcu = image(4 + kDataFrames * 48, 5);
    m_service.addFile("fw/guard.bin", QByteArray("WMCU") + m_mcu);
    QVERIFY(m_service.start());
    m_service.exportEnvironment();
    g_deviceTimings.handshakeS = 0.2;
    g_deviceTimings.restartPauseMs = 500;
    g_firmwareFlowTimings.detectMs = 2500;
    s_previousHandler = qInstallMessageHandler(collect);
    m_runtime = qgetenv("XDG_RUNTIME_DIR");

    m_watch.setInterval(1);
    connect(&m_watch, &QTimer::timeout, this, &TestFirmwareGuard::watch);
}

void TestFirmwareGuard::init()
{
    QVERIFY(m_sim.create(QStringLiteral("/tmp/kfg-XXXXXX")));
    QSettings(g_settingsOrganization, QStringLiteral("USB")).clear();
    QSettings(g_settingsOrganization, QStringLiteral("upgrade_fireware")).clear();
    QSettings(g_settingsOrganization, QStringLiteral("upgrade_app")).clear();
    m_service.setFirmware(QJsonDocument(QJsonObject()));
    m_service.clearRoutes();
    m_service.clearLog();
    g_usbPath.clear();
    g_deviceVersion.clear();
    g_devMode = false;
    g_languageId = 2;
    s_messages.clear();
    m_started = m_completed = m_workerTouched = false;
    m_statuses.clear();
    m_worker = nullptr;
    m_sightings.clear();
    m_answered.clear();
    m_heldOpen = nullptr;
    m_closeAnswer = CancelClose;
    m_onTick = nullptr;
    m_restarts = 0;
    m_watch.start();
}

void TestFirmwareGuard::cleanup()
{
    m_watch.stop();
    // Boxes the watch did not answer (a failed row) must not outlive their row.
    for (QWidget *w : QApplication::topLevelWidgets()) {
        if (auto *dialog = qobject_cast<QDialog *>(w); dialog && dialog->isVisible())
            dialog->reject();
    }
    m_window.reset();
    m_sim.clear();
    g_firmwareUpdating = false;
    g_commActive = false;
    g_devMode = false;
    qputenv("XDG_RUNTIME_DIR", m_runtime);
}

SimDevice *TestFirmwareGuard::addDevice(const QString &name, const QString &version)
{
    auto *device = m_sim.add(name);
    device->setVersion(version);
    device->setRestartMs(150);
    device->setFrameUs(1000);
    return device;
}

void TestFirmwareGuard::openWindow()
{
    m_window.reset(new MainWindow);
    in().restartProgram() = [this] { ++m_restarts; };
    // As the program's start-up does: the window sees every key press first.
    qApp->installEventFilter(m_window.get());
    m_window->show();
    m_window->activateWindow();
    QTRY_VERIFY_WITH_TIMEOUT(!in().startupBusy(), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(!g_deviceVersion.isEmpty() && !g_commActive && !in().dataComm(), 15000);
    QCOMPARE(in().tiles().size(), 3);
}

void TestFirmwareGuard::startUpdate()
{
    in().firmwareUrl() = m_service.url("files/fw/guard.bin");
    m_started = true;
    m_window->StartFirmwareUpdate();
}

bool TestFirmwareGuard::answered() const
{
    for (const QJsonObject &r : m_service.requests())
        if (r.value("path").toString() == kQueryPath)
            return true;
    return false;
}

int TestFirmwareGuard::seen(const QString &what, bool duringFirmware) const
{
    int n = 0;
    for (const Sighting &s : m_sightings)
        n += s.what == what && s.duringFirmware == duringFirmware ? 1 : 0;
    return n;
}

void TestFirmwareGuard::watch()
{
    if (!m_window)
        return;
    const bool firmware = m_window->InLongFlow();
    // From the transfer's start (its status is set just before its worker is made) to its end.
    const int status = in().status();
    if (m_started && !m_completed && (!m_statuses.isEmpty() || status == int(MainStatus::FirmwareUpdating))) {
        if (m_statuses.isEmpty())
            m_worker = in().dataComm();
        m_completed = detail() == kDone;
        if (!m_completed) {
            if (m_statuses.isEmpty() || m_statuses.last() != status)
                m_statuses << status;
            if (!m_worker || in().dataComm() != m_worker || m_worker->stopRequested())
                m_workerTouched = true;
        }
    }
    // The row's own part comes first: it may hold a prompt open.
    if (m_onTick)
        m_onTick();
    for (QWidget *w : QApplication::topLevelWidgets()) {
        if (!w->isVisible() || m_answered.contains(QPointer<QWidget>(w)) || w == m_heldOpen)
            continue;
        if (auto *prompt = qobject_cast<UpgradeDialog *>(w)) {
            const bool program = in().checkUpgrade() && prompt == in().checkUpgrade()->m_upgradeDialog;
            const QString what = program ? QStringLiteral("program prompt") : QStringLiteral("firmware prompt");
            m_sightings << Sighting{what, firmware};
            m_answered << prompt;
            prompt->reject();
        } else if (auto *box = qobject_cast<QMsgBox *>(w)) {
            const bool close = box->m_text == kCloseQuestion;
            const QString what = close ? QStringLiteral("close question")
                                 : box->m_text == kRestartQuestion ? QStringLiteral("restart question")
                                                                   : QStringLiteral("box: ") + box->m_text;
            m_sightings << Sighting{what, firmware, box->m_msgType,
                                    box->m_buttonMode,
                                    namedChild<QPushButton>(box, "QB_next")->isVisible()
                                        && namedChild<QPushButton>(box, "QB_cancel")->isVisible()};
            m_answered << box;
            // Never OK to the restart question: it would start this test program again.
            if (close && m_closeAnswer == EscapeClose)
                QTest::keyClick(box, Qt::Key_Escape);
            else
                QTest::mouseClick(namedChild<QPushButton>(box, close && m_closeAnswer == ConfirmClose ? "QB_next"
                                                                                                       : "QB_cancel"),
                                  Qt::LeftButton);
        } else if (auto *message = qobject_cast<QMessageBox *>(w)) {
            // The hand-over to the updater has run (and failed, see the private folder below).
            m_sightings << Sighting{QStringLiteral("message"), firmware};
            m_answered << message;
            message->done(QMessageBox::Ok);
        }
    }
}

void TestFirmwareGuard::interruptions_data()
{
    QTest::addColumn<QString>("interruption");
    for (const char *name : {"late empty firmware answer", "late firmware offer", "tile click", "arrow keys",
                             "tile click and Return", "menu refresh", "developer-mode reload", "restart question",
                             "self-update prompt", "self-update accepted as the update began",
                             "close button, cancelled", "close button, confirmed", "window-system close, cancelled",
                             "window-system close, escape", "window-system close, confirmed",
                             "restart question accepted as the update began"})
        QTest::newRow(name) << QString::fromLatin1(name);
}

// Each row: the interruption, made once the transfer shows progress, leaves the worker, the
// selection and the firmware status alone; the device receives the image once, byte-exact. What
// was held back comes once firmware mode has ended.
void TestFirmwareGuard::interruptions()
{
    QFETCH(QString, interruption);
    const bool late = interruption.startsWith(QLatin1String("late"));
    const bool program = interruption.startsWith(QLatin1String("self-update"));
    // A close through the window system (Alt+F4, the taskbar, the window manager) reaches the
    // window as a close event, as QWindow::close() delivers it.
    const bool windowSystemClose = interruption.startsWith(QLatin1String("window-system close"));
    const bool confirmClose = interruption.endsWith(QLatin1String("close, confirmed"));
    const bool restartAccepted = interruption == QLatin1String("restart question accepted as the update began");
    if (late) {
        const QJsonObject offer{{"firmwareUrl", m_service.url("files/fw/guard.bin")}, {"version", "A1B2C3D4E6A"}};
        m_service.setRoute(kQueryPath, QJsonObject{{"data", interruption.endsWith(QLatin1String("offer")) ? offer : QJsonObject()},
                                                   {"delayMs", kLateAnswerMs}});
    }
    // A hand-over that runs fails at once, with its message: the updater's folder cannot be made
    // (cleanup puts the runtime folder back).
    QTemporaryDir state;
    QVERIFY(state.isValid());
    if (program) {
        QFile blocker(state.filePath("file"));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        qputenv("XDG_RUNTIME_DIR", state.filePath("file/run").toUtf8());
    }

    SimDevice *device = addDevice(QStringLiteral("dsp0"), kVersion);
    QVERIFY(device->start());
    openWindow();
    if (late)
        QCOMPARE(in().status(), int(MainStatus::Detecting)); // its firmware query is on its way
    else
        QTRY_COMPARE_WITH_TIMEOUT(in().status(), int(MainStatus::DeviceReady), 10000);
    QCOMPARE(int(g_selectedModelIndex), 0);
    CheckUpgrade *client = in().checkUpgrade();
    if (program) {
        client->m_appData = QJsonObject{{"version", "V9.9.9"}, {"url", "https://127.0.0.1:9/Kelvo.zip"}};
        g_latestAppVersion = QStringLiteral("V9.9.9");
    }
    m_closeAnswer = confirmClose ? ConfirmClose
                    : interruption.endsWith(QLatin1String("escape")) ? EscapeClose : CancelClose;
    auto closeRequest = [this, windowSystemClose] {
        if (windowSystemClose)
            m_window->windowHandle()->close();
        else
            QTest::mouseClick(child<myPushButton>("QBtn_Close"), Qt::LeftButton);
    };
    auto progressing = [this] { return m_window->InLongFlow() && detail().startsWith(kProgress); };
    // A dialog open when the update starts: the update is started once it shows, and the dialog
    // answered through button once the transfer shows progress.
    auto answerOnceProgressing = [&](const QString &sighting, std::function<QWidget *()> dialogOf,
                                     std::function<QWidget *(QWidget *)> buttonOf) {
        return [=, &progressing] {
            QWidget *dialog = dialogOf();
            if (!dialog || !dialog->isVisible() || m_answered.contains(QPointer<QWidget>(dialog)))
                return;
            if (!m_heldOpen) {
                m_heldOpen = dialog;
                QTimer::singleShot(0, this, [this] { startUpdate(); });
            } else if (dialog == m_heldOpen && progressing()) {
                m_sightings << Sighting{sighting, true};
                m_answered << dialog;
                QTest::mouseClick(buttonOf(dialog), Qt::LeftButton);
            }
        };
    };

    if (interruption == QLatin1String("self-update accepted as the update began")) {
        // The prompt is open when the update starts (its own prompt would come on top), and
        // is accepted once the transfer shows progress.
        m_onTick = answerOnceProgressing(
            QStringLiteral("program prompt"), [&]() -> QWidget * { return client->m_upgradeDialog; },
            [](QWidget *prompt) -> QWidget * { return prompt->findChild<myPushButton *>("QBtn_upgrade"); });
        client->checkSoftwareUpgrade(true); // returns once the prompt is answered
        QVERIFY(m_started);
        QCOMPARE(seen("program prompt", true), 1);
        m_onTick = nullptr;
    } else if (restartAccepted) {
        // The restart question is open when the update starts, and is answered with OK once the
        // transfer shows progress.
        m_onTick = answerOnceProgressing(
            QStringLiteral("restart question"), [&]() -> QWidget * { return in().msgBox(); },
            [](QWidget *box) -> QWidget * { return namedChild<QPushButton>(box, "QB_next"); });
        // As a move to a screen of another DPI does.
        in().resolutionChanged() = true;
        m_window->DpiChanged_Func();
        QTRY_COMPARE_WITH_TIMEOUT(seen("restart question", true), 1, 30000);
        QVERIFY(m_started);
        m_onTick = nullptr;
    } else {
        startUpdate();
        QCOMPARE(in().status(), int(MainStatus::FirmwareUpdating));
        QTRY_VERIFY_WITH_TIMEOUT(progressing(), 15000);
        if (late)
            QVERIFY2(!answered(), "the firmware query was answered before the transfer showed progress");

        if (interruption == QLatin1String("tile click")) {
            QTest::mouseClick(in().tiles().at(1), Qt::LeftButton);
        } else if (interruption == QLatin1String("arrow keys")) {
            QTest::keyClick(m_window.get(), Qt::Key_Right);
            QTest::keyClick(m_window.get(), Qt::Key_Left);
            QTest::keyClick(m_window.get(), Qt::Key_Left);
        } else if (interruption == QLatin1String("tile click and Return")) {
            QTest::mouseClick(in().tiles().at(2), Qt::LeftButton);
            QTest::keyClick(m_window.get(), Qt::Key_Return);
        } else if (interruption == QLatin1String("menu refresh")) {
            child<QAction>("actionRefresh")->trigger();
        } else if (interruption == QLatin1String("developer-mode reload")) {
            DevModelDialog dialog(nullptr);
            namedChild<QLineEdit>(&dialog, "QEdit_Encry")->setText(g_devAccessCode);
            QTest::mouseClick(namedChild<QPushButton>(&dialog, "QB_next"), Qt::LeftButton);
            QVERIFY(g_devMode);
        } else if (interruption == QLatin1String("restart question")) {
            // As a move to a screen of another DPI does.
            in().resolutionChanged() = true;
            m_window->DpiChanged_Func();
            QVERIFY(in().msgTimer()->isActive());
        } else if (interruption == QLatin1String("self-update prompt")) {
            // As the About box's update button does.
            client->checkSoftwareUpgrade(true);
        } else if ((interruption.startsWith(QLatin1String("close")) || windowSystemClose) && !confirmClose) {
            closeRequest(); // returns once answered
            QCOMPARE(seen("close question", true), 1);
            QVERIFY(m_window->isVisible());
            const Sighting &question = m_sightings.last();
            QCOMPARE(question.type, int(MsgType::Warning));
            QCOMPARE(question.buttons, int(MsgButton::OkCancel));
            QVERIFY(question.okAndCancel);
        } else if (confirmClose) {
            // OK ends the program's event loop with 0, as the button did before it asked.
            QTimer::singleShot(0, this, closeRequest);
            QTimer bound;
            bound.setSingleShot(true);
            connect(&bound, &QTimer::timeout, qApp, [] { QCoreApplication::exit(99); });
            bound.start(20000);
            const int code = QCoreApplication::exec();
            QCOMPARE(code, 0);
            QCOMPARE(seen("close question", true), 1);
            QVERIFY(!m_completed);
            return;
        }
    }

    // Ends at the completion, or as soon as the update has broken off.
    QTRY_VERIFY_WITH_TIMEOUT(m_completed || !m_window->InLongFlow(), 30000);
    QVERIFY(m_completed);
    if (late)
        QVERIFY2(answered(), "the firmware query was not answered while the transfer ran");
    const QList<QJsonObject> log = device->log();
    QVERIFY(FirmwareImages::isImageWithFiller(FirmwareImages::received(log, 0x37, 0x38), m_mcu));
    QCOMPARE(SimDevice::select(SimDevice::select(log, "dir", "in"), "command", 0x39).size(), 1);
    QCOMPARE(m_statuses, QList<int>{int(MainStatus::FirmwareUpdating)});
    QVERIFY(!m_workerTouched);
    QCOMPARE(int(g_selectedModelIndex), 0);
    QCOMPARE(in().tiles().size(), 3);
    QCOMPARE(g_machineList.size(), 3);
    QCOMPARE(m_restarts, 0);
    // Only the prompt and the question that the row answers itself.
    const bool accepted = interruption.contains(QLatin1String("accepted"));
    for (const char *what : {"firmware prompt", "program prompt", "restart question", "message"}) {
        const bool answeredByRow = accepted
            && (QLatin1String(what) == QLatin1String(program ? "program prompt" : "restart question"));
        QVERIFY2(seen(what, true) == (answeredByRow ? 1 : 0), what);
    }

    // What was held back comes once firmware mode has ended, as it would have.
    QTRY_VERIFY_WITH_TIMEOUT(!m_window->InLongFlow(), 5000);
    if (interruption.startsWith(QLatin1String("restart question")))
        QTRY_COMPARE_WITH_TIMEOUT(seen("restart question", false), 1, 5000);
    if (program)
        QTRY_COMPARE_WITH_TIMEOUT(seen("program prompt", false), 1, 5000);
    QCOMPARE(seen("message"), 0);
    QCOMPARE(seen("close question"), interruption.contains(QLatin1String("close")) ? 1 : 0);
    if (late) {
        QTest::qWait(300);
        QCOMPARE(seen("firmware prompt"), 0);
    }
}

void TestFirmwareGuard::answerForADeviceThatWent_data()
{
    QTest::addColumn<bool>("another");
    QTest::newRow("device of another model arrives") << true;
    QTest::newRow("device removed") << false;
}

// The device's firmware query is answered late, after it went (and another came): the answer
// is stored under no model and changes nothing on screen.
void TestFirmwareGuard::answerForADeviceThatWent()
{
    QFETCH(bool, another);
    const QJsonObject offer{{"firmwareUrl", m_service.url("files/fw/guard.bin")}, {"version", "A1B2C3D4E6A"}};
    m_service.setRoute(kQueryPath, QJsonObject{{"data", offer}, {"delayMs", 4000}});
    SimDevice *first = addDevice(QStringLiteral("dsp0"), kVersion);
    QVERIFY(first->start());
    openWindow();
    QCOMPARE(in().status(), int(MainStatus::Detecting)); // its query is on its way

    QVERIFY(first->stop());
    QTRY_COMPARE_WITH_TIMEOUT(in().status(), int(MainStatus::NoDevice), 10000);
    int expected = int(MainStatus::NoDevice);
    if (another) {
        // No firmware query for an A2B model: nothing else is asked meanwhile.
        QVERIFY(addDevice(QStringLiteral("dsp1"), kA2bVersion)->start());
        QTRY_COMPARE_WITH_TIMEOUT(in().status(), int(MainStatus::DeviceReady), 10000);
        QCOMPARE(int(g_selectedModelIndex), 2);
        expected = int(MainStatus::DeviceReady);
    }
    QVERIFY2(!answered(), "the query was answered before the device went");

    QList<int> shown{in().status()};
    m_onTick = [&] {
        if (shown.last() != in().status())
            shown << in().status();
    };
    QTRY_VERIFY_WITH_TIMEOUT(logged("[firmware answer dropped]") || shown.size() > 1 || !m_sightings.isEmpty(), 15000);
    QTest::qWait(300);
    QVERIFY(answered());
    QCOMPARE(shown, QList<int>{expected});
    QCOMPARE(seen("firmware prompt"), 0);
    for (const MachineInfo &row : qAsConst(g_machineList)) {
        QVERIFY2(row.firmwareUrl.isEmpty() && row.firmwareVersion.isEmpty() && row.firmwareInfo.isEmpty(),
                 qPrintable(row.macName));
    }
}

void TestFirmwareGuard::failedUpdateLooksForTheDeviceAgain_data()
{
    QTest::addColumn<QString>("option");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("file");      // of the service's files, fw/...
    QTest::addColumn<int>("failure");
    const int failed = MainStatus::FirmwareUpdateFailed;
    QTest::newRow("end command rejected") << "--reject" << "0x39" << "guard.bin" << failed;
    QTest::newRow("data frame unanswered") << "--no-answer" << "0x38@2" << "guard.bin" << failed;
    // The update does not start.
    QTest::newRow("file not found") << "" << "" << "missing.bin" << int(MainStatus::FirmwareFetchFailed);
    QTest::newRow("no known part in the file") << "" << "" << "unknown.bin" << failed;
}

// The device stays plugged in and no arrival comes: the window finds it again by itself.
void TestFirmwareGuard::failedUpdateLooksForTheDeviceAgain()
{
    QFETCH(QString, option);
    QFETCH(QString, value);
    QFETCH(QString, file);
    QFETCH(int, failure);
    m_service.addFile("fw/unknown.bin", "XXXX0123456789");
    SimDevice *device = addDevice(QStringLiteral("dsp0"), kVersion);
    device->setFrameUs(0);
    if (!option.isEmpty())
        device->addOption(option, value);
    QVERIFY(device->start());
    openWindow();
    QTRY_COMPARE_WITH_TIMEOUT(in().status(), int(MainStatus::DeviceReady), 10000);
    m_service.clearLog();

    in().firmwareUrl() = m_service.url("files/fw/" + file);
    m_started = true;
    m_window->StartFirmwareUpdate();
    QTRY_COMPARE_WITH_TIMEOUT(in().status(), failure, 30000);
    QVERIFY(!g_firmwareUpdating);
    if (option.isEmpty())
        QCOMPARE(firmwareReportsIn(device->log()), 0);
    QTRY_COMPARE_WITH_TIMEOUT(in().status(), int(MainStatus::Detecting), 10000);
    QCOMPARE(child<QProgressBar>("QCheck_Bar")->maximum(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(in().status(), int(MainStatus::DeviceReady), 15000);
    QCOMPARE(g_deviceVersion, kVersion);
    QVERIFY(answered()); // identified again, and its firmware asked for
}

void TestFirmwareGuard::windowSystemCloseOutsideATransfer_data()
{
    QTest::addColumn<bool>("downloading");
    QTest::newRow("idle") << false;
    QTest::newRow("firmware file downloading") << true;
}

// Outside a transfer a close of the window system ends the program as the Close button does:
// the event loop ends with 0, without a question.
void TestFirmwareGuard::windowSystemCloseOutsideATransfer()
{
    QFETCH(bool, downloading);
    QVERIFY(addDevice(QStringLiteral("dsp0"), kVersion)->start());
    openWindow();
    QTRY_COMPARE_WITH_TIMEOUT(in().status(), int(MainStatus::DeviceReady), 10000);
    if (downloading) {
        // The file stalls: the close comes while its download waits.
        in().firmwareUrl() = m_service.url("files/fw/guard.bin?stallAfter=0&stallMs=20000");
        QTimer::singleShot(0, this, [this] {
            m_started = true;
            m_window->StartFirmwareUpdate();
        });
    }
    QTimer::singleShot(downloading ? 500 : 0, this, [this] { m_window->windowHandle()->close(); });
    QTimer bound;
    bound.setSingleShot(true);
    connect(&bound, &QTimer::timeout, qApp, [] { QCoreApplication::exit(99); });
    bound.start(20000);
    const int code = QCoreApplication::exec();
    QCOMPARE(code, 0);
    // Ended by the Close button's path, not by the last window closing.
    QVERIFY(m_window->isVisible());
    QCOMPARE(m_started, downloading);
    QCOMPARE(seen("close question"), 0);
    QVERIFY(!g_firmwareUpdating);
}

void TestFirmwareGuard::deviceSwappedDuringTheDownload_data()
{
    QTest::addColumn<bool>("otherFirst");
    QTest::newRow("the other device arrives first") << true;
    QTest::newRow("the accepted device leaves first") << false;
}

// While the firmware file downloads, the accepted device (K-100) gives way to one of another
// model on another port (K-200). The update ends as failed without a report of it reaching the
// other device, which is identified afterwards without being plugged in again.
void TestFirmwareGuard::deviceSwappedDuringTheDownload()
{
    QFETCH(bool, otherFirst);
    SimDevice *accepted = addDevice(QStringLiteral("dsp0"), kVersion);
    QVERIFY(accepted->start());
    openWindow();
    QTRY_COMPARE_WITH_TIMEOUT(in().status(), int(MainStatus::DeviceReady), 10000);
    SimDevice *other = addDevice(QStringLiteral("dsp1"), QStringLiteral("C5C5C5C5E5F"));
    other->setPort(QStringLiteral("other-port"));

    QList<int> shown;
    m_onTick = [&] {
        if (shown.isEmpty() || shown.last() != in().status())
            shown << in().status();
    };
    bool swapped = false;
    auto arrive = [&] { QVERIFY(other->start()); };
    auto leave = [&] { QVERIFY(accepted->stop()); };
    // Both within the download, which the service holds back for 3 s.
    QTimer::singleShot(300, this, [&] { otherFirst ? arrive() : leave(); });
    QTimer::singleShot(1200, this, [&] {
        otherFirst ? leave() : arrive();
        swapped = true;
    });
    in().firmwareUrl() = m_service.url("files/fw/guard.bin?delayMs=3000");
    m_started = true;
    m_window->StartFirmwareUpdate(); // returns once the download has ended
    m_onTick();
    QVERIFY(swapped);
    QCOMPARE(in().status(), int(MainStatus::FirmwareUpdateFailed));
    QCOMPARE(detail(), QStringLiteral("请检查USB是否已正确接入K-100设备，同时确认是否存在软件多开的情况"));
    QVERIFY(!g_firmwareUpdating);
    // Nothing in between: detection stayed out of the way, removal included.
    QCOMPARE(shown.first(), int(MainStatus::DeviceReady));
    QCOMPARE(shown.last(), int(MainStatus::FirmwareUpdateFailed));
    QVERIFY2(shown.size() == 2, qPrintable(QString::number(shown.size())));

    // Found afterwards: the device of the other model, identified as such.
    QTRY_COMPARE_WITH_TIMEOUT(in().status(), int(MainStatus::DeviceReady), 15000);
    QCOMPARE(g_deviceVersion, QStringLiteral("C5C5C5C5E5F"));
    QCOMPARE(int(g_selectedModelIndex), 1);
    QCOMPARE(firmwareReportsIn(other->log()), 0);
    QCOMPARE(firmwareReportsIn(accepted->log()), 0);
}

QTEST_MAIN(TestFirmwareGuard)
#include "tst_firmwareguard.moc"
