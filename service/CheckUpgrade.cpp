/*
 * Asks the service for the catalogue of machines and program versions and for the selected
 * device's firmware, offers what is new and starts the updater. Each request gets its own network
 * manager, and the two reply handlers parse the answer and release both objects. The catalogue
 * path ends in loadOver and a delayed end of the main window's startup block, whether the request
 * worked or not. Firmware answers count only while they match the last recorded query. The
 * selected model, the machine list and the device details are globals that can change while a
 * request or a dialog is open, so they are checked again afterwards.
 */
#include "CheckUpgrade.h"

#include "AppGlobals.h"
#include "AppSettings.h"
#include "DeviceState.h"
#include "MainWindow.h"
#include "ModelCatalogue.h"
#include "ServiceEndpoint.h"
#include "ServiceTimings.h"
#include "SharedHelpers.h"
#include "UpgradeDialog.h"
#include "UpdaterLaunchTask.h"
#include "PrivateFolder.h"

#include <QCoreApplication>
#include <QDebug>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QThreadPool>
#include <QtConcurrent>
#include <QJsonParseError>
#include <QMetaEnum>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QSaveFile>
#include <QSettings>
#include <QSslSocket>
#include <QTimer>

// The macro has to expand to a plain string literal, since QStringLiteral puts a prefix directly
// onto it.
const QString kServiceBaseUrl = QStringLiteral(KELVO_SERVICE_BASE_URL);

