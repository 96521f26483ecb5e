/*
 * Runs CheckUpgrade against a local HTTPS service and checks what reaches its fields, its loadOver
 * signal, the update prompt and the service's own request log. initTestCase starts the service
 * once and points the environment at it, while init puts the globals, routes, catalogue and log
 * back before each test row, so that rows do not lean on each other. requestCatalogue is the
 * shared step that sends the catalogue request and spins the event loop until the client has dealt
 * with the reply. Tests that change the environment, the language or g_serviceTimings set them
 * back on their own, because init does not touch these.
 */
#include "CheckUpgrade.h"

#include "AppGlobals.h"
#include "AppSettings.h"
#include "LocalService.h"
#include "MainWindow.h"
#include "MainWindowTestAccess.h"
#include "ServiceEndpoint.h"
#include "ServiceTimings.h"
#include "UpgradeDialog.h"

#include <QApplication>
#include <QLabel>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>
#include <memory>

namespace {

QJsonObject model(const QString &name)
{
    return QJsonObject{{"macName", name}, {"mcuVersion", name + "V"}, {"pcUrl", "https://x/" + name + ".zip"}};
}

// Keeps order and count, so comparing the result also catches reordered, doubled or lost entries;
// an entry without macName shows up as an empty string.
QStringList names(const QJsonArray &list)
{
    QStringList out;
    for (const QJsonValue &v : list)
        out << v.toObject().value("macName").toString();
    return out;
}

// QSettings can be neither copied nor moved; returning the unnamed object relies on C++17 building
// it in place. Each call opens the same store again, and the temporary writes pending changes when
// it dies at the end of the caller's statement.
QSettings reminder()
{
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, g_settingsOrganization, "upgrade_app");
}

// Rejects every update prompt that opens and remembers what it showed.
class PromptWatcher : public QObject
{
public:
    // The callback may be left out; the default is an empty function, which the poll tests for
    // before calling.
    explicit PromptWatcher(std::function<void()> onPrompt = {})
        : m_onPrompt(std::move(onPrompt))
    {
        // Polling by timer still works while a dialog runs an event loop of its own, since nested
        // loops deliver timeouts too. The test body could not act at that moment.
        connect(&m_timer, &QTimer::timeout, this, [this] {
            for (QWidget *w : QApplication::topLevelWidgets()) {
                auto *dialog = qobject_cast<UpgradeDialog *>(w);
                // A dialog object that exists but is hidden, such as one already rejected, is not
                // counted again on the next tick.
                if (!dialog || !dialog->isVisible())
                    continue;
                // Counted once per prompt even if the callback spins the event loop: Qt does not
                // deliver a timer's timeout again while its slot is still running.
                ++prompts;
                // Both labels are read while the dialog is open, because it may be gone after the
                // rejection; updateOffer expects the client's m_upgradeDialog to be null by then.
                product = dialog->findChild<QLabel *>("label_model")->text();
                offered = dialog->findChild<QLabel *>("label_tie")->text();
                if (m_onPrompt)
                    m_onPrompt();
                // Rejected last, so the callback runs with the prompt still open and can hold it
                // open by waiting.
                dialog->reject();
            }
        });
        m_timer.start(10);
    }
    int prompts = 0;
    QString product;
    QString offered;

private:
    QTimer m_timer;
    std::function<void()> m_onPrompt;
};

} // namespace

// QtTest fills a table with each name_data slot and then runs the slot called name once per row.
// The tests read and write client members such as m_dataReceived and m_macList directly, to see
// state that no signal reports.
class TestCheckUpgrade : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void decodeData_data();
    void decodeData();
    void catalogueFills();
    void modelListKeptWhenDataLacksIt_data();
    void modelListKeptWhenDataLacksIt();
    void updateOffer_data();
    void updateOffer();
    void updateNotes_data();
    void updateNotes();
    void catalogueRequestPath_data();
    void catalogueRequestPath();
    void failedRequests_data();
    void failedRequests();
    void untrustedCertificateFails();
    void formPost();
    void downloadFileSync_data();
    void downloadFileSync();
    void detectionRelease_data();
    void detectionRelease();
    void silentServiceBounded_data();
    void silentServiceBounded();
    void seamsSayWhetherTaken_data();
    void seamsSayWhetherTaken();

private:
    // Sends the catalogue request and waits for its loadOver.
    bool requestCatalogue(CheckUpgrade &client, QSignalSpy &loadOver);
    void setReply(const QJsonObject &route);

    // One service for the whole run. Its routes, catalogue and log are shared by the tests, which
    // is why init resets them.
    LocalService m_service;
    // Lives as long as the test object and is not emptied between tests, so file names must differ
    // or be removed before use.
    QTemporaryDir m_tmp;
};

