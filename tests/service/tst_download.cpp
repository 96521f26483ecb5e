/*
 * Downloads files from local HTTPS and HTTP services into a temporary folder and checks the saved
 * file, the signals and the requests that reached the service. Most of the work goes through
 * download(), which creates a downloader, attaches spies, starts it and normally waits for the
 * finished or the failed signal. The tests then require exactly one of the two and, after a
 * failure, no partial file. The services and their routes are set up once, while init() supplies a
 * fresh folder and an empty log for each row.
 */
#include "DownLoadFileHttps.h"

#include "LocalService.h"
#include "ServiceTimings.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <signal.h>
#include <sys/resource.h>

// Streaming downloads against the local service.
class TestDownload : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void savedName_data();
    void savedName();
    void oldFileRemovedBeforeSending();
    void missingFolderCreated();
    void failures_data();
    void failures();
    void redirects_data();
    void redirects();
    void redirectReopenFails();
    void secureOnlyWhenHttpsAllTheWay_data();
    void secureOnlyWhenHttpsAllTheWay();
    void failedWriteFailsOnce();
    void fileClosedBeforeFinished();
    void untrustedCertificateFails();
    void unwritableFolder();
    void invalidUrl_data();
    void invalidUrl();
    void progressStaysInRange_data();
    void progressStaysInRange();
    void silentPeerFails_data();
    void silentPeerFails();

private:
    // Keeps a downloader and its spies together after download() has returned. The spies sit
    // behind pointers because a QSignalSpy cannot be moved. Members are destroyed in reverse
    // order, so the spies go first and owner, the parent of the downloader, goes last; downloader
    // itself is a plain pointer that nobody deletes directly.
    struct Run
    {
        std::unique_ptr<QObject> owner;
        DownLoadFileHttps *downloader = nullptr;
        std::unique_ptr<QSignalSpy> finished;
        std::unique_ptr<QSignalSpy> failed;
        std::unique_ptr<QSignalSpy> progress;
        bool sent = false;
        bool ended() const { return finished->count() + failed->count() > 0; }
    };
    // Starts a download; with wait, returns once it ended (one signal or the other).
    Run download(const QString &url, const QString &folder, bool wait = true);
    int requestsFor(const QString &path) const;
    QString folder(const QString &name) const { return m_tmp->filePath(name); }
    static QByteArray fileContent(const QString &path);

    LocalService m_service;
    LocalService m_plain;
    std::unique_ptr<QTemporaryDir> m_tmp;
};

// Relative targets are resolved against the folder of the redirecting address: from
// /hop/a/relative, "../../files/final.bin" climbs two levels to /files/final.bin, while from
// /hop/slow one "../" is enough. The "hop body" text would show up in the saved file if the body
// of a redirect were written too.
void TestDownload::initTestCase()
{
    m_service.addFile(QStringLiteral("pkg/App.zip"), QByteArrayLiteral("zip bytes"));
    m_service.addFile(QStringLiteral("pkg/My App\u4e2d.zip"), QByteArrayLiteral("decoded name"));
    m_service.addFile(QStringLiteral("final.bin"), QByteArrayLiteral("final body"));
    m_service.addFile(QStringLiteral("big.bin"), QByteArray(3 * 1024 * 1024, 'k'));
    m_service.setRoute(QStringLiteral("/pkg/"), QJsonObject{{"body", "folder answer"}});
    // Relative targets, resolved against the URL that redirected.
    m_service.setRoute(QStringLiteral("/hop/a/relative"),
                       QJsonObject{{"status", 302}, {"location", "../../files/final.bin"}, {"body", "hop body"}});
    m_service.setRoute(QStringLiteral("/hop/a/sibling"),
                       QJsonObject{{"status", 301}, {"location", "relative"}});
    m_service.setRoute(QStringLiteral("/hop/slow"),
                       QJsonObject{{"status", 302}, {"location", "../files/final.bin"}, {"delayMs", 400}});
    m_service.setRoute(QStringLiteral("/hop/local"),
                       QJsonObject{{"status", 302}, {"location", "file:///etc/hostname"}});
    QVERIFY(m_service.start());
    // Absolute targets need the port.
    m_service.setRoute(QStringLiteral("/hop/absolute"),
                       QJsonObject{{"status", 307}, {"location", m_service.url("files/final.bin")}});
    m_plain.setPlainHttp(true);
    m_plain.addFile(QStringLiteral("final.bin"), QByteArrayLiteral("final body"));
    QVERIFY(m_plain.start());
    // The two services point at each other, one route leading from http up to https and the other
    // from https down to http. Both have to be running first, because the targets contain their
    // ports.
    m_plain.setRoute(QStringLiteral("/up"), QJsonObject{{"status", 302}, {"location", m_service.url("files/final.bin")}});
    m_service.setRoute(QStringLiteral("/hop/plain"),
                       QJsonObject{{"status", 302}, {"location", m_plain.url("files/final.bin")}});
    m_service.exportEnvironment();
}