namespace {

// Sent to the service as the product's name and also the settings key under which a skipped
// program version is stored; a changed text would no longer find stored reminders.
const QString kProductName = QStringLiteral("Kelvo");
// Milliseconds between the end of catalogue handling and EndStartupBlock, for a usable reply and
// for a failed one.
const int kReleaseAfterReplyMs = 800;
const int kReleaseAfterFailureMs = 1000;

// Gives the 6-bit value of a character of the standard base64 alphabet, such as 0 for 'A', 26 for
// 'a' and 52 for '0'. Everything else, the padding '=' and line breaks included, gives -1, which
// decodeData takes as "skip".
int base64Value(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// Common to GET and POST. The protocol is pinned to TLS 1.2 exactly, not 1.2 or later, and a peer
// whose certificate does not verify fails the request.
QNetworkRequest serviceRequest(const QString &url)
{
    QNetworkRequest request(QUrl(url, QUrl::TolerantMode));
    QSslConfiguration ssl = serviceSslConfiguration();
    ssl.setProtocol(QSsl::TlsV1_2);
    ssl.setPeerVerifyMode(QSslSocket::VerifyPeer);
    request.setSslConfiguration(ssl);
    // A service that stops answering fails the request instead of holding it open.
    request.setTransferTimeout(g_serviceTimings.transferTimeoutMs);
    return request;
}

void logReplyError(QNetworkReply *reply)
{
    // The same words for GET and POST.
    qDebug() << "POST request error: " << reply->errorString();
    logLine(QStringLiteral("请求错误：") + reply->errorString());
}

} // namespace

CheckUpgrade::CheckUpgrade(QObject *parent)
    : QObject(parent)
{
    // Loading the TLS library takes longer than the first frame: report on it right after.
    QTimer::singleShot(0, this, [] {
        const bool tls = QSslSocket::supportsSsl();
        qDebug() << (tls ? "true" : "false") << QSslSocket::sslLibraryBuildVersionString()
                 << QSslSocket::sslLibraryVersionString();
        logLine(tls ? QStringLiteral("支持SSL") : QStringLiteral("不支持SSL"));
        logLine(QSslSocket::sslLibraryBuildVersionString() + QStringLiteral("-------")
                + QSslSocket::sslLibraryVersionString());
    });
    // Development seams say whether they took effect.
    for (const QString &line : serviceSeamReport())
        qDebug().noquote() << line;
}

// The launch task was built with a pointer to this object, so the worker has to end first. With no
// task ever started the wait returns at once.
CheckUpgrade::~CheckUpgrade()
{
    m_launchTask.waitForFinished();
}

// Drops the previous reply first, so parseCollectionInfo cannot work on old data. The result
// arrives later through collectionReplyHandler.
void CheckUpgrade::requestCollectionInfo()
{
    m_collectionReply = QJsonObject();
    QString path = QStringLiteral("api/v4/machine/collectionInfo?type=2&name=") + kProductName;
    if (g_devMode)
        path += QStringLiteral("&isDebug=1");
    sendGetRequest(path, RequestKind::Catalogue);
}

QJsonArray CheckUpgrade::getMacList() const
{
    return m_macList;
}

// Path is appended to the base address as it is, with no slash added between them. On failure
// errorOccurred only logs; finished still follows and does the real handling and the release.
void CheckUpgrade::sendGetRequest(const QString &path, RequestKind kind)
{
    const QString url = serviceBaseUrl() + path;
    logLine(QStringLiteral("发送数据至服务器：") + url);
    auto *manager = new QNetworkAccessManager(this);
    QNetworkReply *reply = manager->get(serviceRequest(url));
    connect(reply, &QNetworkReply::finished, this, [this, reply, kind] { collectionReplyHandler(reply, kind); });
    connect(reply, &QNetworkReply::errorOccurred, this, &CheckUpgrade::onRequestError);
}

// The query number travels with the reply in the lambda, so postReplyHandler can tell which
// firmware request an answer belongs to; 0 stands for a post that is no firmware query.
void CheckUpgrade::sendPostRequest(const QString &path, const QUrlQuery &form, RequestKind kind)
{
    // Taken before the events below, which may send a newer query.
    const quint64 query = kind == RequestKind::FirmwareInfo ? m_firmwareQuery.id : 0;
    // Pending events run here and can re-enter this object, so anything read from members after
    // this line may differ from before.
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    const QString url = serviceBaseUrl() + path;
    logLine(QStringLiteral("发送数据至服务器：") + url);
    auto *manager = new QNetworkAccessManager(this);
    QNetworkRequest request = serviceRequest(url);
    const QByteArray body = form.toString(QUrl::FullyEncoded).toUtf8();
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/x-www-form-urlencoded"));
    request.setHeader(QNetworkRequest::ContentLengthHeader, body.size());
    qDebug() << body;
    QNetworkReply *reply = manager->post(request, body);
    connect(reply, &QNetworkReply::finished, this, [this, reply, kind, query] { postReplyHandler(reply, kind, query); });
}

// For a catalogue request each outcome leads to parseCollectionInfo or catalogueFailed, and both
// end the startup wait. A new branch must do the same, or the main window stays blocked.
void CheckUpgrade::collectionReplyHandler(QNetworkReply *reply, RequestKind kind)
{
    QObject *manager = reply->manager();
    if (reply->error() != QNetworkReply::NoError) {
        logReplyError(reply);
        if (kind == RequestKind::Catalogue)
            catalogueFailed();
    } else {
        QJsonParseError parseError;
        const QJsonDocument doc = QJsonDocument::fromJson(reply->readAll(), &parseError);
        if (kind == RequestKind::Catalogue) {
            if (parseError.error == QJsonParseError::NoError) {
                // JSON that is an array gives an empty object here, which parseCollectionInfo
                // treats as a failure.
                m_collectionReply = doc.object();
                parseCollectionInfo();
            } else {
                catalogueFailed();
            }
        }
    }
    // Released here rather than in onRequestError: the finished signal of a failed reply can
    // arrive after a deferred delete posted from the error signal had already run.
    reply->deleteLater();
    manager->deleteLater();
}

// Whatever went wrong, parseFirmwareInfo gets an empty object and shows the device as ready.
void CheckUpgrade::postReplyHandler(QNetworkReply *reply, RequestKind kind, quint64 query)
{
    QObject *manager = reply->manager();
    const bool firmware = kind == RequestKind::FirmwareInfo;
    // A failed request and a body that is no JSON are handled alike: nothing on offer.
    QJsonObject answer;
    if (reply->error() != QNetworkReply::NoError) {
        logReplyError(reply);
    } else {
        QJsonParseError parseError;
        const QJsonDocument doc = QJsonDocument::fromJson(reply->readAll(), &parseError);
        if (parseError.error == QJsonParseError::NoError) {
            logLine(QStringLiteral("服务器回应数据：") + QString::fromUtf8(doc.toJson(QJsonDocument::Indented)));
            answer = doc.object();
        }
    }
    if (firmware) {
        // A dropped answer leaves the record alone: with queries 4 and 5 sent, answer 4 is refused
        // and answer 5 still matches. A wanted one clears the record before parsing, so it is used
        // once.
        if (firmwareAnswerWanted(query)) {
            m_firmwareQuery = FirmwareQuery();
            parseFirmwareInfo(answer);
        } else {
            qDebug() << "[firmware answer dropped] query" << query << "last" << m_firmwareQuery.id
                     << "long flow" << longFlowRunning();
        }
    }
    reply->deleteLater();
    manager->deleteLater();
}

// All conditions must hold when the answer arrives, not when the query was sent.
bool CheckUpgrade::firmwareAnswerWanted(quint64 query) const
{
    const FirmwareQuery &sent = m_firmwareQuery;
    // An earlier query, or one whose device has gone since.
    if (query == 0 || query != sent.id)
        return false;
    // It would switch the screen of a running flow, or prompt again on a half-written device.
    if (longFlowRunning())
        return false;
    // The device and the model selected for it are still those it asks about.
    const int index = g_selectedModelIndex;
    // The range test comes before at(), because the list may have become shorter since the query.
    return index == sent.modelIndex && index >= 0 && index < g_machineList.size()
           && g_machineList.at(index).macName == sent.model && g_deviceVersion == sent.deviceVersion
           && g_usbPath == sent.devicePath;
}

// True also guarantees that g_mainWindow is set, which checkSoftwareUpgrade relies on when it
// holds a prompt back.
bool CheckUpgrade::longFlowRunning()
{
    return g_mainWindow && g_mainWindow->InLongFlow();
}

// Nothing is aborted: the answer still arrives and is logged, but finds no matching record. The
// counter of sent queries is not reset, so later queries keep getting new numbers.
void CheckUpgrade::forgetFirmwareRequest()
{
    m_firmwareQuery = FirmwareQuery();
}

// Works only as a slot, since the reply comes from sender(); a direct call returns without
// logging.
void CheckUpgrade::onRequestError(QNetworkReply::NetworkError code)
{
    auto *reply = qobject_cast<QNetworkReply *>(sender());
    if (!reply)
        return;
    qDebug() << "Error:" << QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(code)
             << reply->errorString();
    logLine(QStringLiteral("Error:") + reply->errorString());
}

// Turns the service's "data" text into JSON: base64 to bytes, each byte XORed with kDataMask, then
// parsed. A null document reports failure; for it isObject and isArray are both false, which is
// what the callers test.
QJsonDocument CheckUpgrade::decodeData(const QByteArray &data)
{
    QByteArray bytes;
    bytes.reserve(data.size() * 3 / 4);
    quint32 bits = 0;
    int bitCount = 0;
    for (const char c : data) {
        const int value = base64Value(c);
        if (value < 0)
            continue;
        // Characters add 6 bits each and a byte leaves as soon as 8 are there. For "TWFu", 'T'
        // (19) and 'W' (22) make 1238 with 12 bits; 1238 >> 4 is 77, 'M', and the 4 bits left hold
        // 6. 'F' and 'u' then complete 'a' and 'n'. Bits left over at the end are dropped.
        bits = (bits << 6) | quint32(value);
        bitCount += 6;
        if (bitCount >= 8) {
            bitCount -= 8;
            bytes.append(char((bits >> bitCount) & 0xFF));
            bits &= (1u << bitCount) - 1;
        }
    }
    // No byte came out, as for "{}", which has no base64 character: the text is parsed as it
    // stands, without the XOR.
    if (bytes.isEmpty()) {
        bytes = data;
    } else {
        for (char &b : bytes)
            b = char(quint8(b) ^ kDataMask);
    }
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &parseError);
    if (parseError.error != QJsonParseError::NoError)
        return QJsonDocument();
    return doc;
}

