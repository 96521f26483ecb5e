#pragma once

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>

class QProcess;
class QTemporaryDir;

// The local web service (tools/webservice/kelvo_webservice.py) for one test.
//
//   LocalService service;
//   service.setCatalogue(QJsonDocument(catalogueData));  // decoded data; encoded when served
//   service.addFile("pkg/App.zip", bytes);                // served at service.url("files/pkg/App.zip")
//   QVERIFY(service.start());                             // returns once the port is known
//   service.exportEnvironment();                          // KELVO_SERVICE_URL, KELVO_CA_FILE
//   ... run the code under test ...
//   QList<QJsonObject> requests = service.requests();     // method, path, headers, body, status
//
// Answers (catalogue, firmware, routes) may change while it runs: the service reads its files
// again at every request. The destructor stops it and removes its folder.
class LocalService
{
public:
    LocalService();
    ~LocalService();
    LocalService(const LocalService &) = delete;
    LocalService &operator=(const LocalService &) = delete;

    // Take effect at the next start().
    void setUntrustedCertificate(bool untrusted);   // a certificate that caFile() did not sign
    void setPlainHttp(bool plain);
    // Each catalogue model's package "files/apps/<macName without slashes>.zip" holds the
    // stand-in tuning application (standinExecutable()) as "<that name>.exe", unless a file
    // of that name was added; a "fileMd5" of "${PACKAGE_MD5}" is answered with its MD5.
    void setStandinPackages(bool on);
    static QString standinExecutable();

    bool start(int timeoutMs = 10000);
    void stop();
    bool isRunning() const;

    int port() const { return m_port; }
    QString baseUrl() const;                        // "https://127.0.0.1:<port>/"
    QString url(const QString &path) const;         // baseUrl() + path (no leading "/")
    static QString caFile();                        // the test CA that signed the usual certificate
    static QString script();
    // Points the launcher at this service: KELVO_SERVICE_URL and KELVO_CA_FILE.
    void exportEnvironment() const;

    void setCatalogue(const QJsonDocument &data);
    void setFirmware(const QJsonDocument &data);
    // One answer for a path (query ignored); see the routes format in the script.
    void setRoute(const QString &path, const QJsonObject &answer);
    void clearRoutes();

    QString folder() const;                         // the service's own temporary folder
    QString filesDir() const;                       // served under files/
    QString addFile(const QString &relativePath, const QByteArray &content);

    QList<QJsonObject> requests() const;
    void clearLog();

    // The "data" member as the service encodes it: compact JSON, XOR mask, Base64.
    static QByteArray encodeData(const QJsonDocument &data, quint8 mask);

private:
    void writeJson(const QString &path, const QByteArray &json) const;

    QTemporaryDir *m_dir = nullptr;
    QProcess *m_process = nullptr;
    QJsonObject m_routes;
    int m_port = 0;
    bool m_untrusted = false;
    bool m_plain = false;
    bool m_standin = false;
};