void TestCheckUpgrade::initTestCase()
{
    // These 13 bytes are what a successful download must contain, and the "cut off" row stops
    // after 5 of them.
    m_service.addFile("cover.png", QByteArray("picture bytes"));
    QVERIFY(m_service.start());
    // Set after start() because the absolute target holds the service's address. It leads to a
    // file that exists, so a client that followed it would succeed.
    m_service.setRoute("/hop", QJsonObject{{"status", 302}, {"location", m_service.url("files/cover.png")}});
    // Tests that overwrite KELVO_SERVICE_URL or KELVO_CA_FILE call this again to get back to this
    // service.
    m_service.exportEnvironment();
    // The main window looks for devices once detection is released; give it none.
    qputenv("KELVO_HID_SIM_DIR", m_tmp.path().toUtf8());
}

void TestCheckUpgrade::init()
{
    // Developer mode changes both the request path and whether a beta is offered, so a value left
    // by an earlier row would alter the next one.
    g_devMode = false;
    g_latestAppVersion.clear();
    // A stored version suppresses the prompt for that version; one left over would make the rows
    // that expect a prompt fail.
    reminder().clear();
    // This drops the redirect from initTestCase as well, hence the same route is set again right
    // after it.
    m_service.clearRoutes();
    m_service.setRoute("/hop", QJsonObject{{"status", 302}, {"location", m_service.url("files/cover.png")}});
    // The default answer has a data object with an empty model list and no appList, so a plain
    // request succeeds without opening a prompt.
    m_service.setCatalogue(QJsonDocument(QJsonObject{{"macList", QJsonArray()}}));
    // Tests that expect exactly one logged request count from here.
    m_service.clearLog();
}

// True only if the request led to exactly one loadOver: none within ten seconds gives false, and
// so do two that arrive together.
bool TestCheckUpgrade::requestCatalogue(CheckUpgrade &client, QSignalSpy &loadOver)
{
    // The spy counts over its whole life, so the check is relative: a second request on the same
    // client has to go from 1 to 2.
    const int before = loadOver.count();
    client.requestCollectionInfo();
    QElapsedTimer timer;
    timer.start();
    // The reply, its handling and the signal all need the event loop; qWait runs it in small
    // slices so the loop ends soon after the signal.
    while (loadOver.count() == before && timer.elapsed() < 10000)
        QTest::qWait(5);
    return loadOver.count() == before + 1;
}

// Takes a route description instead of a catalogue, so a test can choose the status, a raw body, a
// delay or an unusual data member. It addresses the path without a query, and the requests that
// carry one are meant to get it too.
void TestCheckUpgrade::setReply(const QJsonObject &route)
{
    m_service.setRoute("/api/v4/machine/collectionInfo", route);
}

void TestCheckUpgrade::decodeData_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QByteArray>("json"); // compact form of the result; empty: null document

    // The character outside ASCII checks that UTF-8 bytes come through the masking and the Base64
    // step unharmed.
    const QJsonDocument doc(QJsonObject{{"macList", QJsonArray{model("A")}}, {"x", "\u4e2d"}});
    const QByteArray compact = doc.toJson(QJsonDocument::Compact);
    // Encoded with the same mask constant that the client uses to decode; a different mask on one
    // side would make this row fail.
    const QByteArray encoded = LocalService::encodeData(doc, kDataMask);

    QTest::newRow("encoded object") << encoded << compact;
    QByteArray spaced = encoded;
    // The second insert counts in the text already made longer: position 20 there is position 16
    // of the original, after the four blanks. The "==" thus stands in the middle, where a decoder
    // that stops at padding would lose the rest.
    spaced.insert(8, "\r\n \t").insert(20, "==");
    QTest::newRow("breaks, blanks and padding skipped") << spaced << compact;
    // Whole groups of three bytes, then one more character: six bits do not make a byte.
    QJsonObject whole{{"a", ""}};
    // The compact form {"a":""} has 8 bytes and 8 % 3 is 2, so one letter is added and the loop
    // ends at 9. Nine bytes make exactly 12 Base64 characters, which leaves the appended one alone
    // in its group.
    while (QJsonDocument(whole).toJson(QJsonDocument::Compact).size() % 3)
        whole["a"] = whole["a"].toString() + 'a';
    QTest::newRow("trailing bits dropped") << LocalService::encodeData(QJsonDocument(whole), kDataMask) + "Q"
                                           << QJsonDocument(whole).toJson(QJsonDocument::Compact);
    // Letters make it Base64: plain JSON with letters is not taken as it stands.
    QTest::newRow("plain JSON with letters") << QByteArray("{\"macList\":[]}") << QByteArray();
    // A single alphabet character carries six bits, which is short of a byte, so nothing is
    // decoded and the text is read as JSON itself.
    QTest::newRow("plain JSON, one alphabet character") << QByteArray("[1]") << QByteArray("[1]");
    QTest::newRow("plain JSON, no alphabet character") << QByteArray("{}") << QByteArray("{}");
    // No input must give a null document, the same result as text that holds no JSON.
    QTest::newRow("empty") << QByteArray() << QByteArray();
    QTest::newRow("decodes to no JSON") << QByteArray("bm90IGpzb24=") << QByteArray();
}