// A new folder for each row lets the tests compare the whole folder listing instead of looking for
// single names. The routes stay as they are, since no test changes them.
void TestDownload::init()
{
    m_tmp = std::make_unique<QTemporaryDir>();
    QVERIFY(m_tmp->isValid());
    m_service.clearLog();
}

// The spies are attached before downloadFile() because a failure can be signalled inside that
// call, as unwritableFolder() expects. There is no wait when nothing was sent. If neither signal
// comes within 15 s, the run is returned with both counts at zero, and the count checks of the
// caller fail.
TestDownload::Run TestDownload::download(const QString &url, const QString &folder, bool wait)
{
    Run run;
    run.owner = std::make_unique<QObject>();
    run.downloader = new DownLoadFileHttps(url, folder, run.owner.get());
    run.finished = std::make_unique<QSignalSpy>(run.downloader, &DownLoadFileHttps::sigDownloadFinished);
    run.failed = std::make_unique<QSignalSpy>(run.downloader, &DownLoadFileHttps::sigDownFailed);
    run.progress = std::make_unique<QSignalSpy>(run.downloader, &DownLoadFileHttps::sigProgress);
    run.sent = run.downloader->downloadFile();
    if (wait && run.sent) {
        QElapsedTimer timer;
        timer.start();
        while (!run.ended() && timer.elapsed() < 15000)
            QTest::qWait(5);
        // A second signal would come right after the first.
        QTest::qWait(50);
    }
    return run;
}

// The path is compared in full, so an entry logged with a query does not match a path without one.
// Requests to m_plain are not counted.
int TestDownload::requestsFor(const QString &path) const
{
    int n = 0;
    for (const QJsonObject &r : m_service.requests())
        n += r.value("path").toString() == path;
    return n;
}

// A file that cannot be opened gives the same empty result as an empty file, so callers compare
// with content that is not empty.
QByteArray TestDownload::fileContent(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The name is the last segment of the address after percent-decoding: %20 becomes a blank and
// %E4%B8%AD the single character U+4E2D. An address ending in a slash has no last segment, and the
// default name is used.
void TestDownload::savedName_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("content");
    QTest::newRow("last segment") << "files/pkg/App.zip" << "App.zip" << QByteArray("zip bytes");
    QTest::newRow("percent-encoded, decoded")
        << "files/pkg/My%20App%E4%B8%AD.zip" << QString::fromUtf8("My App\u4e2d.zip") << QByteArray("decoded name");
    QTest::newRow("raw blank, as catalogues write it")
        << QString::fromUtf8("files/pkg/My App\u4e2d.zip") << QString::fromUtf8("My App\u4e2d.zip") << QByteArray("decoded name");
    QTest::newRow("trailing slash, default name") << "pkg/" << "Tunedesk.exe" << QByteArray("folder answer");
}

void TestDownload::savedName()
{
    QFETCH(QString, path);
    QFETCH(QString, name);
    QFETCH(QByteArray, content);

    // A folder text that already ends in "/" still works: the doubled separator is harmless.
    const Run run = download(m_service.url(path), m_tmp->path() + QLatin1Char('/'));
    QVERIFY(run.sent);
    QCOMPARE(run.failed->count(), 0);
    QCOMPARE(run.finished->count(), 1);
    QCOMPARE(QDir(m_tmp->path()).entryList(QDir::Files), QStringList{name});
    QCOMPARE(fileContent(m_tmp->filePath(name)), content);
}

// The service has no gone.zip, so the request ends in a 404. An earlier package must not survive
// that, or it could be taken for the new one.
void TestDownload::oldFileRemovedBeforeSending()
{
    const QString old = m_tmp->filePath(QStringLiteral("gone.zip"));
    QFile file(old);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("an earlier package that is much longer than nothing");
    file.close();

    Run run = download(m_service.url(QStringLiteral("files/gone.zip")), m_tmp->path(), false);
    QVERIFY(run.sent);
    // Before any reply: the old content is gone (the target is open, empty).
    QCOMPARE(QFileInfo(old).size(), 0);
    QTRY_VERIFY(run.ended());
    QCOMPARE(run.failed->count(), 1);
    QVERIFY(!QFileInfo::exists(old));
}

