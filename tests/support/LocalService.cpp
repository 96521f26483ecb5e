/*
 * Runs a Python web service as a child process and exchanges everything with it through files in
 * one temporary folder. Answers go out as JSON files that may be written before or during a run;
 * the port comes back in a file that start() polls, and requests come back as a log with one JSON
 * object per line. The setters for certificate, scheme and packages only store flags, which
 * start() turns into arguments. URLs carry a usable port only between a successful start() and
 * stop().
 */
#include "LocalService.h"

#include "BuildConfig.h"
#include "TestPaths.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSaveFile>
#include <QTemporaryDir>
#include <QThread>

LocalService::LocalService()
{
    // Must come first: the calls below write their files into this folder.
    m_dir = new QTemporaryDir(QDir::tempPath() + QStringLiteral("/kelvo-ws-XXXXXX"));
    QDir(m_dir->path()).mkpath(QStringLiteral("files"));
    setCatalogue(QJsonDocument(QJsonObject{{QStringLiteral("macList"), QJsonArray()},
                                           {QStringLiteral("appList"), QJsonArray()}}));
    setFirmware(QJsonDocument(QJsonObject()));
    clearRoutes();
}

LocalService::~LocalService()
{
    // The process works on files in the folder, so it has to end before the folder is removed.
    stop();
    delete m_dir;
}

void LocalService::setUntrustedCertificate(bool untrusted) { m_untrusted = untrusted; }
void LocalService::setPlainHttp(bool plain) { m_plain = plain; }
void LocalService::setStandinPackages(bool on) { m_standin = on; }

QString LocalService::standinExecutable()
{
    return QStringLiteral(KELVO_STANDIN_EXE);
}

QString LocalService::script()
{
    return QStringLiteral(KELVO_WEBSERVICE_SCRIPT);
}

QString LocalService::caFile()
{
    return QStringLiteral(KELVO_TEST_FIXTURES "/webservice/ca.pem");
}

QString LocalService::folder() const { return m_dir->path(); }
QString LocalService::filesDir() const { return m_dir->filePath(QStringLiteral("files")); }

bool LocalService::start(int timeoutMs)
{
    if (isRunning())
        return false;
    const QString portFile = m_dir->filePath(QStringLiteral("port"));
    // A port file left by an earlier run would be read at once as the port of the new process.
    QFile::remove(portFile);
    const QString fixtures = QStringLiteral(KELVO_TEST_FIXTURES "/webservice/");
    // Picks both the .pem and the .key; caFile() stays the same, so a client that trusts only that
    // CA refuses the "untrusted" pair.
    const QString certName = m_untrusted ? QStringLiteral("untrusted") : QStringLiteral("server");
    QStringList args{script(),
                     QStringLiteral("--port-file"), portFile,
                     QStringLiteral("--root"), filesDir(),
                     QStringLiteral("--catalogue"), m_dir->filePath(QStringLiteral("catalogue.json")),
                     QStringLiteral("--firmware"), m_dir->filePath(QStringLiteral("firmware.json")),
                     QStringLiteral("--routes"), m_dir->filePath(QStringLiteral("routes.json")),
                     QStringLiteral("--log"), m_dir->filePath(QStringLiteral("requests.jsonl")),
                     QStringLiteral("--mask"), QString::number(KELVO_DATA_MASK),
                     QStringLiteral("--cert"), fixtures + certName + QStringLiteral(".pem"),
                     QStringLiteral("--key"), fixtures + certName + QStringLiteral(".key")};
    if (m_plain)
        args << QStringLiteral("--http");
    if (m_standin)
        args << QStringLiteral("--standin") << standinExecutable();

    // A process that ended by itself leaves its object behind, because only stop() clears the
    // pointer.
    delete m_process;
    m_process = new QProcess;
    m_process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process->setStandardOutputFile(QProcess::nullDevice());
    m_process->start(QStringLiteral("python3"), args);
    if (!m_process->waitForStarted(timeoutMs))
        return false;

    // The clock starts after waitForStarted(), which has a timeoutMs of its own, so the whole call
    // can take nearly twice that long.
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeoutMs) {
        QFile file(portFile);
        if (file.open(QIODevice::ReadOnly)) {
            // A file that exists but is still empty converts to 0, and the loop tries again.
            m_port = file.readAll().trimmed().toInt();
            if (m_port > 0)
                return true;
        }
        if (m_process->state() == QProcess::NotRunning)
            return false;
        QThread::msleep(10);
    }
    // The process is left running here, so another start() returns false until stop() has been
    // called.
    return false;
}

