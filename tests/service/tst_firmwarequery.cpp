// The newest-firmware query against the local web service, seen from a main window: the form
// it posts, and what each answer makes of the selected model and the main screen.
#include "CheckUpgrade.h"

#include "AppSettings.h"
#include "LocalService.h"
#include "MainWindow.h"
#include "MainWindowTestAccess.h"
#include "ModelCatalogue.h"
#include "UiScale.h"
#include "UpgradeDialog.h"

#include <QApplication>
#include <QLabel>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <cstring>
#include <memory>

namespace {

// form() compares the logged request path with this and answer() registers its route under it, so
// the two tests stay on the same endpoint.
const QString kPath = QStringLiteral("/api/v3/machine/pcFirmwareInfo");
// init() puts this into g_deviceVersion before each row. The expected bodies in form_data() spell
// the value out, so a change here has to be repeated there.
const QString kDeviceVersion = QStringLiteral("A1B2C3D4E5F");

// QSettings can be neither copied nor moved, so returning it by value relies on C++17 building it
// directly in the caller. Used as a temporary, it writes pending changes when it is destroyed at
// the end of the statement.
QSettings firmwareReminder()
{
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, g_settingsOrganization, "upgrade_fireware");
}

// The text starts at byte 8 and is cut at 40 bytes, so g_deviceSerial must be an array of at least
// 48 bytes. "SN-K-100-0042" has 13 characters and fills bytes 8 to 20.
void setSerial(const QByteArray &text)
{
    // Zeroing first keeps the tail of a longer serial from an earlier row from surviving behind a
    // shorter one. An empty text leaves the whole buffer zero.
    std::memset(g_deviceSerial, 0, sizeof g_deviceSerial);
    std::memcpy(g_deviceSerial + 8, text.constData(), size_t(qMin(text.size(), 40)));
}

// Declines every firmware prompt that opens and remembers what it offered.
class PromptWatcher : public QObject
{
public:
    PromptWatcher()
    {
        // Polling needs no hook in the code that opens the dialog, and timer events are delivered
        // in nested event loops too, so a dialog that blocks its opener is still found.
        connect(&m_timer, &QTimer::timeout, this, [this] {
            for (QWidget *w : QApplication::topLevelWidgets()) {
                auto *dialog = qobject_cast<UpgradeDialog *>(w);
                // A rejected dialog can stay among the top-level widgets until it is deleted.
                // Skipping hidden ones keeps it from being counted twice.
                if (!dialog || !dialog->isVisible())
                    continue;
                ++prompts;
                offered = dialog->findChild<QLabel *>("label_tie")->text();
                dialog->reject();
            }
        });
        m_timer.start(10);
    }
    int prompts = 0;
    QString offered;

private:
    QTimer m_timer;
};

} // namespace

class TestFirmwareQuery : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    // Qt Test calls this before each data row, not just once per test function, so no row sees the
    // globals another row has changed.
    void init();
    void cleanupTestCase();

    void form_data();
    void form();
    void answer_data();
    void answer();

private:
    // Sends the query for the model in row 0 and waits for the state it ends in.
    QJsonObject query();
    MainWindowTestAccess in() const { return MainWindowTestAccess(m_window.get()); }

    LocalService m_service;
    QTemporaryDir m_simDir{QStringLiteral("/tmp/kfq-XXXXXX")};
    // Declared last, so it would be destroyed before the service and the simulation folder;
    // cleanupTestCase() already drops it while both exist.
    std::unique_ptr<MainWindow> m_window;
};

