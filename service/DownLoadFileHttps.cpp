#include "DownLoadFileHttps.h"

#include "MainWindow.h"
#include "ServiceEndpoint.h"
#include "ServiceTimings.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkRequest>
#include <QStandardPaths>

#include <cerrno>
#include <cstdio>
#include <cstring>

DownLoadFileHttps::DownLoadFileHttps(const QString &url, const QString &saveDir, QObject *parent)
    : QObject(parent)
    , m_urlText(url)
    , m_saveDir(saveDir)
    , m_mainWindow(qobject_cast<MainWindow *>(parent))
{
}

DownLoadFileHttps::~DownLoadFileHttps()
{
    // Ended before the body was complete (the program ends): nothing half written stays.
    if (!m_file)
        return;
    if (m_reply) {
        disconnect(m_reply, nullptr, this, nullptr);
        m_reply->abort();
    }
    const QString path = m_file->fileName();
    m_file.reset();
    const bool removed = QFile::remove(path);
    qDebug() << QStringLiteral("Download cut off, its file %1 removed: %2").arg(path, removed ? "true" : "false");
}

int DownLoadFileHttps::removeUnfinished(const QString &folder)
{
    const QDir dir(folder);
    int removed = 0;
    for (const QString &name : dir.entryList(QDir::Files | QDir::Hidden)) {
        if (!name.endsWith(QLatin1String(kPartialSuffix)))
            continue;
        const QString path = dir.filePath(name);
        const bool gone = QFile::remove(path);
        removed += gone;
        qDebug() << QStringLiteral("Unfinished download %1 removed: %2").arg(path, gone ? "true" : "false");
    }
    return removed;
}

namespace {

bool isWebScheme(const QUrl &url)
{
    return url.scheme() == QLatin1String("https") || url.scheme() == QLatin1String("http");
}

} // namespace

QUrl DownLoadFileHttps::requestUrl(const QString &urlText)
{
    // Tolerant, as catalogues write addresses: a raw blank in a path is taken as "%20".
    const QUrl url(urlText.trimmed(), QUrl::TolerantMode);
    if (!url.isValid() || !isWebScheme(url) || url.host().isEmpty())
        return QUrl();
    return url;
}

QString DownLoadFileHttps::savedFileName(const QString &urlText)
{
    const QString name = requestUrl(urlText).fileName(QUrl::FullyDecoded);
    return name.isEmpty() ? QStringLiteral("Tunedesk.exe") : name;
}

bool DownLoadFileHttps::downloadFile()
{
    const QUrl url = requestUrl(m_urlText);
    if (!url.isValid()) {
        qDebug() << QStringLiteral("Download failed: not an http(s) address \"%1\".").arg(m_urlText);
        return false;
    }
    QString fileName = url.fileName(QUrl::FullyDecoded);
    if (fileName.isEmpty())
        fileName = m_defaultFileName;
    if (m_saveDir.isEmpty())
        m_saveDir = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    if (!QFileInfo::exists(m_saveDir))
        QDir().mkpath(m_saveDir);

    m_target = m_saveDir + QLatin1Char('/') + fileName;
    if (QFile::exists(m_target))
        QFile::remove(m_target);

    m_file = openFileForWrite(m_target + QLatin1String(kPartialSuffix));
    if (!m_file)
        return false;
    startRequest(url);
    return true;
}