// decodeData is static and needs neither a client nor the service. An empty expectation stands for
// a null document; otherwise the compact forms are compared, so layout does not matter.
void TestCheckUpgrade::decodeData()
{
    QFETCH(QByteArray, data);
    QFETCH(QByteArray, json);
    const QJsonDocument doc = CheckUpgrade::decodeData(data);
    if (json.isEmpty())
        QVERIFY(doc.isNull());
    else
        QCOMPARE(doc.toJson(QJsonDocument::Compact), json);
}

// Checks one good reply from end to end: model order, the program entry, the latest version and
// the kept outer reply.
void TestCheckUpgrade::catalogueFills()
{
    CheckUpgrade client;
    QSignalSpy loadOver(&client, &CheckUpgrade::loadOver);
    QVERIFY(!client.m_dataReceived);
    // No PromptWatcher runs in this test, so the entry must be one that opens no prompt; the
    // running version is such an entry.
    const QJsonObject app{{"version", kAppVersion}, {"url", "https://x/p.zip"}};
    m_service.setCatalogue(QJsonDocument(QJsonObject{{"macList", QJsonArray{model("A"), model("B")}},
                                                     {"appList", QJsonArray{app}}}));
    QVERIFY(requestCatalogue(client, loadOver));
    QVERIFY(client.m_dataReceived);
    QCOMPARE(names(client.getMacList()), QStringList({"A", "B"}));
    // The program entry replaces the data object; an equal version offers nothing.
    QCOMPARE(client.m_appData, app);
    QCOMPARE(g_latestAppVersion, kAppVersion);
    // The code stands beside the data member in the reply, so this shows that the outer object is
    // kept and not just the decoded data.
    QCOMPARE(client.m_collectionReply.value("code").toInt(), 200);
}

// dataReceived turns on whether a data member arrived in a good reply, not on whether it was
// usable: the first three rows have one that yields no list and still set it, the last three do
// not.
void TestCheckUpgrade::modelListKeptWhenDataLacksIt_data()
{
    QTest::addColumn<QJsonObject>("route");
    QTest::addColumn<bool>("dataReceived");
    QTest::newRow("no macList") << QJsonObject{{"data", QJsonObject{{"appList", QJsonArray()}}}} << true;
    QTest::newRow("macList not an array") << QJsonObject{{"data", QJsonObject{{"macList", "A"}}}} << true;
    QTest::newRow("data decodes to no JSON") << QJsonObject{{"dataText", "bm90IGpzb24="}} << true;
    QTest::newRow("no data member") << QJsonObject{{"json", QJsonObject{{"code", 200}}}} << false;
    QTest::newRow("body not JSON") << QJsonObject{{"body", "<html>"}} << false;
    QTest::newRow("HTTP 500") << QJsonObject{{"status", 500}, {"body", "{}"}} << false;
}

// The first request loads the model "A", the second gets the row's reply; whatever is wrong with
// that reply, the first list must survive.
void TestCheckUpgrade::modelListKeptWhenDataLacksIt()
{
    QFETCH(QJsonObject, route);
    QFETCH(bool, dataReceived);

    CheckUpgrade client;
    QSignalSpy loadOver(&client, &CheckUpgrade::loadOver);
    m_service.setCatalogue(QJsonDocument(QJsonObject{{"macList", QJsonArray{model("A")}}}));
    QVERIFY(requestCatalogue(client, loadOver));
    client.m_dataReceived = false; // to see whether this reply sets it

    setReply(route);
    QVERIFY(requestCatalogue(client, loadOver));
    QCOMPARE(names(client.getMacList()), QStringList{"A"});
    QCOMPARE(client.m_dataReceived, dataReceived);
    // Gives a stray extra signal time to arrive. Two requests must have made two signals, failed
    // replies included.
    QTest::qWait(50);
    QCOMPARE(loadOver.count(), 2);
}

