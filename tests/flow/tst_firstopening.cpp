// The first opening of a model as a user does it, in a main window on a private Xvfb: the
// simulated device identified, a click on "点击进入", the package downloaded from the local service
// with progress, checked against the catalogue's MD5, unpacked and recorded, the second pass that
// launches the stand-in with its five arguments, the launcher hidden while it runs and shown again
// when it sends its close message or ends. Saves a screenshot into the build folder.
#include "AppGlobals.h"
#include "AppSettings.h"
#include "AppStartup.h"
#include "DeviceInfoForm.h"
#include "Language.h"
#include "LocalService.h"
#include "MainWindow.h"
#include "MainWindowTestAccess.h"
#include "ModelCatalogue.h"
#include "SharedHelpers.h"
#include "SimDevice.h"
#include "TestPaths.h"
#include "UiScale.h"
#include "XvfbSession.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>

namespace {

const QString kShots = QStringLiteral(KELVO_BINARY_DIR "/tests/flow/");
// Named apart from other tests' catalogues: the launcher ends every catalogue program it sees.
const QString kModel = QStringLiteral("Fo Probe/7");
const QString kProgram = QStringLiteral("Fo Probe7.exe");

XvfbSession *g_xvfb = nullptr;

QString fileMd5Of(const QString &path)
{
    QFile file(path);
    QCryptographicHash hash(QCryptographicHash::Md5);
    if (file.open(QIODevice::ReadOnly))
        hash.addData(&file);
    return QString::fromLatin1(hash.result().toHex());
}

} // namespace

class TestFirstOpening : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void firstOpening_data();
    void firstOpening();

private:
    LocalService m_service;
    std::unique_ptr<QTemporaryDir> m_sim;
    std::unique_ptr<SimDevice> m_device;
    QTemporaryDir m_tmp;
};

void TestFirstOpening::initTestCase()
{
    g_uiScale = 1.0f;
    g_languageId = LanguageType::Chinese;
    qApp->setStyleSheet(loadScaledStyleSheet(1.0f));
    m_service.setStandinPackages(true);
    m_service.setCatalogue(QJsonDocument(QJsonObject{{"macList", QJsonArray{QJsonObject{
        {"macName", kModel}, {"name", "Probe 7"}, {"mcuVersion", "A1B2C3D4"}, {"version", "V2.1.0"},
        {"uuid", "fo-probe7-V2.1.0"}, {"fileMd5", "${PACKAGE_MD5}"}, {"isDebug", false},
        {"pcUrl", "${BASE}files/apps/Fo%20Probe7.zip?rateKBps=1500"}}}}}));
    QVERIFY(m_service.start());
    m_service.exportEnvironment();

    m_sim = std::make_unique<QTemporaryDir>(QStringLiteral("/tmp/kfo-XXXXXX"));
    QVERIFY(m_sim->isValid());
    qputenv("KELVO_HID_SIM_DIR", m_sim->path().toUtf8());
    m_device = std::make_unique<SimDevice>(m_sim->path(), QStringLiteral("dsp7"));
    m_device->setVersion(QStringLiteral("A1B2C3D4E5F"));
    QVERIFY(m_device->start());
}

void TestFirstOpening::firstOpening_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<QString>("shot");
    QTest::newRow("close message") << "wait:2500;send:close;wait:300;quit" << "first-opening.png";
    QTest::newRow("program ends") << "wait:2500;quit" << "";
}

