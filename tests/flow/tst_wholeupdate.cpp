// A whole firmware update as a user sees it, in a main window on a private Xvfb: the device
// identified, newer firmware offered, the confirmation, the download, the transfer with its
// restarts, the completion, and the device identified again with its new version. Saves
// screenshots of the prompt and of the transfer in progress into the build folder.
#include "AppSettings.h"
#include "AppStartup.h"
#include "DeviceState.h"
#include "DeviceTimings.h"
#include "FirmwareImages.h"
#include "FirmwareState.h"
#include "Language.h"
#include "LocalService.h"
#include "MainWindow.h"
#include "MainWindowTestAccess.h"
#include "ModelCatalogue.h"
#include "SimDevice.h"
#include "TestPaths.h"
#include "UiScale.h"
#include "UpgradeDialog.h"
#include "XvfbSession.h"
#include "myPushButton.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QScreen>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>

using FirmwareImages::image;

namespace {

const QString kShots = QStringLiteral(KELVO_BINARY_DIR "/tests/flow/");

bool saveScreen(const QString &name)
{
    return QGuiApplication::primaryScreen()->grabWindow(0).save(kShots + name);
}

} // namespace

class TestWholeUpdate : public QObject
{
    Q_OBJECT

private slots:
    void updateWithRestarts();
};