void TestCheckUpgrade::updateOffer_data()
{
    QTest::addColumn<QJsonValue>("appList");
    QTest::addColumn<bool>("devMode");
    QTest::addColumn<QString>("remembered"); // null: no reminder
    QTest::addColumn<bool>("prompted");
    QTest::addColumn<QString>("latest");

    // Builds an appList with one entry. isDebug is left out unless a value is passed, so the plain
    // rows test a missing member and not one set to null.
    auto app = [](const QString &version, const QJsonValue &isDebug = QJsonValue()) {
        QJsonObject o{{"version", version}, {"url", "https://x/p.zip"}};
        if (!isDebug.isUndefined() && !isDebug.isNull())
            o.insert("isDebug", isDebug);
        return QJsonValue(QJsonArray{o});
    };
    // A marker that no reply contains: where it is still there afterwards, the reply did not touch
    // g_latestAppVersion.
    const QString before = QStringLiteral("Vbefore");
    // Undefined tells updateOffer to leave the member out altogether, which differs from the empty
    // array of the next row.
    QTest::newRow("no appList") << QJsonValue(QJsonValue::Undefined) << false << QString() << false << before;
    QTest::newRow("empty appList") << QJsonValue(QJsonArray()) << false << QString() << false << before;
    QTest::newRow("appList not an array") << QJsonValue("V9.9.9") << false << QString() << false << before;
    QTest::newRow("equal") << app(kAppVersion) << false << QString() << false << kAppVersion;
    QTest::newRow("equal, developer mode") << app(kAppVersion) << true << QString() << false << kAppVersion;
    QTest::newRow("newer") << app("V9.9.9") << false << QString() << true << "V9.9.9";
    // The offer depends on the version being different, not higher, so going back from a withdrawn
    // version is possible.
    QTest::newRow("older is offered too") << app("V0.0.1") << false << QString() << true << "V0.0.1";
    // The beta is withheld from the prompt only; g_latestAppVersion still takes its version.
    QTest::newRow("beta, normal mode") << app("V9.9.9", true) << false << QString() << false << "V9.9.9";
    QTest::newRow("beta, developer mode") << app("V9.9.9", true) << true << QString() << true << "V9.9.9";
    // Only the JSON value true marks a beta. A number or a text, as in the next row, counts as an
    // ordinary release and is offered in normal mode.
    QTest::newRow("isDebug 1 is no beta") << app("V9.9.9", 1) << false << QString() << true << "V9.9.9";
    QTest::newRow("isDebug \"true\" is no beta") << app("V9.9.9", "true") << false << QString() << true << "V9.9.9";
    // The reminder suppresses exactly the version it names; with "V9.9.8" stored, as in the next
    // row, V9.9.9 is offered again.
    QTest::newRow("reminder holds it") << app("V9.9.9") << false << "V9.9.9" << false << "V9.9.9";
    QTest::newRow("reminder holds another") << app("V9.9.9") << false << "V9.9.8" << true << "V9.9.9";
}

void TestCheckUpgrade::updateOffer()
{
    QFETCH(QJsonValue, appList);
    QFETCH(bool, devMode);
    QFETCH(QString, remembered);
    QFETCH(bool, prompted);
    QFETCH(QString, latest);

    g_devMode = devMode;
    g_latestAppVersion = QStringLiteral("Vbefore");
    // Null means that no reminder is stored at all; the comparison at the end still holds, since a
    // missing value reads as an empty string and equals a null one.
    if (!remembered.isNull())
        reminder().setValue("Kelvo", remembered);
    QJsonObject data{{"macList", QJsonArray{model("A")}}};
    if (!appList.isUndefined())
        data.insert("appList", appList);
    m_service.setCatalogue(QJsonDocument(data));

    CheckUpgrade client;
    QSignalSpy loadOver(&client, &CheckUpgrade::loadOver);
    // Stays -1 if no prompt opens, so it cannot be mistaken for a count the callback took.
    int loadOverAtPrompt = -1;
    // Declared after the spy it captures, and therefore destroyed before it; the callback cannot
    // run on a spy that is gone.
    PromptWatcher watcher([&] { loadOverAtPrompt = loadOver.count(); });
    QVERIFY(requestCatalogue(client, loadOver));
    // About ten polls of the watcher, enough for an unwanted prompt to be seen and for a second
    // one to be counted.
    QTest::qWait(100);

    QCOMPARE(watcher.prompts, prompted ? 1 : 0);
    QCOMPARE(g_latestAppVersion, latest);
    QCOMPARE(loadOver.count(), 1);
    if (prompted) {
        // The tiles come first, then the prompt for this program.
        QCOMPARE(loadOverAtPrompt, 1);
        QCOMPARE(watcher.product, QStringLiteral("Kelvo"));
        // Only the end is compared, so the label may carry other text before the version.
        QVERIFY2(watcher.offered.endsWith(latest), qPrintable(watcher.offered));
        QVERIFY(!client.m_upgradeDialog);
    }
    // A declined prompt leaves the reminder as it was.
    QCOMPARE(reminder().value("Kelvo").toString(), remembered);
}