void TestDownload::missingFolderCreated()
{
    const QString target = folder(QStringLiteral("a/b/c"));
    const Run run = download(m_service.url(QStringLiteral("files/final.bin")), target);
    QCOMPARE(run.finished->count(), 1);
    QCOMPARE(fileContent(target + QStringLiteral("/final.bin")), QByteArray("final body"));
}

void TestDownload::failures_data()
{
    QTest::addColumn<QString>("path");
    QTest::newRow("404") << "files/missing.bin";
    QTest::newRow("500") << "status/500";
    // Length announced, connection closed half-way: the partial file must not stay.
    QTest::newRow("cut short") << "files/big.bin?stallAfter=100000&stallMs=10";
}

void TestDownload::failures()
{
    QFETCH(QString, path);
    const Run run = download(m_service.url(path), m_tmp->path());
    QVERIFY(run.sent);
    QCOMPARE(run.failed->count(), 1);
    QCOMPARE(run.finished->count(), 0);
    // Hidden files are listed too, so a temporary file with a leading dot would also be noticed.
    QCOMPARE(QDir(m_tmp->path()).entryList(QDir::Files | QDir::Hidden), QStringList());
}

// The file is named after the address first asked for, not after the target: "relative" and not
// "final.bin". For a refused redirect, the fetched column holds the last address that may be
// requested, which is the one that answered with the redirect.
void TestDownload::redirects_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("succeeds");
    QTest::addColumn<QString>("fetched");

    QTest::newRow("relative") << "hop/a/relative" << "relative" << true << "/files/final.bin";
    QTest::newRow("relative, two hops") << "hop/a/sibling" << "sibling" << true << "/files/final.bin";
    QTest::newRow("absolute") << "hop/absolute" << "absolute" << true << "/files/final.bin";
    // redirect-loop/N answers with "N+1": ten hops from 0 end at 10, which loops on.
    QTest::newRow("loop is cut off") << "redirect-loop/0" << "0" << false << "/redirect-loop/10";
    QTest::newRow("local file refused") << "hop/local" << "local" << false << "/hop/local";
    QTest::newRow("https to http refused") << "hop/plain" << "plain" << false << "/hop/plain";
}

void TestDownload::redirects()
{
    QFETCH(QString, path);
    QFETCH(QString, name);
    QFETCH(bool, succeeds);
    QFETCH(QString, fetched);

    const Run run = download(m_service.url(path), m_tmp->path());
    QCOMPARE(run.finished->count(), succeeds ? 1 : 0);
    QCOMPARE(run.failed->count(), succeeds ? 0 : 1);
    // For the loop, this shows that the tenth hop was still followed: /redirect-loop/10 is the
    // eleventh request, and its own redirect ends the download.
    QCOMPARE(requestsFor(fetched), 1);
    if (succeeds) {
        // Only the final body, none of the redirecting replies'.
        QCOMPARE(fileContent(m_tmp->filePath(name)), QByteArray("final body"));
    } else {
        QCOMPARE(QDir(m_tmp->path()).entryList(QDir::Files), QStringList());
    }
}

// The target file is opened when the request is sent and again for the redirect's target. The
// answer takes 400 ms, and nothing below runs the event loop until the folder has been replaced,
// so the redirect is handled with the blocker in place.
void TestDownload::redirectReopenFails()
{
    const QString target = folder(QStringLiteral("pkg"));
    Run run = download(m_service.url(QStringLiteral("hop/slow")), target, false);
    QVERIFY(run.sent);
    // While the redirect is on its way the folder turns into a plain file: the reopen fails.
    QVERIFY(QFile::remove(target + QStringLiteral("/slow")));
    QVERIFY(QDir().rmdir(target));
    QFile blocker(target);
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();

    QTRY_VERIFY_WITH_TIMEOUT(run.ended(), 10000);
    QTest::qWait(100);
    QCOMPARE(run.failed->count(), 1);
    QCOMPARE(run.finished->count(), 0);
    // The target must not be requested when there is no file to write it to.
    QCOMPARE(requestsFor(QStringLiteral("/files/final.bin")), 0);
}