// A reply without "data" counts as a failure. With "data" that does not decode, the handling goes
// on with an empty object: no new list, no prompt, but loadOver and the release still happen.
void CheckUpgrade::parseCollectionInfo()
{
    if (m_collectionReply.isEmpty() || !m_collectionReply.contains(QStringLiteral("data"))) {
        catalogueFailed();
        return;
    }
    // Set before decoding, so it says that the field arrived, not that its content was usable.
    m_dataReceived = true;
    const QJsonDocument doc = decodeData(m_collectionReply.value(QStringLiteral("data")).toString().toUtf8());
    m_appData = doc.isObject() ? doc.object() : QJsonObject();
    const QJsonValue macList = m_appData.value(QStringLiteral("macList"));
    // Without an array the list from an earlier reply stays.
    if (macList.isArray())
        m_macList = macList.toArray();

    // The main window builds its tiles from this, before any prompt below.
    emit loadOver();

    const QJsonArray appList = m_appData.value(QStringLiteral("appList")).toArray();
    if (!appList.isEmpty()) {
        // From here m_appData is the first program entry instead of the whole payload, so macList
        // has to be read before this. checkSoftwareUpgrade and the hand-over read the entry from
        // the member.
        if (appList.first().isObject())
            m_appData = appList.first().toObject();
        g_latestAppVersion = m_appData.value(QStringLiteral("version")).toString();
        // Only the JSON value true counts; a number 1 or the text "true" does not.
        const bool beta = m_appData.value(QStringLiteral("isDebug")) == QJsonValue(true);
        // Versions are compared for being different, not for order. A beta is offered in
        // development mode only.
        if (g_latestAppVersion != kAppVersion && (!beta || g_devMode)) {
            AppSettings reminder(QStringLiteral("upgrade_app"));
            // The reminder silences one version: with "2.1.0" stored, an offered "2.1.0" is not
            // prompted for, while "2.2.0" is.
            const bool skipped = reminder.contains(kProductName)
                && reminder.value(kProductName).toString() == g_latestAppVersion;
            checkSoftwareUpgrade(!skipped);
        }
    }
    // Counts from here, so after a prompt shown above has been closed.
    armDetectionRelease(kReleaseAfterReplyMs);
}