// The ids 1, 2 and 3 select the "en", "zh" and "es" entries, and 0 reads as English. The fallback
// text stands in when no entry matches or the logs are not an array.
void TestCheckUpgrade::updateNotes_data()
{
    QTest::addColumn<int>("language");
    QTest::addColumn<QJsonValue>("logs");
    QTest::addColumn<QString>("text");

    // "en" appears twice, at both ends, so the English rows show that the first match wins.
    const QJsonArray all{QJsonObject{{"lang", "en"}, {"log", "english"}},
                         QJsonObject{{"lang", "zh"}, {"log", "中文"}},
                         QJsonObject{{"lang", "es"}, {"log", "español"}},
                         QJsonObject{{"lang", "en"}, {"log", "second english"}}};
    // The first two entries only, which leaves Spanish without a match.
    const QJsonArray enZh{all.at(0), all.at(1)};
    const QString fallback = QStringLiteral("检测到有新版本软件，是否更新？");
    QTest::newRow("English, first match") << 1 << QJsonValue(all) << "english";
    QTest::newRow("Chinese") << 2 << QJsonValue(all) << "中文";
    QTest::newRow("Spanish") << 3 << QJsonValue(all) << "español";
    QTest::newRow("Spanish without an entry") << 3 << QJsonValue(enZh) << fallback;
    QTest::newRow("no language chosen reads English") << 0 << QJsonValue(all) << "english";
    QTest::newRow("not an array") << 2 << QJsonValue("中文") << fallback;
    // The language alone decides the match: an entry without log gives an empty text, not the
    // fallback.
    QTest::newRow("matching entry without log") << 2 << QJsonValue(QJsonArray{QJsonObject{{"lang", "zh"}}}) << "";
}

void TestCheckUpgrade::updateNotes()
{
    QFETCH(int, language);
    QFETCH(QJsonValue, logs);
    QFETCH(QString, text);
    const int before = g_languageId;
    g_languageId = language;
    CheckUpgrade client;
    const QString notes = client.getUpdateLog(QJsonObject{{"version", "V9.9.9"}, {"updateLog", logs}});
    // Restored before the comparison, because QCOMPARE returns from the function when it fails and
    // would leave the language changed for later tests.
    g_languageId = before;
    QCOMPARE(notes, text);
}

void TestCheckUpgrade::catalogueRequestPath_data()
{
    QTest::addColumn<bool>("devMode");
    QTest::addColumn<QString>("path");
    QTest::newRow("normal") << false << "/api/v4/machine/collectionInfo?type=2&name=Kelvo";
    QTest::newRow("developer mode") << true << "/api/v4/machine/collectionInfo?type=2&name=Kelvo&isDebug=1";
}

// Looks at the request from the service's side, so the query is checked as it was really sent,
// with the order of its items.
void TestCheckUpgrade::catalogueRequestPath()
{
    QFETCH(bool, devMode);
    QFETCH(QString, path);
    g_devMode = devMode;
    CheckUpgrade client;
    QSignalSpy loadOver(&client, &CheckUpgrade::loadOver);
    QVERIFY(requestCatalogue(client, loadOver));
    const QList<QJsonObject> requests = m_service.requests();
    QCOMPARE(requests.size(), 1);
    QCOMPARE(requests.first().value("method").toString(), QStringLiteral("GET"));
    QCOMPARE(requests.first().value("path").toString(), path);
    // The match is exact: a connection that settled on another protocol version, even a higher
    // one, fails here.
    QCOMPARE(requests.first().value("tls").toString(), QStringLiteral("TLSv1.2"));
}

// Neither address lets a TLS connection come about. "%1" is replaced by a port at run time, since
// that is known only once the second service has started.
void TestCheckUpgrade::failedRequests_data()
{
    QTest::addColumn<QString>("base");
    QTest::newRow("connection refused") << "https://127.0.0.1:1/";
    QTest::newRow("plain HTTP peer") << "https://127.0.0.1:%1/"; // TLS to a port that answers nothing TLS-like
}