// One http step is enough to lose the mark, even when the file itself came over https at the end.
// The "https" row also passes through a redirect, so a redirect alone does not clear it.
void TestDownload::secureOnlyWhenHttpsAllTheWay_data()
{
    QTest::addColumn<bool>("plainStart");
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("secure");
    QTest::newRow("https") << false << "hop/absolute" << true;
    QTest::newRow("http") << true << "files/final.bin" << false;
    QTest::newRow("http up to https") << true << "up" << false;
}

void TestDownload::secureOnlyWhenHttpsAllTheWay()
{
    QFETCH(bool, plainStart);
    QFETCH(QString, path);
    QFETCH(bool, secure);
    const Run run = download((plainStart ? m_plain : m_service).url(path), m_tmp->path());
    QCOMPARE(run.finished->count(), 1);
    QCOMPARE(run.downloader->isSecure(), secure);
}

// By default SIGXFSZ ends the process when a write passes the limit; when it is ignored, the write
// returns an error that the downloader can handle. Just the soft limit is lowered, because an
// ordinary user could not raise the hard one again.
void TestDownload::failedWriteFailsOnce()
{
    // The file may not grow beyond 1 MB: the 3 MB body cannot be written whole.
    signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    QCOMPARE(getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit small = old;
    small.rlim_cur = 1024 * 1024;
    QCOMPARE(setrlimit(RLIMIT_FSIZE, &small), 0);
    // 3072 KB at 20000 KB/s take about 0.15 s, so data is still coming in after the first write
    // has failed. Those later blocks must not cause a second failed signal.
    const Run run = download(m_service.url(QStringLiteral("files/big.bin?rateKBps=20000")), m_tmp->path());
    QTest::qWait(300);
    // The limit holds for the whole process and is lifted before the checks, which can return
    // early.
    setrlimit(RLIMIT_FSIZE, &old);
    QVERIFY(run.sent);
    QCOMPARE(run.failed->count(), 1);
    QCOMPARE(run.finished->count(), 0);
    QCOMPARE(QDir(m_tmp->path()).entryList(QDir::Files | QDir::Hidden), QStringList());
}

// The slot reads the file while the signal is being emitted, as a receiver that opens the package
// at once would. Data still held in a buffer would make the copy shorter than 3 MB. Reading after
// the wait would not show this.
void TestDownload::fileClosedBeforeFinished()
{
    const QString target = m_tmp->filePath(QStringLiteral("big.bin"));
    QByteArray seen;
    auto owner = std::make_unique<QObject>();
    auto *downloader = new DownLoadFileHttps(m_service.url(QStringLiteral("files/big.bin")), m_tmp->path(),
                                             owner.get());
    QSignalSpy finished(downloader, &DownLoadFileHttps::sigDownloadFinished);
    connect(downloader, &DownLoadFileHttps::sigDownloadFinished, this, [&] { seen = fileContent(target); });
    QVERIFY(downloader->downloadFile());
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 15000);
    QCOMPARE(seen.size(), 3 * 1024 * 1024);
    QCOMPARE(seen.count('k'), seen.size());
}

void TestDownload::untrustedCertificateFails()
{
    LocalService impostor;
    impostor.setUntrustedCertificate(true);
    impostor.addFile(QStringLiteral("App.zip"), QByteArrayLiteral("not ours"));
    QVERIFY(impostor.start());
    const Run run = download(impostor.url(QStringLiteral("files/App.zip")), m_tmp->path());
    // Sending counts as successful because the certificate is judged later, during the handshake.
    // The failure therefore comes as a signal and not as a false result.
    QVERIFY(run.sent);
    QCOMPARE(run.failed->count(), 1);
    QCOMPARE(run.finished->count(), 0);
    QCOMPARE(QDir(m_tmp->path()).entryList(QDir::Files), QStringList());
    QCOMPARE(impostor.requests().size(), 0);
}

// When the folder cannot be made, downloadFile() returns false and also emits the failed signal
// once. invalidUrl() differs: there the false result is the sole report.
void TestDownload::unwritableFolder()
{
    // Root ignores permission bits; a folder below a regular file cannot exist for anyone.
    const QString blocker = m_tmp->filePath(QStringLiteral("plain-file"));
    QFile file(blocker);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();

    const Run run = download(m_service.url(QStringLiteral("files/final.bin")), blocker + QStringLiteral("/sub"));
    QVERIFY(!run.sent);
    QCOMPARE(run.failed->count(), 1);
    QCOMPARE(run.finished->count(), 0);
    QTest::qWait(100);
    QCOMPARE(requestsFor(QStringLiteral("/files/final.bin")), 0);
}