void TestWholeUpdate::updateWithRestarts()
{
    g_uiScale = 1.0f;
    g_languageId = LanguageType::Chinese;
    // The device's restarts keep their shape, only shorter; the window's own times are real.
    g_deviceTimings.restartPauseMs = 1500;
    QSettings(g_settingsOrganization, QStringLiteral("jsondata")).clear();
    QSettings(g_settingsOrganization, QStringLiteral("upgrade_fireware")).clear();

    const QByteArray pan = image(4 + 1500, 5);
    const QByteArray mcu = image(4 + 20000, 6);
    const QByteArray file = QByteArray("WMCU") + mcu + QByteArray("WPAN") + pan;
    LocalService service;
    service.addFile("fw/dsp8-A1B2C3D4E6A.bin", file);
    QVERIFY(service.start());
    service.setCatalogue(QJsonDocument(QJsonObject{{"macList", QJsonArray{QJsonObject{
        {"macName", "Kelvo DSP-8"}, {"name", "DSP-8"}, {"mcuVersion", "A1B2C3D4"}}}}}));
    service.setFirmware(QJsonDocument(QJsonArray{QJsonObject{
        {"firmwareUrl", service.url("files/fw/dsp8-A1B2C3D4E6A.bin")}, {"version", "A1B2C3D4E6A"},
        {"isDebug", false},
        {"updateLog", QJsonArray{QJsonObject{{"lang", "zh"}, {"log", "修正低音通道的延时"}}}}}}));
    service.exportEnvironment();

    QTemporaryDir simDir(QStringLiteral("/tmp/kwu-XXXXXX"));
    QVERIFY(simDir.isValid());
    qputenv("KELVO_HID_SIM_DIR", simDir.path().toUtf8());
    SimDevice device(simDir.path(), QStringLiteral("dsp8"));
    device.setVersion(QStringLiteral("A1B2C3D4E5F"));
    device.setFrameUs(1000);
    device.setRestartMs(600);
    device.addOption(QStringLiteral("--updated-version"), QStringLiteral("A1B2C3D4E6A"));
    QVERIFY(device.start());

    qApp->setStyleSheet(loadScaledStyleSheet(1.0f));
    MainWindow window;
    window.show();
    const MainWindowTestAccess in(window);
    auto *detailLabel = window.findChild<QLabel *>(QStringLiteral("label_nodevice_ties"));
    QVERIFY(detailLabel);

    // What the user sees, sampled as it changes.
    QStringList details;
    QList<int> statuses;
    QElapsedTimer clock;
    qint64 doneAt = -1;
    qint64 detectingAt = -1;
    bool transferShot = false;
    int prompts = 0;
    bool stayedOpenUnticked = false;
    QTimer sampler;
    connect(&sampler, &QTimer::timeout, this, [&] {
        const QString text = detailLabel->isVisible() ? detailLabel->text() : QString();
        if (details.isEmpty() || details.last() != text)
            details << text;
        if (statuses.isEmpty() || statuses.last() != in.status())
            statuses << in.status();
        if (doneAt < 0 && text == QString::fromUtf8("设备固件更新完成，请稍后"))
            doneAt = clock.elapsed();
        if (doneAt >= 0 && detectingAt < 0 && in.status() == int(MainStatus::Detecting))
            detectingAt = clock.elapsed();
        if (!transferShot && text.startsWith(QString::fromUtf8("固件更新进度：")) && text.contains(QLatin1String("%"))) {
            const double percent = text.mid(7).chopped(1).toDouble();
            if (percent > 20 && percent < 80)
                transferShot = saveScreen(QStringLiteral("firmware-transfer.png"));
        }
        // The prompt: shown, refused while the confirmation is unticked, then confirmed.
        for (QWidget *w : QApplication::topLevelWidgets()) {
            auto *dialog = qobject_cast<UpgradeDialog *>(w);
            if (!dialog || !dialog->isVisible())
                continue;
            sampler.stop();
            ++prompts;
            QTest::qWait(400);
            QVERIFY(saveScreen(QStringLiteral("firmware-prompt.png")));
            auto *update = dialog->findChild<myPushButton *>("QBtn_upgrade");
            QTest::mouseClick(update, Qt::LeftButton);
            QTest::qWait(100);
            stayedOpenUnticked = dialog->isVisible() && !dialog->m_accepted;
            QTest::mouseClick(dialog->findChild<myPushButton *>("QBtn_upgrade_sure"), Qt::LeftButton);
            QTest::qWait(400); // the shake is over
            clock.start();
            sampler.start(1);
            QTest::mouseClick(update, Qt::LeftButton);
            return;
        }
    });
    sampler.start(5);

    QTRY_VERIFY_WITH_TIMEOUT(prompts == 1, 15000);
    QVERIFY(stayedOpenUnticked);
    QTRY_VERIFY_WITH_TIMEOUT(doneAt >= 0, 30000);
    QTRY_VERIFY_WITH_TIMEOUT(detectingAt >= 0, 15000);
    QTRY_COMPARE_WITH_TIMEOUT(in.status(), int(MainStatus::DeviceReady), 10000);
    sampler.stop();

    // Detection again 5 s after the last answer (both ends are sampled, so either may be seen
    // late on a loaded machine), and the device runs the new firmware.
    QVERIFY2(detectingAt - doneAt >= 4500 && detectingAt - doneAt < 8000,
             qPrintable(QString::number(detectingAt - doneAt)));
    QCOMPARE(g_deviceVersion, QStringLiteral("A1B2C3D4E6A"));
    QCOMPARE(prompts, 1);
    QVERIFY(transferShot);

    // In order: the update state, connecting, progress, completion, detection, ready.
    const QString connecting = QString::fromUtf8("连接Usb");
    const QString done = QString::fromUtf8("设备固件更新完成，请稍后");
    const int connectAt = details.indexOf(connecting);
    QVERIFY2(connectAt >= 0, qPrintable(details.join(" | ")));
    QVERIFY(details.indexOf(QString::fromUtf8("设备固件更新中，请勿关闭")) < connectAt);
    int progress = 0;
    for (int i = connectAt; i < details.indexOf(done); ++i)
        progress += details.at(i).startsWith(QString::fromUtf8("固件更新进度："));
    // Progress shown; how many of its steps the sampler catches depends on the machine.
    QVERIFY2(progress > 0, qPrintable(details.join(" | ")));
    const QList<int> order{MainStatus::FirmwareUpdating, MainStatus::Detecting, MainStatus::DeviceReady};
    int at = 0;
    for (int s : statuses)
        if (at < order.size() && s == order.at(at))
            ++at;
    QCOMPARE(at, order.size());
    QVERIFY(!statuses.contains(MainStatus::FirmwareUpdateFailed));

    // The device got exactly the file's images, with a restart and a reopen after each start.
    const QList<QJsonObject> log = device.log();
    QVERIFY(FirmwareImages::isImageWithFiller(FirmwareImages::received(log, 0x37, 0x38), mcu));
    QVERIFY(FirmwareImages::isImageWithFiller(FirmwareImages::received(log, 0x31, 0x32, 0x04), pan));
    QCOMPARE(SimDevice::select(log, QStringLiteral("event"), QStringLiteral("restart")).size(), 2);
    QCOMPARE(SimDevice::select(log, QStringLiteral("event"), QStringLiteral("updated")).size(), 1);
    // Identification, the transfer, two reopens, identification again.
    QCOMPARE(SimDevice::select(log, QStringLiteral("event"), QStringLiteral("connect")).size(), 5);
    std::printf("screenshots: %sfirmware-prompt.png %sfirmware-transfer.png\n", qPrintable(kShots), qPrintable(kShots));
}

int main(int argc, char **argv)
{
    XvfbSession xvfb;
    if (!xvfb.start()) {
        std::printf("SKIP: no Xvfb\n");
        return 0;
    }
    qputenv("DISPLAY", xvfb.display().toLatin1());
    qputenv("QT_QPA_PLATFORM", "xcb");
    qputenv("QT_XCB_GL_INTEGRATION", "none");
    QApplication app(argc, argv);
    TestWholeUpdate test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_wholeupdate.moc"
