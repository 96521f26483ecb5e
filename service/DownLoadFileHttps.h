#pragma once

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <memory>

class MainWindow;
class QFile;

// Downloads one URL into a folder, streaming the body to disk as it arrives and following
// redirects itself (at most kMaxRedirects per download). Besides its own signals it emits the
// parent main window's sigProgress and sigDownloadFinished. One object per download, GUI thread.
class DownLoadFileHttps : public QObject
{
    Q_OBJECT

public:
    static constexpr int kMaxRedirects = 10;
    static constexpr qint64 kReadBufferBytes = 2 * 1024 * 1024;

    // parent: the main window; nothing is sent before downloadFile.
    DownLoadFileHttps(const QString &url, const QString &saveDir, QObject *parent);
    ~DownLoadFileHttps() override;

    // True when the request went out; false for an invalid URL (no signal) or a target that
    // cannot be opened (sigDownFailed already emitted). An old file of the same name is removed.
    bool downloadFile();

signals:
    // bytesRead / totalBytes, only while the total is known: always within 0..1.
    void sigProgress(qreal progress);
    // The file is complete and closed.
    void sigDownloadFinished();
    // The target cannot be written, the reply failed, or a redirect was refused; the partial
    // file is gone.
    void sigDownFailed();

private slots:
    void httpFinished();
    void httpReadyRead();
    void networkReplyProgress(qint64 bytesRead, qint64 totalBytes);

private:
    std::unique_ptr<QFile> openFileForWrite(const QString &fileName);
    void startRequest(const QUrl &requestedUrl);
    void fail(const QString &path, const QString &reason);

    QString m_urlText;
    QString m_saveDir;
    QString m_defaultFileName = QStringLiteral("Tunedesk.exe");
    QUrl m_url;
    QNetworkAccessManager m_qnam;
    QPointer<QNetworkReply> m_reply;
    std::unique_ptr<QFile> m_file;
    MainWindow *m_mainWindow = nullptr;
    int m_redirects = 0;
};