void TestCheckUpgrade::failedRequests()
{
    QFETCH(QString, base);
    LocalService plain;
    plain.setPlainHttp(true);
    // Only the row with the placeholder needs the plain service running; the other row must find
    // nothing on its port.
    if (base.contains("%1")) {
        QVERIFY(plain.start());
        base = base.arg(plain.port());
    }
    qputenv("KELVO_SERVICE_URL", base.toUtf8());
    CheckUpgrade client;
    // Filled by hand, as if loaded before, to show that a failed request does not empty the list.
    client.m_macList = QJsonArray{model("cached")};
    QSignalSpy loadOver(&client, &CheckUpgrade::loadOver);
    const bool handled = requestCatalogue(client, loadOver);
    // The environment goes back before the first check that could leave the function, so a failure
    // here does not send later tests to the wrong address.
    m_service.exportEnvironment();
    QVERIFY(handled);
    QVERIFY(!client.m_dataReceived);
    QCOMPARE(names(client.getMacList()), QStringList{"cached"});
}

// Tries both ways of fetching, the catalogue request and the blocking download, against a peer
// that must be refused, then repeats the request against the usual service to show that the
// refusal came from the certificate.
void TestCheckUpgrade::untrustedCertificateFails()
{
    // The same service, with a certificate our CA did not sign.
    LocalService impostor;
    impostor.setUntrustedCertificate(true);
    // Would appear in getMacList() if the reply were accepted, so the empty list below has
    // something to rule out.
    impostor.setCatalogue(QJsonDocument(QJsonObject{{"macList", QJsonArray{model("evil")}}}));
    QVERIFY(impostor.start());
    qputenv("KELVO_SERVICE_URL", impostor.baseUrl().toUtf8());
    CheckUpgrade client;
    QSignalSpy loadOver(&client, &CheckUpgrade::loadOver);
    const bool handled = requestCatalogue(client, loadOver);
    const int downloaded = CheckUpgrade::downloadFileSync(impostor.url("api/v4/machine/collectionInfo"),
                                                          m_tmp.filePath("impostor.json"));
    m_service.exportEnvironment();
    QVERIFY(handled);
    QVERIFY(!client.m_dataReceived);
    QVERIFY(client.getMacList().isEmpty());
    // The same result as for an HTTP error, and no file may be left behind either.
    QCOMPARE(downloaded, -1);
    QVERIFY(!QFileInfo::exists(m_tmp.filePath("impostor.json")));
    // The handshake was refused: no request reached the service.
    QCOMPARE(impostor.requests().size(), 0);

    // The same certificate check passes the trusted service.
    CheckUpgrade trusting;
    QSignalSpy trustedLoad(&trusting, &CheckUpgrade::loadOver);
    QVERIFY(requestCatalogue(trusting, trustedLoad));
    QVERIFY(trusting.m_dataReceived);
}

// Checks the form as it arrives. The test ends once the request is logged; what the service
// answers to it plays no part.
void TestCheckUpgrade::formPost()
{
    CheckUpgrade client;
    QUrlQuery form;
    // The value is already escaped when it goes in. Escaping it again would turn "%20" into
    // "%2520" and change both the body and its length.
    form.addQueryItem("macName", "DSP%20One");
    form.addQueryItem("type", "1");
    form.addQueryItem("isDebug", "1");
    client.sendPostRequest("api/v3/machine/pcFirmwareInfo", form, CheckUpgrade::RequestKind::FirmwareInfo);
    QTRY_COMPARE_WITH_TIMEOUT(m_service.requests().size(), 1, 10000);
    const QJsonObject request = m_service.requests().first();
    QCOMPARE(request.value("method").toString(), QStringLiteral("POST"));
    QCOMPARE(request.value("path").toString(), QStringLiteral("/api/v3/machine/pcFirmwareInfo"));
    // Pairs in order, escapes not encoded a second time.
    QCOMPARE(request.value("body").toString(), QStringLiteral("macName=DSP%20One&type=1&isDebug=1"));
    const QJsonObject headers = request.value("headers").toObject();
    QCOMPARE(headers.value("Content-Type").toString(), QStringLiteral("application/x-www-form-urlencoded"));
    // Counted with the escape as three characters: 17 for macName with its value, 6 for type, 9
    // for isDebug and 2 separators make 34.
    QCOMPARE(headers.value("Content-Length").toString(), QStringLiteral("34"));
    QCOMPARE(request.value("tls").toString(), QStringLiteral("TLSv1.2"));
}

// The results are 0 for a written file, -1 for a transfer that failed or did not end with a plain
// success, and -2 for a target that cannot be written.
void TestCheckUpgrade::downloadFileSync_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("file");
    QTest::addColumn<int>("result");
    QTest::newRow("200") << "files/cover.png" << "cover.png" << 0;
    QTest::newRow("404") << "files/none.png" << "none.png" << -1;
    // The redirect points at a file that exists, so 0 here would mean it was followed.
    QTest::newRow("redirect not followed") << "hop" << "hop.png" << -1;
    QTest::newRow("missing folder") << "files/cover.png" << "no/such/folder/cover.png" << -2;
    // The status line said 200, then the connection closed after 5 of 13 bytes.
    QTest::newRow("cut off") << "files/cover.png?stallAfter=5&stallMs=100" << "cut.png" << -1;
}

