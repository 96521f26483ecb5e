/*
 * Downloads cover pictures asynchronously and stores the ones that decode. fetch records the
 * target path in m_pending and starts the request; finished clears that entry, checks the reply
 * and ends in exactly one of coverReady or coverFailed. The text in why carries the first failure
 * through the checks, and each later step runs only while it is empty.
 */
#include "CoverFetcher.h"

#include "ServiceEndpoint.h"
#include "ServiceTimings.h"

#include <QBuffer>
#include <QDebug>
#include <QFile>
#include <QImageReader>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSaveFile>
#include <QUrl>

namespace {

// Decodes the image itself instead of trusting a file name or content type; empty data gives a
// null image and so false.
bool decodes(QIODevice *device)
{
    QImageReader reader(device);
    return !reader.read().isNull();
}

} // namespace

CoverFetcher::CoverFetcher(QObject *parent)
    : QObject(parent)
{
}

bool CoverFetcher::isFetching(const QString &path) const
{
    return m_pending.contains(path);
}

bool CoverFetcher::isPicture(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) && decodes(&file);
}

void CoverFetcher::fetch(const QString &url, const QString &path)
{
    // The key is the target path, so a second URL for the same path is also ignored while the
    // first is on its way.
    if (m_pending.contains(path))
        return;
    m_pending.insert(path);
    QNetworkRequest request(QUrl(url, QUrl::TolerantMode));
    request.setSslConfiguration(serviceSslConfiguration());
    request.setTransferTimeout(g_serviceTimings.transferTimeoutMs);
    QNetworkReply *reply = m_manager.get(request);
    connect(reply, &QNetworkReply::finished, this, [this, reply, path] { finished(reply, path); });
}

void CoverFetcher::finished(QNetworkReply *reply, const QString &path)
{
    reply->deleteLater();
    // Removed before the signals go out, so a slot connected to coverFailed can call fetch for the
    // same path again.
    m_pending.remove(path);

    QString why;
    QByteArray body;
    if (reply->error() != QNetworkReply::NoError)
        why = reply->errorString();
    else if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 200)
        why = QStringLiteral("HTTP %1").arg(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt());
    else
        body = reply->readAll();

    if (why.isEmpty()) {
        QBuffer buffer(&body);
        buffer.open(QIODevice::ReadOnly);
        if (!decodes(&buffer))
            why = QStringLiteral("not a picture");
    }
    if (why.isEmpty()) {
        QSaveFile file(path);
        // If the write falls short, commit() is not reached and QSaveFile discards its temporary
        // file, leaving the old one in place.
        if (!file.open(QIODevice::WriteOnly) || file.write(body) != body.size() || !file.commit())
            why = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
    }
    if (!why.isEmpty()) {
        qDebug() << "[cover]" << reply->url().toString() << why;
        emit coverFailed(path);
        return;
    }
    emit coverReady(path);
}