void TestDownload::invalidUrl_data()
{
    QTest::addColumn<QString>("url");
    QTest::newRow("empty") << QString();
    QTest::newRow("blanks") << " \t  ";
    // Nothing but a web address is fetched: no local copies, no guessed scheme.
    QTest::newRow("file URL") << "file:///etc/hostname";
    QTest::newRow("absolute path") << "/etc/hostname";
    QTest::newRow("no scheme") << "127.0.0.1/files/final.bin";
    QTest::newRow("other scheme") << "ftp://127.0.0.1/final.bin";
    QTest::newRow("no host") << "https:///final.bin";
}

// The address is checked before anything else happens: no signal is emitted, and the target folder
// is not even created. A caller has to look at the return value to notice this case.
void TestDownload::invalidUrl()
{
    QFETCH(QString, url);
    const QString target = folder(QStringLiteral("never"));
    const Run run = download(url, target);
    QVERIFY(!run.sent);
    QTest::qWait(50);
    QCOMPARE(run.failed->count(), 0);
    QCOMPARE(run.finished->count(), 0);
    QVERIFY(!QFileInfo::exists(target));
}

void TestDownload::progressStaysInRange_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("lengthKnown");
    QTest::newRow("length known") << "files/big.bin?rateKBps=20000" << true;
    // No Content-Length: the reply reports -1 as its total until the end.
    QTest::newRow("length unknown") << "files/big.bin?noLength=1" << false;
}

// With a total of -1, a plain division would report -100000 after 100000 bytes, hence the range
// check. Values may repeat but must not fall. Without a known length at most one report is
// allowed, and the last one, if there is any, has to be 1.
void TestDownload::progressStaysInRange()
{
    QFETCH(QString, path);
    QFETCH(bool, lengthKnown);
    const Run run = download(m_service.url(path), m_tmp->path());
    QCOMPARE(run.finished->count(), 1);
    QCOMPARE(QFileInfo(m_tmp->filePath(QStringLiteral("big.bin"))).size(), 3 * 1024 * 1024);
    qreal last = 0;
    for (const QList<QVariant> &args : *run.progress) {
        const qreal p = args.at(0).toReal();
        QVERIFY2(p >= 0 && p <= 1, qPrintable(QString::number(p)));
        QVERIFY(p >= last);
        last = p;
    }
    if (lengthKnown)
        QVERIFY(run.progress->count() > 1);
    else
        QVERIFY(run.progress->count() <= 1);
    if (run.progress->count() > 0)
        QCOMPARE(last, 1.0);
}

// The limit applies to the time without data, not to the whole transfer. 3072 KB at 1000 KB/s take
// about 3 s, three times the limit set below, and that download still has to complete.
void TestDownload::silentPeerFails_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("complete");
    QTest::newRow("silent before its headers") << "files/final.bin?delayMs=8000" << false;
    QTest::newRow("silent in the middle") << "files/big.bin?stallAfter=100000&stallMs=8000" << false;
    // About 3 s in all, never a second without a byte.
    QTest::newRow("slow but steady") << "files/big.bin?rateKBps=1000" << true;
}

// No byte for the transfer limit ends a download as failed, long before the peer would go on.
void TestDownload::silentPeerFails()
{
    QFETCH(QString, path);
    QFETCH(bool, complete);
    g_serviceTimings.transferTimeoutMs = 1000;
    QElapsedTimer clock;
    clock.start();
    const Run run = download(m_service.url(path), m_tmp->path());
    // download() has waited for the end by now, so the default timings can return before a check
    // leaves the function.
    g_serviceTimings = ServiceTimings();
    QVERIFY(run.sent);
    QCOMPARE(run.finished->count(), complete ? 1 : 0);
    QCOMPARE(run.failed->count(), complete ? 0 : 1);
    if (complete)
        QCOMPARE(fileContent(m_tmp->filePath("big.bin")).size(), 3 * 1024 * 1024);
    else
        QCOMPARE(QDir(m_tmp->path()).entryList(QDir::Files | QDir::Hidden), QStringList());
    // Failures have to come within 5 s, after the 1 s limit but before the peer would go on at 8
    // s. The steady download is exempt, since its length depends on the rate.
    QVERIFY2(complete || clock.elapsed() < 5000, qPrintable(QString("failed after %1 ms").arg(clock.elapsed())));
}

QTEST_MAIN(TestDownload)
#include "tst_download.moc"