void TestCheckUpgrade::downloadFileSync()
{
    QFETCH(QString, path);
    QFETCH(QString, file);
    QFETCH(int, result);
    const QString target = m_tmp.filePath(file);
    // The folder is shared by all tests; a file left from before would spoil the check that a
    // failed download leaves nothing.
    QFile::remove(target);
    QCOMPARE(CheckUpgrade::downloadFileSync(m_service.url(path), target), result);
    // The file exists exactly when the result is 0, so a caller can go by the return value alone.
    QCOMPARE(QFileInfo::exists(target), result == 0);
    if (result == 0) {
        QFile written(target);
        QVERIFY(written.open(QIODevice::ReadOnly));
        QCOMPARE(written.readAll(), QByteArray("picture bytes"));
    }
}

// Device detection is held back for 800 ms after a usable answer and 1000 ms after a failed one. A
// 200 reply without a data member counts as failed here.
void TestCheckUpgrade::detectionRelease_data()
{
    QTest::addColumn<QJsonObject>("route"); // empty: the usual catalogue answer
    QTest::addColumn<bool>("prompt");
    QTest::addColumn<int>("delayMs");
    QTest::newRow("catalogue answered") << QJsonObject() << false << 800;
    // Counted from the prompt's end, not from the reply.
    QTest::newRow("after the update prompt") << QJsonObject() << true << 800;
    QTest::newRow("request failed") << QJsonObject{{"status", 503}, {"body", "busy"}} << false << 1000;
    QTest::newRow("no data member") << QJsonObject{{"json", QJsonObject{{"code", 200}}}} << false << 1000;
}

void TestCheckUpgrade::detectionRelease()
{
    QFETCH(QJsonObject, route);
    QFETCH(bool, prompt);
    QFETCH(int, delayMs);
    if (!route.isEmpty())
        setReply(route);
    // Replaces the default catalogue with one whose version differs from the running one, which is
    // enough to open the prompt.
    if (prompt) {
        m_service.setCatalogue(QJsonDocument(
            QJsonObject{{"macList", QJsonArray()}, {"appList", QJsonArray{QJsonObject{{"version", "V9.9.9"}}}}}));
    }

    // The main window sends the first catalogue request itself.
    MainWindow window;
    const MainWindowTestAccess in(window);
    QVERIFY(in.checkUpgrade());
    QVERIFY(in.startupBusy());
    // Started by the first loadOver and restarted when the prompt ends. It is not read before the
    // wait for loadOver has succeeded, because an unstarted timer has no defined elapsed time.
    QElapsedTimer since;
    bool busyAtPromptEnd = false;
    connect(in.checkUpgrade(), &CheckUpgrade::loadOver, this, [&] { since.start(); });
    // Keeps the prompt open for 300 ms and restarts the clock just before the watcher rejects it.
    // A delay counted from the reply would then have about 500 of its 800 ms left, which is too
    // short for the check below.
    PromptWatcher watcher([&] {
        QTest::qWait(300);
        busyAtPromptEnd = in.startupBusy();
        since.start();
    });
    QSignalSpy loadOver(in.checkUpgrade(), &CheckUpgrade::loadOver);
    QTRY_COMPARE_WITH_TIMEOUT(loadOver.count(), 1, 10000);
    qint64 released = -1;
    while (since.elapsed() < 3000) {
        if (!in.startupBusy()) {
            released = since.elapsed();
            break;
        }
        QTest::qWait(2);
    }
    // A delay of 800 accepts 780 to 949 ms. If nothing was released within three seconds, released
    // is still -1 and fails as well.
    QVERIFY2(released >= delayMs - 20 && released < delayMs + 150, qPrintable(QString::number(released)));
    QCOMPARE(loadOver.count(), 1);
    QCOMPARE(watcher.prompts, prompt ? 1 : 0);
    if (prompt)
        QVERIFY(busyAtPromptEnd);
}

// Both rows must give up by the transfer limit: the catalogue request through the event loop, the
// download inside one blocking call.
void TestCheckUpgrade::silentServiceBounded_data()
{
    QTest::addColumn<QString>("what");
    QTest::newRow("catalogue request") << "catalogue";
    QTest::newRow("blocking download") << "download";
}