// Listeners of loadOver are told here too, so they go on with whatever list getMacList still
// holds.
void CheckUpgrade::catalogueFailed()
{
    emit loadOver();
    armDetectionRelease(kReleaseAfterFailureMs);
}

void CheckUpgrade::armDetectionRelease(int ms)
{
    QTimer::singleShot(ms, this, [this] { autoConnectTimerHandler(); });
}

void CheckUpgrade::autoConnectTimerHandler()
{
    // Checked when the timer fires, since the window may be gone by then.
    if (!g_mainWindow)
        return;
    g_mainWindow->EndStartupBlock();
}

// Blocks the caller until the download ends. Returns 0 when the file is written, -1 when the
// request failed or the status is not 200, and -2 when the file could not be opened, written or
// committed.
int CheckUpgrade::downloadFileSync(const QString &url, const QString &filePath)
{
    QNetworkAccessManager manager;
    QNetworkRequest request(QUrl(url, QUrl::TolerantMode));
    request.setSslConfiguration(serviceSslConfiguration());
    request.setTransferTimeout(g_serviceTimings.transferTimeoutMs);
    QNetworkReply *reply = manager.get(request);
    // A reply that is already finished sends no further signal, and the loop would then never
    // quit.
    if (!reply->isFinished()) {
        QEventLoop loop;
        connect(&manager, &QNetworkAccessManager::finished, &loop, &QEventLoop::quit);
        // User input waits, but timers and other replies are still handled, so other code of the
        // program can run during the download.
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    }
    int result = -1;
    // A reply cut off after its status line still says 200: only a complete one is written.
    if (reply->error() == QNetworkReply::NoError
        && reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 200) {
        // Written beside the target and renamed, so the target is either whole or untouched.
        QSaveFile file(filePath);
        if (!file.open(QIODevice::WriteOnly)) {
            result = -2;
        } else {
            const QByteArray body = reply->readAll();
            // After a short write commit is not reached, and QSaveFile discards its temporary file
            // when it goes out of scope.
            result = file.write(body) == body.size() && file.commit() ? 0 : -2;
        }
    }
    delete reply;
    return result;
}