std::unique_ptr<QFile> DownLoadFileHttps::openFileForWrite(const QString &fileName)
{
    auto file = std::make_unique<QFile>(fileName);
    // Unbuffered: each write reaches the disk at once, so its result is the real one.
    if (file->open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return file;
    qDebug() << QStringLiteral("Unable to save the file %1: %2.")
                    .arg(QDir::toNativeSeparators(fileName), file->errorString());
    emit sigDownFailed();
    return nullptr;
}

void DownLoadFileHttps::startRequest(const QUrl &requestedUrl)
{
    m_url = requestedUrl;
    m_secure = m_secure && m_url.scheme() == QLatin1String("https");
    QNetworkRequest request(m_url);
    QSslConfiguration ssl = serviceSslConfiguration();
    ssl.setProtocol(QSsl::AnyProtocol);
    request.setSslConfiguration(ssl);
    // A peer that stops sending ends the download as a network error.
    request.setTransferTimeout(g_serviceTimings.transferTimeoutMs);
    m_reply = m_qnam.get(request);
    // Bounds what the network thread buffers ahead of the file: without it a fast peer fills
    // memory with the body faster than it reaches the disk.
    m_reply->setReadBufferSize(kReadBufferBytes);
    connect(m_reply, &QNetworkReply::finished, this, &DownLoadFileHttps::httpFinished);
    connect(m_reply, &QIODevice::readyRead, this, &DownLoadFileHttps::httpReadyRead);
    connect(m_reply, &QNetworkReply::downloadProgress, this, &DownLoadFileHttps::networkReplyProgress);
}

void DownLoadFileHttps::httpReadyRead()
{
    if (!m_file || !m_reply)
        return;
    if (writeToFile(m_reply->readAll()))
        return;
    // The reply is dropped without its finished signal: the failure is reported once, here.
    QNetworkReply *reply = m_reply;
    disconnect(reply, nullptr, this, nullptr);
    reply->abort();
    const QString path = m_file->fileName();
    const QString reason = m_file->errorString();
    m_file.reset();
    fail(path, QStringLiteral("cannot write the file: %1").arg(reason));
}

bool DownLoadFileHttps::writeToFile(const QByteArray &data)
{
    return data.isEmpty() || m_file->write(data) == data.size();
}

void DownLoadFileHttps::networkReplyProgress(qint64 bytesRead, qint64 totalBytes)
{
    // Without a known total (-1, or 0) the quotient means nothing; the main window's receiver
    // would act on a negative one, so nothing is reported.
    if (totalBytes <= 0 || bytesRead < 0 || bytesRead > totalBytes)
        return;
    const qreal progress = double(bytesRead) / double(totalBytes);
    emit sigProgress(progress);
    if (m_mainWindow)
        emit m_mainWindow->sigProgress(progress);
}

void DownLoadFileHttps::fail(const QString &path, const QString &reason)
{
    QFile::remove(path);
    qDebug() << QStringLiteral("Download failed: %1.").arg(reason);
    emit sigDownFailed();
}

void DownLoadFileHttps::complete(const QString &partialPath)
{
    // One step, replacing whatever took the name meanwhile: the name never shows a partial file.
    if (std::rename(QFile::encodeName(partialPath).constData(), QFile::encodeName(m_target).constData()) != 0) {
        const QString reason = QString::fromLocal8Bit(std::strerror(errno));
        fail(partialPath, QStringLiteral("cannot rename the file to %1: %2").arg(m_target, reason));
        return;
    }
    emit sigDownloadFinished();
    if (m_mainWindow)
        emit m_mainWindow->sigDownloadFinished();
}

void DownLoadFileHttps::httpFinished()
{
    auto *reply = qobject_cast<QNetworkReply *>(sender());
    if (!reply || reply != m_reply)
        return;

    QString path;
    QString writeError;
    if (m_file) {
        // Whatever is still buffered belongs to the file too.
        const bool written = writeToFile(reply->readAll());
        path = m_file->fileName();
        m_file->close();
        if (!written || m_file->error() != QFileDevice::NoError)
            writeError = m_file->errorString();
        m_file.reset();
    }

    if (reply->error() != QNetworkReply::NoError) {
        fail(path, reply->errorString());
        return;
    }
    if (!writeError.isEmpty()) {
        fail(path, QStringLiteral("cannot write the file: %1").arg(writeError));
        return;
    }

    const QVariant target = reply->attribute(QNetworkRequest::RedirectionTargetAttribute);
    if (!target.isValid()) {
        complete(path);
        return;
    }

    if (++m_redirects > kMaxRedirects) {
        fail(path, QStringLiteral("more than %1 redirects").arg(kMaxRedirects));
        return;
    }
    const QUrl next = m_url.resolved(target.toUrl());
    // A server must not turn the download into a copy of a local file, nor a secure
    // download into one that anybody on the way may change.
    const bool downgrade = m_url.scheme() == QLatin1String("https") && next.scheme() != QLatin1String("https");
    if (!isWebScheme(next) || downgrade) {
        fail(path, QStringLiteral("redirect to %1 refused").arg(next.toDisplayString()));
        return;
    }
    // Reopening truncates: the redirecting reply's body is not kept.
    m_file = openFileForWrite(path);
    if (!m_file)
        return;
    startRequest(next);
}
