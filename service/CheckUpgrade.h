#pragma once

#include "BuildConfig.h"
#include "ServiceGlobals.h"

#include <QFuture>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>
#include <QObject>
#include <QString>
#include <QUrlQuery>

class UpgradeDialog;

// Base address of the web service; every request path is appended to it as it stands.
extern const QString kServiceBaseUrl;
// XOR mask of the encoded "data" member, shared with the service.
constexpr quint8 kDataMask = quint8(KELVO_DATA_MASK);


// The program's client of the web service. One instance, a child of the main window, which
// connects closeapp and loadOver and then calls requestCollectionInfo. GUI thread only.
class CheckUpgrade : public QObject
{
    Q_OBJECT

public:
    enum class RequestKind : int { Catalogue = 1, FirmwareInfo = 2 };

    explicit CheckUpgrade(QObject *parent = nullptr);
    // Waits for a running updater launch task, which still refers to this object.
    ~CheckUpgrade() override;

    // Sends the catalogue request; its reply ends in one loadOver and one detection release.
    void requestCollectionInfo();
    QJsonArray getMacList() const;

    // Both send asynchronously over TLS 1.2 with the peer verified, one manager per request.
    void sendGetRequest(const QString &path, RequestKind kind);
    // Processes pending events once before sending.
    void sendPostRequest(const QString &path, const QUrlQuery &form, RequestKind kind);

    // Base64 (characters outside the alphabet skipped) XOR kDataMask, then JSON; a text with
    // fewer than two alphabet characters is parsed as it stands. Null document on a parse error.
    static QJsonDocument decodeData(const QByteArray &data);

    // Handles m_collectionReply: model list, newest program version, the update offer.
    void parseCollectionInfo();

    // Blocking GET of url into filePath: 0 written, -1 no complete HTTP 200 answer (the wait
    // ends after g_serviceTimings.transferTimeoutMs without a byte), -2 file cannot be written.
    // The file is replaced whole or not at all. User input is held back while it waits;
    // timers and replies go on.
    static int downloadFileSync(const QString &url, const QString &filePath);

    // Newest firmware of the selected model; the main window ends its device link right after.
    // Only the answer to the last query counts, and only while the device and model it was
    // sent for are still the identified ones and no long flow runs.
    void requestFirmwareInfo();
    void parseFirmwareInfo(const QJsonObject &reply);
    // The device the query was sent for is gone or identified anew: its answer is dropped.
    void forgetFirmwareRequest();

    // Prompts for the program entry m_appData when show is true and the entry is not empty.
    // While the main window runs a long flow the prompt, and a hand-over accepted then, wait
    // until the flow has ended.
    void checkSoftwareUpgrade(bool show);
    // The "updateLog" text for the current language, else the generic question.
    QString getUpdateLog(const QJsonObject &entry) const;
    // Runs the program update prompt modally; false when one is already open or it was declined.
    bool showUpgradeDialog(const QString &text, bool isDebug);

signals:
    void closeapp();
    void loadOver();

public slots:
    void Upgrade_Software_Func(QJsonObject m_dataObj);
    void onRequestError(QNetworkReply::NetworkError code);

public:
    bool m_dataReceived = false;
    UpgradeDialog *m_upgradeDialog = nullptr;
    QJsonObject m_collectionReply;
    QJsonArray m_macList;
    QString m_updaterPath;
    QJsonObject m_appData;

private:
    // A firmware query as sent: its number and the device and model it asks for.
    struct FirmwareQuery
    {
        quint64 id = 0;
        int modelIndex = -1;
        QString model;
        QString deviceVersion;
        QString devicePath;
    };

    void collectionReplyHandler(QNetworkReply *reply, RequestKind kind);
    // query: the number of the firmware query the reply answers (0 for other kinds).
    void postReplyHandler(QNetworkReply *reply, RequestKind kind, quint64 query);
    bool firmwareAnswerWanted(quint64 query) const;
    // The main window runs a firmware update or a package flow.
    static bool longFlowRunning();
    void catalogueFailed();
    void armDetectionRelease(int ms);
    void autoConnectTimerHandler();

    QFuture<void> m_launchTask;
    FirmwareQuery m_firmwareQuery;
    quint64 m_firmwareQueriesSent = 0;
};