void CheckUpgrade::requestFirmwareInfo()
{
    const int index = g_selectedModelIndex;
    if (index < 0 || index >= g_machineList.size())
        return;
    const QString model = g_machineList.at(index).macName;
    // The record must be complete before sendPostRequest, which takes the number from it. The new
    // number also outdates any query still under way.
    m_firmwareQuery = FirmwareQuery{++m_firmwareQueriesSent, index, model, g_deviceVersion, g_usbPath};
    // Percent-encoded here; the form's own encoding leaves the escapes alone, so the service
    // decodes the texts back unchanged.
    auto encoded = [](const QString &text) { return QString::fromLatin1(text.toUtf8().toPercentEncoding()); };
    QUrlQuery form;
    form.addQueryItem(QStringLiteral("macName"), encoded(model));
    form.addQueryItem(QStringLiteral("firmwareVersion"), encoded(g_deviceVersion));
    form.addQueryItem(QStringLiteral("type"), QStringLiteral("1"));
    if (g_devMode)
        form.addQueryItem(QStringLiteral("isDebug"), QStringLiteral("1"));
    const QString serial = GetDeviceSerial();
    // The serial goes along only when it contains the model name in the same case: for a model
    // "K2", "K2-0017" is sent and "k2-0017" is not.
    if (serial.contains(model, Qt::CaseSensitive))
        form.addQueryItem(QStringLiteral("serial"), serial);
    sendPostRequest(QStringLiteral("api/v3/machine/pcFirmwareInfo"), form, RequestKind::FirmwareInfo);
}

// Stores the offer in the selected model's entry and sets the main status on each way out, so the
// screen does not stay in its earlier state. The service may send one object or an array, of which
// the first element counts.
void CheckUpgrade::parseFirmwareInfo(const QJsonObject &reply)
{
    auto show = [](int status) {
        if (g_mainWindow)
            g_mainWindow->SetMainStatus(status);
    };
    if (reply.isEmpty() || !reply.contains(QStringLiteral("data"))) {
        show(MainStatus::DeviceReady);
        return;
    }
    const QJsonDocument doc = decodeData(reply.value(QStringLiteral("data")).toString().toUtf8());
    QJsonObject firmware;
    if (doc.isArray())
        firmware = doc.array().isEmpty() ? QJsonObject() : doc.array().first().toObject();
    else if (doc.isObject())
        firmware = doc.object();
    const int index = g_selectedModelIndex;
    if (firmware.isEmpty() || index < 0 || index >= g_machineList.size()) {
        show(MainStatus::DeviceReady);
        return;
    }
    // A reference into the global list: the entry itself is changed, so other code sees the new
    // address and version.
    MachineInfo &model = g_machineList[index];
    model.firmwareUrl = firmware.value(QStringLiteral("firmwareUrl")).toString();
    model.firmwareVersion = firmware.value(QStringLiteral("version")).toString();
    model.firmwareInfo = firmware;

    AppSettings reminder(QStringLiteral("upgrade_fireware"));
    const QString key = selectedModelSettingsKey();
    // Only the exact version the user skipped is kept quiet; another one shows FirmwareFound
    // again.
    const bool skipped = reminder.contains(key) && reminder.value(key).toString() == model.firmwareVersion;
    show(skipped ? MainStatus::DeviceReady : MainStatus::FirmwareFound);
}

// With show false nothing happens, which is how a skipped version ends.
void CheckUpgrade::checkSoftwareUpgrade(bool show)
{
    if (m_appData.isEmpty() || !show)
        return;
    // The hand-over ends the program, which would cut a long flow short (a firmware update, a
    // package download): the prompt waits until the flow has ended, and so does an answer
    // given while one began.
    auto holdBack = [this] {
        g_mainWindow->HoldUntilFlowEnds(QStringLiteral("program update prompt"), this,
                                        [this] { checkSoftwareUpgrade(true); });
    };
    if (longFlowRunning()) {
        holdBack();
        return;
    }
    const bool isDebug = m_appData.value(QStringLiteral("isDebug")) == QJsonValue(true);
    const QString text = getUpdateLog(m_appData);
    if (!showUpgradeDialog(text, isDebug))
        return;
    // The dialog runs its own event loop, so a flow may have begun since the first test. The
    // answer is then not kept; the user is asked again after the flow.
    if (longFlowRunning()) {
        holdBack();
        return;
    }
    // The entry's "url" is handed to the updater task under the name "pcUrl"; without one the key
    // is left out.
    QJsonObject update;
    update.insert(QStringLiteral("macName"), kProductName);
    if (m_appData.contains(QStringLiteral("url")))
        update.insert(QStringLiteral("pcUrl"), m_appData.value(QStringLiteral("url")));
    Upgrade_Software_Func(update);
}

