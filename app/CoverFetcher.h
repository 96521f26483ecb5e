#pragma once

#include <QNetworkAccessManager>
#include <QObject>
#include <QSet>
#include <QString>

class QNetworkReply;

// Fetches the tiles' cover pictures into the image folder without blocking its caller: the
// window stays usable while a picture is on its way. A picture is kept only when it decodes,
// and it is written beside its final name and renamed, so a cut-off or refused download never
// stands under that name. A transfer that moves no byte for g_serviceTimings.transferTimeoutMs
// fails. GUI thread only.
class CoverFetcher : public QObject
{
    Q_OBJECT

public:
    explicit CoverFetcher(QObject *parent = nullptr);

    // Fetches url into path; nothing when a fetch of path is already on its way.
    void fetch(const QString &url, const QString &path);
    bool isFetching(const QString &path) const;

    // True when the file decodes as a picture.
    static bool isPicture(const QString &path);

signals:
    // path now holds a picture.
    void coverReady(const QString &path);
    // The fetch of path failed; a file already there is left as it was.
    void coverFailed(const QString &path);

private:
    void finished(QNetworkReply *reply, const QString &path);

    QNetworkAccessManager m_manager;
    QSet<QString> m_pending;
};