void LocalService::stop()
{
    if (!m_process)
        return;
    if (m_process->state() != QProcess::NotRunning) {
        m_process->terminate();
        // Gives the service 3 seconds to end after the polite request, then forces it.
        if (!m_process->waitForFinished(3000)) {
            m_process->kill();
            m_process->waitForFinished(1000);
        }
    }
    delete m_process;
    m_process = nullptr;
    m_port = 0;
}

bool LocalService::isRunning() const
{
    return m_process && m_process->state() != QProcess::NotRunning;
}

QString LocalService::baseUrl() const
{
    return QStringLiteral("%1://127.0.0.1:%2/").arg(m_plain ? QStringLiteral("http") : QStringLiteral("https"))
        .arg(m_port);
}

QString LocalService::url(const QString &path) const
{
    return baseUrl() + path;
}

// Call it after start(), since the port is part of the URL and is 0 before. Processes started
// later from this one inherit both variables.
void LocalService::exportEnvironment() const
{
    qputenv("KELVO_SERVICE_URL", baseUrl().toUtf8());
    qputenv("KELVO_CA_FILE", caFile().toUtf8());
}

void LocalService::writeJson(const QString &path, const QByteArray &json) const
{
    // Replaced whole, so a request never reads half a file.
    QSaveFile file(path);
    if (file.open(QIODevice::WriteOnly)) {
        file.write(json);
        // Renames the finished temporary file over the old one; without the commit, the new
        // content is discarded and the old file stays.
        file.commit();
    }
}

void LocalService::setCatalogue(const QJsonDocument &data)
{
    writeJson(m_dir->filePath(QStringLiteral("catalogue.json")), data.toJson(QJsonDocument::Compact));
}

void LocalService::setFirmware(const QJsonDocument &data)
{
    writeJson(m_dir->filePath(QStringLiteral("firmware.json")), data.toJson(QJsonDocument::Compact));
}

void LocalService::setRoute(const QString &path, const QJsonObject &answer)
{
    // "api/x" and "/api/x" both become the key "/api/x", so a second answer for either spelling
    // replaces the first.
    m_routes.insert(path.startsWith(QLatin1Char('/')) ? path : QLatin1Char('/') + path, answer);
    writeJson(m_dir->filePath(QStringLiteral("routes.json")), QJsonDocument(m_routes).toJson(QJsonDocument::Compact));
}

void LocalService::clearRoutes()
{
    m_routes = QJsonObject();
    writeJson(m_dir->filePath(QStringLiteral("routes.json")), QByteArrayLiteral("{}"));
}

QString LocalService::addFile(const QString &relativePath, const QByteArray &content)
{
    const QString path = filesDir() + QLatin1Char('/') + relativePath;
    // For "pkg/App.zip" this creates files/pkg, which must exist before the file can be opened for
    // writing.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (file.open(QIODevice::WriteOnly))
        file.write(content);
    return path;
}

QList<QJsonObject> LocalService::requests() const
{
    QList<QJsonObject> entries;
    QFile file(m_dir->filePath(QStringLiteral("requests.jsonl")));
    // No log file yet means no requests so far: the list is empty.
    if (!file.open(QIODevice::ReadOnly))
        return entries;
    for (const QByteArray &line : file.readAll().split('\n')) {
        // The newline after the last entry yields an empty piece, skipped here. A line that is not
        // valid JSON still adds an empty object.
        if (!line.trimmed().isEmpty())
            entries << QJsonDocument::fromJson(line).object();
    }
    return entries;
}

void LocalService::clearLog()
{
    QFile::remove(m_dir->filePath(QStringLiteral("requests.jsonl")));
}

// With mask 0x5A, the document {} is the bytes 7B 7D, which become 21 27 and then "ISc=". XOR
// undoes itself, so decoding takes Base64 off first and applies the same mask again.
QByteArray LocalService::encodeData(const QJsonDocument &data, quint8 mask)
{
    QByteArray raw = data.toJson(QJsonDocument::Compact);
    for (char &b : raw)
        b = char(quint8(b) ^ mask);
    return raw.toBase64();
}