// A service that takes the request and never answers: the request fails after the transfer
// limit, well before the answer would have come.
void TestCheckUpgrade::silentServiceBounded()
{
    QFETCH(QString, what);
    // One second against an answer held back for eight: the two are far enough apart to tell a
    // timeout from a late success.
    g_serviceTimings.transferTimeoutMs = 1000;
    setReply(QJsonObject{{"delayMs", 8000}, {"data", QJsonObject{{"macList", QJsonArray{model("late")}}}}});
    m_service.setRoute("/slow.png", QJsonObject{{"delayMs", 8000}, {"body", "late"}});
    QElapsedTimer clock;
    clock.start();
    if (what == "catalogue") {
        CheckUpgrade client;
        QSignalSpy loadOver(&client, &CheckUpgrade::loadOver);
        QVERIFY(requestCatalogue(client, loadOver));
        QVERIFY(!client.m_dataReceived);
    } else {
        QCOMPARE(CheckUpgrade::downloadFileSync(m_service.url("slow.png"), m_tmp.filePath("slow.png")), -1);
        QVERIFY(!QFileInfo::exists(m_tmp.filePath("slow.png")));
    }
    g_serviceTimings = ServiceTimings();
    // Checked after the timings are back to their defaults. Four seconds lies well above the
    // one-second limit and well below the eight-second answer.
    QVERIFY2(clock.elapsed() < 4000, qPrintable(QString("ended after %1 ms").arg(clock.elapsed())));
}

namespace {
// A Qt message handler is a plain function without a context argument, so what it collects has to
// live outside any object.
QStringList g_logged;
// Does not pass the text on: while it is installed, messages are kept and not printed.
void keepLine(QtMsgType, const QMessageLogContext &, const QString &text)
{
    g_logged << text;
}
} // namespace

// An address is taken only if it is https, has a host, ends in "/" and carries no query; a path is
// allowed. The URL and the CA file are judged separately, so one can be refused while the other is
// used. No row sends a request.
void TestCheckUpgrade::seamsSayWhetherTaken_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("caFile");
    QTest::addColumn<bool>("urlTaken");
    QTest::addColumn<QString>("caLine"); // part of the KELVO_CA_FILE line
    const QString ca = LocalService::caFile();
    QTest::newRow("both taken") << "https://127.0.0.1:9/" << ca << true << "1 certificate(s) of " + ca;
    QTest::newRow("host with a path") << "https://svc.example/api/" << ca << true << "trusted";
    QTest::newRow("plain http") << "http://127.0.0.1:9/" << ca << false << "trusted";
    QTest::newRow("no final slash") << "https://127.0.0.1:9" << ca << false << "trusted";
    QTest::newRow("no host") << "https:///x/" << ca << false << "trusted";
    QTest::newRow("a query glued to the paths") << "https://svc.example/?a=1/" << ca << false << "trusted";
    QTest::newRow("missing CA file") << "https://127.0.0.1:9/" << "/nonexistent/ca.pem" << true
                                     << "KELVO_CA_FILE refused";
    // A file that exists and can be read but holds no certificate gets a different message from
    // one that is missing.
    QTest::newRow("CA file without a certificate") << "https://127.0.0.1:9/" << LocalService::script() << true
                                                   << "no PEM certificate";
}

void TestCheckUpgrade::seamsSayWhetherTaken()
{
    QFETCH(QString, url);
    QFETCH(QString, caFile);
    QFETCH(bool, urlTaken);
    QFETCH(QString, caLine);
    qputenv("KELVO_SERVICE_URL", url.toUtf8());
    qputenv("KELVO_CA_FILE", caFile.toUtf8());
    const QString base = serviceBaseUrl();
    g_logged.clear();
    // Installed after serviceBaseUrl() was read and only around the client's life, so the counts
    // below cover what constructing and destroying one client logs.
    QtMessageHandler previous = qInstallMessageHandler(keepLine);
    { CheckUpgrade client; }
    qInstallMessageHandler(previous);
    // Set back before the checks, as any of them may leave the function early.
    m_service.exportEnvironment();

    // A refused address is not used at all, not even in part.
    QCOMPARE(base, urlTaken ? url : kServiceBaseUrl);
    const QStringList urlLines = g_logged.filter("KELVO_SERVICE_URL");
    // Exactly one line per variable, whether it was taken or refused, so neither silence nor a
    // repeated message passes.
    QCOMPARE(urlLines.size(), 1);
    QVERIFY2(urlLines.first().contains(urlTaken ? "KELVO_SERVICE_URL: service at " + url : "refused"),
             qPrintable(urlLines.first()));
    const QStringList caLines = g_logged.filter("KELVO_CA_FILE");
    QCOMPARE(caLines.size(), 1);
    QVERIFY2(caLines.first().contains(caLine), qPrintable(caLines.first()));
}

// With Qt Widgets in use the macro creates a QApplication, which the main window and the prompts
// need, and runs the slots of this one class.
QTEST_MAIN(TestCheckUpgrade)
#include "tst_checkupgrade.moc"