void TestFirmwareQuery::initTestCase()
{
    g_uiScale = 1.0f;
    QVERIFY(m_service.start());
    m_service.exportEnvironment();
    m_service.setCatalogue(QJsonDocument(QJsonObject{
        {"macList", QJsonArray{QJsonObject{{"macName", "K-100"}, {"mcuVersion", "A1B2C3D4"}}}}}));
    qputenv("KELVO_HID_SIM_DIR", m_simDir.path().toUtf8()); // no device: detection ends in NoDevice
    m_window.reset(new MainWindow);
    m_window->show();
    QTRY_VERIFY_WITH_TIMEOUT(!in().startupBusy(), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(in().status(), int(MainStatus::NoDevice), 10000);
    QCOMPARE(g_machineList.size(), 1);
}

void TestFirmwareQuery::cleanupTestCase()
{
    m_window.reset();
}

void TestFirmwareQuery::init()
{
    g_devMode = false;
    g_selectedModelIndex = 0;
    g_deviceVersion = kDeviceVersion;
    setSerial(QByteArray());
    firmwareReminder().clear();
    MachineInfo &row = g_machineList[0];
    row.macName = QStringLiteral("K-100");
    // Recognisable old values: a row that must leave the model alone is checked against these,
    // which an empty default could not tell from a cleared field.
    row.firmwareUrl = QStringLiteral("previous-url");
    row.firmwareVersion = QStringLiteral("previous-version");
    row.firmwareInfo = QJsonObject();
    row.firmwarePrompted = false;
    m_service.clearRoutes();
    // Drops the requests of startup and of earlier rows, so an empty list in query() means that
    // this query sent nothing.
    m_service.clearLog();
}

QJsonObject TestFirmwareQuery::query()
{
    in().status() = -1;
    in().checkUpgrade()->requestFirmwareInfo();
    QElapsedTimer clock;
    clock.start();
    while (in().status() != int(MainStatus::DeviceReady) && clock.elapsed() < 10000)
        QTest::qWait(5);
    const QList<QJsonObject> requests = m_service.requests();
    return requests.isEmpty() ? QJsonObject() : requests.last();
}

// The body is compared as one string, so the order of the fields counts as well as their values.
void TestFirmwareQuery::form_data()
{
    QTest::addColumn<QString>("model");
    QTest::addColumn<bool>("devMode");
    QTest::addColumn<QByteArray>("serial");
    QTest::addColumn<QString>("body");
    QTest::newRow("plain") << "K-100" << false << QByteArray()
                           << "macName=K-100&firmwareVersion=A1B2C3D4E5F&type=1";
    // The blank becomes %20, "·" is the UTF-8 pair C2 B7 and "Ü" is C3 9C, while "~" is unreserved
    // and stays.
    QTest::newRow("blanks and non-ASCII percent-encoded")
        << QString::fromUtf8("Kelvo DSP 8·Ü~x") << false << QByteArray()
        << "macName=Kelvo%20DSP%208%C2%B7%C3%9C~x&firmwareVersion=A1B2C3D4E5F&type=1";
    // What a form decoder would misread if left as it stands: "+" is a blank there.
    QTest::newRow("reserved characters percent-encoded")
        << QString::fromUtf8("DSP+8 (Pro)/2;a:b") << false << QByteArray()
        << "macName=DSP%2B8%20%28Pro%29%2F2%3Ba%3Ab&firmwareVersion=A1B2C3D4E5F&type=1";
    QTest::newRow("developer mode, serial naming the model")
        << "K-100" << true << QByteArray("SN-K-100-0042")
        << "macName=K-100&firmwareVersion=A1B2C3D4E5F&type=1&isDebug=1&serial=SN-K-100-0042";
    // The lower-case k means the serial does not contain "K-100" as written, and the expected body
    // has no serial field.
    QTest::newRow("serial without the model name") << "K-100" << false << QByteArray("SN-k-100-0042")
                                                   << "macName=K-100&firmwareVersion=A1B2C3D4E5F&type=1";
}

void TestFirmwareQuery::form()
{
    QFETCH(QString, model);
    QFETCH(bool, devMode);
    QFETCH(QByteArray, serial);
    QFETCH(QString, body);
    g_machineList[0].macName = model;
    g_devMode = devMode;
    setSerial(serial);

    const QJsonObject request = query();
    QCOMPARE(in().status(), int(MainStatus::DeviceReady));
    QCOMPARE(request.value("method").toString(), QStringLiteral("POST"));
    QCOMPARE(request.value("path").toString(), kPath);
    QCOMPARE(request.value("body").toString(), body);
    // A decoder of form data ("+" is a blank, then the escapes) gets the model name back.
    const QUrlQuery decoded(request.value("body").toString());
    QString value = decoded.queryItemValue("macName", QUrl::FullyEncoded);
    value.replace(QLatin1Char('+'), QLatin1Char(' '));
    QCOMPARE(QUrl::fromPercentEncoding(value.toLatin1()), model);
}

void TestFirmwareQuery::answer_data()
{
    QTest::addColumn<QJsonObject>("route");
    QTest::addColumn<QString>("reminder"); // empty: none
    QTest::addColumn<bool>("prompt");
    // "previous-version" doubles as a marker: answer() takes it to mean that the model must be
    // unchanged.
    QTest::addColumn<QString>("storedVersion");

    const QJsonObject offer{{"firmwareUrl", "https://x/fw.bin"}, {"version", "A1B2C3D4E6A"}, {"isDebug", false}};
    QTest::newRow("object") << QJsonObject{{"data", offer}} << "" << true << "A1B2C3D4E6A";
    QTest::newRow("array holding the object") << QJsonObject{{"data", QJsonArray{offer}}} << "" << true
                                              << "A1B2C3D4E6A";
    QTest::newRow("empty array") << QJsonObject{{"data", QJsonArray()}} << "" << false << "previous-version";
    QTest::newRow("empty object") << QJsonObject{{"data", QJsonObject()}} << "" << false << "previous-version";
    QTest::newRow("reminder holds the offered version") << QJsonObject{{"data", offer}} << "A1B2C3D4E6A" << false
                                                        << "A1B2C3D4E6A";
    QTest::newRow("reminder holds another version") << QJsonObject{{"data", offer}} << "A1B2C3D4E5B" << true
                                                    << "A1B2C3D4E6A";
    // Being equal to the running version does not suppress the prompt; in these rows only a
    // matching reminder does that for an offer.
    QJsonObject same = offer;
    same["version"] = kDeviceVersion;
    QTest::newRow("the running version offered again") << QJsonObject{{"data", same}} << "" << true << kDeviceVersion;
    // A number and an array in place of strings still make a non-empty object, so it counts as an
    // offer and prompts with an empty version.
    QJsonObject odd{{"firmwareUrl", 7}, {"version", QJsonArray{}}};
    QTest::newRow("members of the wrong type read as empty") << QJsonObject{{"data", odd}} << "" << true << "";
    QTest::newRow("no data member") << QJsonObject{{"json", QJsonObject{{"code", 200}}}} << "" << false
                                    << "previous-version";
    QTest::newRow("body not JSON") << QJsonObject{{"body", "<html>"}} << "" << false << "previous-version";
    QTest::newRow("HTTP 500") << QJsonObject{{"status", 500}, {"body", "{}"}} << "" << false << "previous-version";
}

void TestFirmwareQuery::answer()
{
    QFETCH(QJsonObject, route);
    QFETCH(QString, reminder);
    QFETCH(bool, prompt);
    QFETCH(QString, storedVersion);
    m_service.setRoute(kPath, route);
    if (!reminder.isEmpty())
        firmwareReminder().setValue(selectedModelSettingsKey(), reminder);

    PromptWatcher watcher;
    query();
    QCOMPARE(in().status(), int(MainStatus::DeviceReady));
    // The watcher declines: FirmwareFound is followed by DeviceReady and the model is not
    // asked again.
    QCOMPARE(watcher.prompts, prompt ? 1 : 0);
    QCOMPARE(g_machineList[0].firmwarePrompted, prompt);
    if (prompt)
        QCOMPARE(watcher.offered, QString::fromUtf8("检测到新固件版本：%1").arg(storedVersion));
    const MachineInfo &row = g_machineList[0];
    QCOMPARE(row.firmwareVersion, storedVersion);
    if (storedVersion != QLatin1String("previous-version")) {
        const QJsonObject data = route.value("data").isArray() ? route.value("data").toArray().first().toObject()
                                                               : route.value("data").toObject();
        QCOMPARE(row.firmwareInfo, data);
        QCOMPARE(row.firmwareUrl, data.value("firmwareUrl").toString());
    } else {
        QCOMPARE(row.firmwareUrl, QStringLiteral("previous-url"));
    }
}

QTEST_MAIN(TestFirmwareQuery)
#include "tst_firmwarequery.moc"