void TestFirstOpening::firstOpening()
{
    QFETCH(QString, script);
    QFETCH(QString, shot);

    // A model opened for the first time: no program, no record.
    QSettings(QSettings::NativeFormat, QSettings::UserScope, g_settingsOrganization, "jsondata").clear();
    QDir(QStandardPaths::writableLocation(QStandardPaths::DownloadLocation) + "/KELVO_DSP_APP").removeRecursively();
    const QString argsFile = m_tmp.filePath(QTest::currentDataTag() + QStringLiteral(".json"));
    qputenv("KELVO_STANDIN_LOG", QFile::encodeName(argsFile));
    qputenv("KELVO_STANDIN_SCRIPT", script.toUtf8());
    m_service.clearLog();

    MainWindow window;
    MainWindowTestAccess in(window);
    window.show();
    auto *title = window.centralWidget()->findChild<QLabel *>(QStringLiteral("label_check_nodevice"));
    auto *form = window.findChild<DeviceInfoForm *>();
    QVERIFY(title && form);
    QTRY_COMPARE_WITH_TIMEOUT(in.status(), int(MainStatus::DeviceReady), 20000);
    QCOMPARE(g_machineList.size(), 1);
    const MachineInfo &model = g_machineList.first();
    QCOMPARE(model.macName, kModel);
    const QString exe = in.appDir() + kProgram;
    const QString zip = in.appDir() + QStringLiteral("Fo Probe7.zip");
    QVERIFY(!QFile::exists(exe));

    // What the user sees, sampled as it changes.
    QList<int> statuses;
    QStringList titles;
    bool hiddenSeen = false;
    bool shotSaved = false;
    QString zipMd5;
    QTimer sampler;
    connect(&sampler, &QTimer::timeout, this, [&] {
        if (statuses.isEmpty() || statuses.last() != in.status())
            statuses << in.status();
        hiddenSeen = hiddenSeen || (window.isHidden() && in.hideShowTimer()->isActive());
    });
    QObject context;
    connect(&window, &MainWindow::sigDownloadFinished, &context, [&] { zipMd5 = fileMd5Of(zip); });
    // A progress step is a sure sight of the download's status, however briefly it lasts.
    connect(&window, &MainWindow::sigProgress, &context, [&] {
        titles << title->text();
        if (statuses.isEmpty() || statuses.last() != in.status())
            statuses << in.status();
    });
    sampler.start(2);

    // The button of the model info form, clicked through the window system.
    auto *enter = form->findChild<QPushButton *>(QStringLiteral("QBtn_RetryLink"));
    QVERIFY(enter && enter->isVisible());
    QCOMPARE(enter->text(), QString::fromUtf8("点击进入"));
    window.activateWindow();
    QTest::qWait(200);
    const QPoint at = enter->mapTo(&window, enter->rect().center());
    g_xvfb->click(window.winId(), at.x(), at.y());

    QTRY_VERIFY_WITH_TIMEOUT(hiddenSeen, 20000);
    QVERIFY(QFile::exists(exe));
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(argsFile), 10000);
    if (!shot.isEmpty()) {
        QTest::qWait(800);   // the stand-in's window drawn
        shotSaved = g_xvfb->grabScreen().save(kShots + shot);
        QVERIFY(window.isHidden());
    }

    // Shown again: by the close message at once, or by the next poll once the program ended.
    QTRY_VERIFY_WITH_TIMEOUT(window.isVisible(), 15000);
    QTRY_COMPARE_WITH_TIMEOUT(in.status(), int(MainStatus::AppClosed), 10000);
    sampler.stop();
    if (statuses.last() != in.status())
        statuses << in.status();
    QVERIFY(!in.hideShowTimer()->isActive());
    QVERIFY(form->isVisible());

    const QList<int> order{MainStatus::DeviceReady, MainStatus::Downloading, MainStatus::Unpacking,
                           MainStatus::AppStarting, MainStatus::AppClosed};
    QCOMPARE(statuses, order);
    // Progress shown, ending at 100 %; how many steps the network gives is its own affair.
    QVERIFY2(!titles.isEmpty() && titles.last() == QString::fromUtf8("应用下载进度：100.00%"),
             qPrintable(titles.join(" | ")));

    // Checked against the catalogue's MD5, recorded, and fetched once: the second pass launched.
    const QString expectedMd5 = model.entry.value("fileMd5").toString();
    QCOMPARE(expectedMd5.size(), 32);
    QCOMPARE(zipMd5, expectedMd5);
    QCOMPARE(model.appMd5, fileMd5Of(exe));
    const QString record = decompressFromHex(
        QSettings(QSettings::NativeFormat, QSettings::UserScope, g_settingsOrganization, "jsondata")
            .value(selectedModelSettingsKey()).toString());
    QCOMPARE(record, model.appMd5 + "__V__" + QString::fromUtf8(QJsonDocument(model.entry).toJson(QJsonDocument::Compact)));
    int fetched = 0;
    for (const QJsonObject &r : m_service.requests())
        fetched += r.value("path").toString().startsWith(QLatin1String("/files/apps/Fo%20Probe7.zip"));
    QCOMPARE(fetched, 1);
    QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(zip), 10000);

    // The five arguments as the stand-in received them.
    QFile args(argsFile);
    QVERIFY(args.open(QIODevice::ReadOnly));
    const QJsonArray received = QJsonDocument::fromJson(args.readAll()).array();
    const QJsonArray expected{g_windowTitle, "autolink", md5Hex(kModel + QStringLiteral("A1B2C3D")), "", ""};
    QCOMPARE(received, expected);
    QCOMPARE(in.appToken(), expected.at(2).toString());

    if (!shot.isEmpty()) {
        QVERIFY(shotSaved);
        std::printf("screenshot: %s%s\n", qPrintable(kShots), qPrintable(shot));
    }
}

int main(int argc, char **argv)
{
    XvfbSession xvfb;
    if (!xvfb.start()) {
        std::printf("SKIP: no Xvfb\n");
        return 0;
    }
    g_xvfb = &xvfb;
    qputenv("DISPLAY", xvfb.display().toLatin1());
    qputenv("QT_QPA_PLATFORM", "xcb");
    qputenv("QT_XCB_GL_INTEGRATION", "none");
    QApplication app(argc, argv);
    TestFirstOpening test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_firstopening.moc"
