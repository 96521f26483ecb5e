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
//
// The body goes to the file's name with kPartialSuffix; complete, that file is renamed to its
// name in one step (the same file: only its name changes). A download still running when the
// object goes (the program ends) removes its file; one cut off harder leaves the suffixed name,
// which removeUnfinished clears at the next start.
class DownLoadFileHttps : public QObject
{
    Q_OBJECT

public:
    static constexpr int kMaxRedirects = 10;
    static constexpr qint64 kReadBufferBytes = 2 * 1024 * 1024;
    static constexpr char kPartialSuffix[] = ".kelvo-part";

    // parent: the main window; nothing is sent before downloadFile.
    DownLoadFileHttps(const QString &url, const QString &saveDir, QObject *parent);
    ~DownLoadFileHttps() override;

    // True when the request went out; false for an address that is not an http(s) URL (no
    // signal) or a target that cannot be opened (sigDownFailed already emitted). An old file of
    // the same name is removed.
    bool downloadFile();

    // Removes the files of unfinished downloads (names ending in kPartialSuffix) in folder;
    // returns how many went. For the start of the program, before any download can run.
    static int removeUnfinished(const QString &folder);

    // The address downloadFile requests: the trimmed text when it is an absolute http or https
    // URL with a host, else an invalid URL. Local paths and file URLs are never copied.
    static QUrl requestUrl(const QString &urlText);
    // Name of the file downloadFile saves: the URL path's last segment, fully decoded, or the
    // default name when that is empty.
    static QString savedFileName(const QString &urlText);
    // Every request of this download, redirects included, went over HTTPS (whose certificate
    // is verified).
    bool isSecure() const { return m_secure; }

signals:
    // bytesRead / totalBytes, only while the total is known: always within 0..1.
    void sigProgress(qreal progress);
    // The file is complete, closed and under its name.
    void sigDownloadFinished();
    // The target cannot be opened, written or renamed, the reply failed, or a redirect was
    // refused; the partial file is gone. Emitted at most once, never together with sigDownloadFinished.
    void sigDownFailed();

private slots:
    void httpFinished();
    void httpReadyRead();
    void networkReplyProgress(qint64 bytesRead, qint64 totalBytes);

private:
    std::unique_ptr<QFile> openFileForWrite(const QString &fileName);
    void startRequest(const QUrl &requestedUrl);
    void fail(const QString &path, const QString &reason);
    void complete(const QString &partialPath);
    bool writeToFile(const QByteArray &data);

    QString m_urlText;
    QString m_saveDir;
    QString m_target; // the complete file's path
    QString m_defaultFileName = QStringLiteral("Tunedesk.exe");
    QUrl m_url;
    QNetworkAccessManager m_qnam;
    QPointer<QNetworkReply> m_reply;
    std::unique_ptr<QFile> m_file;
    MainWindow *m_mainWindow = nullptr;
    int m_redirects = 0;
    bool m_secure = true;
};
