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

DownLoadFileHttps::DownLoadFileHttps(const QString &url, const QString &saveDir, QObject *parent)
    : QObject(parent)
    , m_urlText(url)
    , m_saveDir(saveDir)
    , m_mainWindow(qobject_cast<MainWindow *>(parent))
{
}

DownLoadFileHttps::~DownLoadFileHttps() = default;

bool DownLoadFileHttps::downloadFile()
{
    const QUrl url = QUrl::fromUserInput(m_urlText);
    if (!url.isValid()) {
        qDebug() << QStringLiteral("Download failed: invalid URL \"%1\".").arg(m_urlText);
        return false;
    }
    QString fileName = url.fileName(QUrl::FullyDecoded);
    if (fileName.isEmpty())
        fileName = m_defaultFileName;
    if (m_saveDir.isEmpty())
        m_saveDir = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    if (!QFileInfo::exists(m_saveDir))
        QDir().mkpath(m_saveDir);

    const QString target = m_saveDir + QLatin1Char('/') + fileName;
    if (QFile::exists(target))
        QFile::remove(target);

    m_file = openFileForWrite(target);
    if (!m_file)
        return false;
    startRequest(url);
    return true;
}

std::unique_ptr<QFile> DownLoadFileHttps::openFileForWrite(const QString &fileName)
{
    auto file = std::make_unique<QFile>(fileName);
    if (file->open(QIODevice::WriteOnly))
        return file;
    qDebug() << QStringLiteral("Unable to save the file %1: %2.")
                    .arg(QDir::toNativeSeparators(fileName), file->errorString());
    emit sigDownFailed();
    return nullptr;
}

void DownLoadFileHttps::startRequest(const QUrl &requestedUrl)
{
    m_url = requestedUrl;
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
    if (m_file && m_reply)
        m_file->write(m_reply->readAll());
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

void DownLoadFileHttps::httpFinished()
{
    auto *reply = qobject_cast<QNetworkReply *>(sender());
    if (!reply || reply != m_reply)
        return;

    QString path;
    if (m_file) {
        // Whatever is still buffered belongs to the file too.
        m_file->write(reply->readAll());
        path = m_file->fileName();
        m_file->close();
        m_file.reset();
    }

    if (reply->error() != QNetworkReply::NoError) {
        fail(path, reply->errorString());
        return;
    }

    const QVariant target = reply->attribute(QNetworkRequest::RedirectionTargetAttribute);
    if (!target.isValid()) {
        emit sigDownloadFinished();
        if (m_mainWindow)
            emit m_mainWindow->sigDownloadFinished();
        return;
    }

    if (++m_redirects > kMaxRedirects) {
        fail(path, QStringLiteral("more than %1 redirects").arg(kMaxRedirects));
        return;
    }
    const QUrl next = m_url.resolved(target.toUrl());
    // A server must not turn the download into a copy of a local file.
    if (next.scheme() != QLatin1String("https") && next.scheme() != QLatin1String("http")) {
        fail(path, QStringLiteral("redirect to %1 refused").arg(next.toDisplayString()));
        return;
    }
    // Reopening truncates: the redirecting reply's body is not kept.
    m_file = openFileForWrite(path);
    if (!m_file)
        return;
    startRequest(next);
}