// Takes the first entry in the current language, even if its text is empty; the general question
// is used only when no entry matches.
QString CheckUpgrade::getUpdateLog(const QJsonObject &entry) const
{
    const QString code = languageCode(g_languageId);
    const QJsonValue log = entry.value(QStringLiteral("updateLog"));
    if (log.isArray()) {
        for (const QJsonValue &item : log.toArray()) {
            const QJsonObject obj = item.toObject();
            if (obj.value(QStringLiteral("lang")).toString() == code)
                return obj.value(QStringLiteral("log")).toString();
        }
    }
    return tr("检测到有新版本软件，是否更新？");
}

bool CheckUpgrade::showUpgradeDialog(const QString &text, bool isDebug)
{
    // Events handled during exec can lead here again. A second prompt is not opened, and the
    // caller sees the same false as for a refusal.
    if (m_upgradeDialog)
        return false;
    auto *dialog = new UpgradeDialog;
    m_upgradeDialog = dialog;
    dialog->SetUpgradeInfo(1, text, isDebug);
    if (g_mainWindow) {
        const QPoint centre = g_mainWindow->geometry().center();
        // Places the dialog's middle on the window's: for a centre of 960,540 and a dialog of 400
        // by 300 the corner is 760,390.
        dialog->move(centre - QPoint(dialog->width() / 2, dialog->height() / 2));
    }
    dialog->exec();
    // Read before the dialog is deleted.
    const bool accepted = dialog->m_accepted;
    // The reminder goes at the hand-over, once the program can be replaced at all.
    delete dialog;
    m_upgradeDialog = nullptr;
    return accepted;
}

// Hands over in a fixed order: check the program folder, clear the reminder, replace the updater
// copy in the private folder, make it executable, launch it on a pool thread.
void CheckUpgrade::Upgrade_Software_Func(QJsonObject m_dataObj)
{
    QString why;
    // An updater that cannot replace the program would only fail after the launcher closed:
    // no hand-over, and the reminder stays as it was.
    if (!UpdaterLaunchTask::programFolderWritable(QCoreApplication::applicationFilePath(), &why)) {
        qDebug() << "[updater not started]" << why;
        QMessageBox::information(nullptr, tr("提示"), tr("无法运行更新程序"));
        return;
    }
    AppSettings reminder(QStringLiteral("upgrade_app"));
    if (reminder.contains(kProductName))
        reminder.remove(kProductName);

    const QString folder = platform::privateFolder(&why);
    if (folder.isEmpty())
        qDebug() << "[private folder refused]" << why;
    // An empty path marks a refused folder; the steps below are skipped and the closing message is
    // shown.
    m_updaterPath = folder.isEmpty() ? QString() : folder + QStringLiteral("/UpgradeSoftware.exe");

    if (!m_updaterPath.isEmpty() && QFileInfo::exists(m_updaterPath)) {
        // Owner read and write only: the copy must never become writable by others.
        QFile::setPermissions(m_updaterPath, QFile::ReadOwner | QFile::WriteOwner);
        qDebug() << (QFile::remove(m_updaterPath) ? "true" : "false");
    }
    // QFile::copy does not overwrite, so the old file has to be removed before this.
    if (!m_updaterPath.isEmpty())
        QFile::copy(QStringLiteral(":/exe/UpgradeSoftware.exe"), m_updaterPath);

    // The fresh copy, or an old one that could not be removed.
    if (!m_updaterPath.isEmpty() && QFileInfo::exists(m_updaterPath)) {
        // A copy of a resource is read-only and not executable.
        QFile::setPermissions(m_updaterPath, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        // Only one launch is tracked, so an earlier one has to end before its future is replaced;
        // the calling thread blocks meanwhile.
        m_launchTask.waitForFinished();
        UpdaterLaunchTask task(m_dataObj, m_updaterPath, this);
        // The lambda holds its own copy of the task, which outlives this function; mutable lets
        // run() change that copy.
        m_launchTask = QtConcurrent::run(QThreadPool::globalInstance(), [task]() mutable { task.run(); });
        return;
    }
    QMessageBox::information(nullptr, tr("提示"), tr("无法运行更新程序"));
}
