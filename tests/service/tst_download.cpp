/*
 * Runs DownLoadFileHttps against a TLS service and a plain HTTP one and checks its signals, the
 * files left in the folder and the requests that were logged. download() starts a transfer and
 * returns a Run, whose spies count the signals and whose owner object keeps the downloader alive;
 * dropping the owner ends the transfer. The tests hold the downloader to one rule about files: the
 * body grows under a partial name, gets its final name only when complete, and the partial file
 * goes on every failure. The same program can also act as a child process that only downloads,
 * which cutOffByTheProgramsEnd uses to end a program in mid-transfer.
 */
#include "DownLoadFileHttps.h"

#include "LocalService.h"
#include "ServiceTimings.h"
#include "TestPaths.h"

#include <QApplication>
#include <QSignalSpy>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

namespace {

// Taken from the class, so the tests follow the suffix the downloader really uses.
const QString kPartial = QLatin1String(DownLoadFileHttps::kPartialSuffix);

// Identifies a file apart from its name: a rename keeps the inode, a copy gets a new one. Gives 0
// if the path cannot be examined.
ino_t inodeOf(const QString &path)
{
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_ino : 0;
}

// Run by a copy of this test in a process of its own: downloads url into folder until its input
// closes (then it ends as a program does, through its event loop) or it is killed.
int downloadUntilInputCloses(const QString &url, const QString &folder)
{
    // The parent of the downloader and a local object, so an ordinary return after the event loop
    // destroys both. This is how the partial file goes when the program quits, and what a killed
    // process never reaches.
    QObject owner;
    auto *downloader = new DownLoadFileHttps(url, folder, &owner);
    // Descriptor 0 is standard input. A pipe whose writing end was closed counts as readable, so
    // the notifier fires without any data having been sent.
    QSocketNotifier input(0, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, qApp, &QCoreApplication::quit);
    // The exit code tells the parent how it ended: 0 input closed, 1 not started, 2 failed, 3
    // finished. The parent insists on 0, which proves that the transfer was still under way.
    QObject::connect(downloader, &DownLoadFileHttps::sigDownFailed, qApp, [] { QCoreApplication::exit(2); });
    QObject::connect(downloader, &DownLoadFileHttps::sigDownloadFinished, qApp, [] { QCoreApplication::exit(3); });
    if (!downloader->downloadFile())
        return 1;
    return QCoreApplication::exec();
}

} // namespace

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
    void finalNameOnlyWhenComplete();
    void endedMidDownloadLeavesNothing_data();
    void endedMidDownloadLeavesNothing();
    void renameRefusedFails();
    void unfinishedRemoved();
    void cutOffByTheProgramsEnd_data();
    void cutOffByTheProgramsEnd();

private:
    // Everything that belongs to one transfer. Members are destroyed in reverse order, so the
    // spies go before the downloader they watch. Pointers are used because a QObject or a spy
    // cannot be copied or moved, while a Run is returned by value.
    struct Run
    {
        std::unique_ptr<QObject> owner;
        // Owned by owner through the QObject parent, so it must not be used after owner.reset();
        // the spies can still be read then.
        DownLoadFileHttps *downloader = nullptr;
        std::unique_ptr<QSignalSpy> finished;
        std::unique_ptr<QSignalSpy> failed;
        std::unique_ptr<QSignalSpy> progress;
        // What downloadFile() returned. False means that nothing is under way and no later signal
        // is to be waited for.
        bool sent = false;
        bool ended() const { return finished->count() + failed->count() > 0; }
    };
    // Starts a download; with wait, returns once it ended (one signal or the other).
    Run download(const QString &url, const QString &folder, bool wait = true);
    // Counts requests at the TLS service only. The path must match in full, query included.
    int requestsFor(const QString &path) const;
    // Only builds the path below this test's folder; nothing is created.
    QString folder(const QString &name) const { return m_tmp->filePath(name); }
    static QByteArray fileContent(const QString &path);

    LocalService m_service;
    LocalService m_plain;
    // Made anew for each test row, so a folder listing shows exactly what that one download left.
    std::unique_ptr<QTemporaryDir> m_tmp;
};

void TestDownload::initTestCase()
{
    m_service.addFile(QStringLiteral("pkg/App.zip"), QByteArrayLiteral("zip bytes"));
    // A blank and a character outside ASCII, to check how a name in the URL becomes a name on
    // disk.
    m_service.addFile(QStringLiteral("pkg/My App\u4e2d.zip"), QByteArrayLiteral("decoded name"));
    m_service.addFile(QStringLiteral("final.bin"), QByteArrayLiteral("final body"));
    // 3145728 bytes: enough to be slowed down, cut off after 100000 bytes or stopped by a 1 MB
    // file limit while still in transfer.
    m_service.addFile(QStringLiteral("big.bin"), QByteArray(3 * 1024 * 1024, 'k'));
    // A path with no last segment, from which no file name can be taken.
    m_service.setRoute(QStringLiteral("/pkg/"), QJsonObject{{"body", "folder answer"}});
    // Relative targets, resolved against the URL that redirected.
    m_service.setRoute(QStringLiteral("/hop/a/relative"),
                       QJsonObject{{"status", 302}, {"location", "../../files/final.bin"}, {"body", "hop body"}});
    // Makes two hops: "relative" beside /hop/a/sibling is /hop/a/relative, whose own
    // "../../files/final.bin" leads to /files/final.bin. Resolving the second against the first
    // URL's host alone would miss it.
    m_service.setRoute(QStringLiteral("/hop/a/sibling"),
                       QJsonObject{{"status", 301}, {"location", "relative"}});
    // The 400 ms give redirectReopenFails time to change the folder before the redirect arrives.
    m_service.setRoute(QStringLiteral("/hop/slow"),
                       QJsonObject{{"status", 302}, {"location", "../files/final.bin"}, {"delayMs", 400}});
    // Here the redirect comes at once and its target is slow, so a test can stop the download
    // between the two.
    m_service.setRoute(QStringLiteral("/hop/to-slow"),
                       QJsonObject{{"status", 302}, {"location", "../files/final.bin?delayMs=3000"}});
    m_service.setRoute(QStringLiteral("/hop/local"),
                       QJsonObject{{"status", 302}, {"location", "file:///etc/hostname"}});
    QVERIFY(m_service.start());
    // Absolute targets need the port.
    m_service.setRoute(QStringLiteral("/hop/absolute"),
                       QJsonObject{{"status", 307}, {"location", m_service.url("files/final.bin")}});
    // Serves the same final.bin over plain HTTP, for downloads that start without TLS or are sent
    // there by a redirect.
    m_plain.setPlainHttp(true);
    m_plain.addFile(QStringLiteral("final.bin"), QByteArrayLiteral("final body"));
    QVERIFY(m_plain.start());
    // From http up to https, which is followed; /hop/plain below goes the other way and must be
    // refused.
    m_plain.setRoute(QStringLiteral("/up"), QJsonObject{{"status", 302}, {"location", m_service.url("files/final.bin")}});
    m_service.setRoute(QStringLiteral("/hop/plain"),
                       QJsonObject{{"status", 302}, {"location", m_plain.url("files/final.bin")}});
    m_service.exportEnvironment();
}

void TestDownload::init()
{
    // Assigning the new folder destroys the previous one with its contents. Routes need no reset
    // here, because the tests do not change them after initTestCase.
    m_tmp = std::make_unique<QTemporaryDir>();
    QVERIFY(m_tmp->isValid());
    m_service.clearLog();
}

// The result is complete when the caller waits and the download was sent; without waiting, the
// caller gets a transfer that moves on only while the event loop runs.
TestDownload::Run TestDownload::download(const QString &url, const QString &folder, bool wait)
{
    Run run;
    run.owner = std::make_unique<QObject>();
    run.downloader = new DownLoadFileHttps(url, folder, run.owner.get());
    // The spies are connected before downloadFile(), since a folder that cannot be made is
    // reported by a signal during that very call.
    run.finished = std::make_unique<QSignalSpy>(run.downloader, &DownLoadFileHttps::sigDownloadFinished);
    run.failed = std::make_unique<QSignalSpy>(run.downloader, &DownLoadFileHttps::sigDownFailed);
    run.progress = std::make_unique<QSignalSpy>(run.downloader, &DownLoadFileHttps::sigProgress);
    run.sent = run.downloader->downloadFile();
    if (wait && run.sent) {
        QElapsedTimer timer;
        timer.start();
        // Gives up after 15 seconds without failing; the caller's checks of the counts then show
        // that neither signal came.
        while (!run.ended() && timer.elapsed() < 15000)
            QTest::qWait(5);
        // A second signal would come right after the first.
        QTest::qWait(50);
    }
    return run;
}

int TestDownload::requestsFor(const QString &path) const
{
    int n = 0;
    // The comparison adds 1 or 0. The log is cleared for each test row, so the number covers the
    // current download only.
    for (const QJsonObject &r : m_service.requests())
        n += r.value("path").toString() == path;
    return n;
}

// A missing or unreadable file gives the same empty array as an empty one; tests that need the
// difference look at the folder listing.
QByteArray TestDownload::fileContent(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The local name is the last path segment, decoded. A URL that ends in "/" has none, so a fixed
// default name is used.
void TestDownload::savedName_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("content");
    QTest::newRow("last segment") << "files/pkg/App.zip" << "App.zip" << QByteArray("zip bytes");
    // "%20" and "%E4%B8%AD" must become a blank and one character in the file name, not stay as
    // escapes.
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
    // The listing has to be this single name, which also rules out a second file under an
    // undecoded name.
    QCOMPARE(QDir(m_tmp->path()).entryList(QDir::Files), QStringList{name});
    QCOMPARE(fileContent(m_tmp->filePath(name)), content);
}

// The service does not have gone.zip, so the request ends as a 404. The point is that an older
// package is not left where a caller could take it for the new one.
void TestDownload::oldFileRemovedBeforeSending()
{
    const QString old = m_tmp->filePath(QStringLiteral("gone.zip"));
    QFile file(old);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("an earlier package that is much longer than nothing");
    file.close();

    // Started without waiting: the check that follows runs before the event loop has had a chance
    // to handle a reply.
    Run run = download(m_service.url(QStringLiteral("files/gone.zip")), m_tmp->path(), false);
    QVERIFY(run.sent);
    // Before any reply: the old file is gone.
    QVERIFY(!QFileInfo::exists(old));
    QTRY_VERIFY(run.ended());
    QCOMPARE(run.failed->count(), 1);
    QVERIFY(!QFileInfo::exists(old));
}

void TestDownload::missingFolderCreated()
{
    // None of the three levels exists yet, so creating only the last folder would not be enough.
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
    // Covers an error status as well as a good status whose body breaks off; both must end in one
    // failure signal and no finish.
    QFETCH(QString, path);
    const Run run = download(m_service.url(path), m_tmp->path());
    QVERIFY(run.sent);
    QCOMPARE(run.failed->count(), 1);
    QCOMPARE(run.finished->count(), 0);
    // Hidden files are listed too, so a leftover partial file cannot go unnoticed whatever its
    // name.
    QCOMPARE(QDir(m_tmp->path()).entryList(QDir::Files | QDir::Hidden), QStringList());
}

// The saved name comes from the URL first asked for, not from the redirect target: hop/absolute is
// stored as "absolute" although final.bin was fetched. The last column is the final request that
// must have been made.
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
    // For the two refused targets the last request is the redirecting one itself, which shows that
    // it was answered and then not followed.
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
    // In the loop row this finds hop 10 asked for exactly once: requests 0 to 10 were sent, ten
    // redirects were followed and the eleventh was not.
    QCOMPARE(requestsFor(fetched), 1);
    if (succeeds) {
        // Only the final body, none of the redirecting replies'.
        QCOMPARE(fileContent(m_tmp->filePath(name)), QByteArray("final body"));
    } else {
        QCOMPARE(QDir(m_tmp->path()).entryList(QDir::Files), QStringList());
    }
}

// The file is opened again after a redirect, before the next request. If that fails, the download
// must end there with a single failure.
void TestDownload::redirectReopenFails()
{
    const QString target = folder(QStringLiteral("pkg"));
    Run run = download(m_service.url(QStringLiteral("hop/slow")), target, false);
    QVERIFY(run.sent);
    // While the redirect is on its way the folder turns into a plain file: the reopen fails.
    QVERIFY(QFile::remove(target + QStringLiteral("/slow") + kPartial));
    // rmdir takes only an empty folder, so the partial file had to be removed first. That removal
    // succeeding also shows that the file is created before any answer arrives.
    QVERIFY(QDir().rmdir(target));
    // With a regular file in the folder's place, neither the folder nor a file below it can be
    // made again.
    QFile blocker(target);
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();

    QTRY_VERIFY_WITH_TIMEOUT(run.ended(), 10000);
    QTest::qWait(100);
    QCOMPARE(run.failed->count(), 1);
    QCOMPARE(run.finished->count(), 0);
    // The redirect target was never requested: with nowhere to write, the download stops before
    // sending.
    QCOMPARE(requestsFor(QStringLiteral("/files/final.bin")), 0);
}

// One plain hop is enough to lose the mark: the row that starts on http and is sent up to https
// still counts as not secure.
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
    // isSecure() is read only once the download has finished, when every hop is known; the Run
    // keeps the downloader alive for it.
    QCOMPARE(run.finished->count(), 1);
    QCOMPARE(run.downloader->isSecure(), secure);
}

// Writes start to fail in the middle of the body while more data keeps arriving, and this must
// still give one failure signal, not one per block.
void TestDownload::failedWriteFailsOnce()
{
    // The file may not grow beyond 1 MB: the 3 MB body cannot be written whole.
    signal(SIGXFSZ, SIG_IGN);
    // Writing past the limit raises a signal that would end the process by default. With it
    // ignored, the write returns an error that the downloader can handle.
    rlimit old{};
    QCOMPARE(getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit small = old;
    // Only the soft limit is lowered. The hard one stays, so the process may raise the soft limit
    // again without special rights.
    small.rlim_cur = 1024 * 1024;
    QCOMPARE(setrlimit(RLIMIT_FSIZE, &small), 0);
    const Run run = download(m_service.url(QStringLiteral("files/big.bin?rateKBps=20000")), m_tmp->path());
    // Leaves time for further failure signals from data still on its way, beyond the short wait in
    // download().
    QTest::qWait(300);
    // Raised again before the first check, since a failing check leaves the function and later
    // tests write files larger than 1 MB.
    setrlimit(RLIMIT_FSIZE, &old);
    QVERIFY(run.sent);
    QCOMPARE(run.failed->count(), 1);
    QCOMPARE(run.finished->count(), 0);
    QCOMPARE(QDir(m_tmp->path()).entryList(QDir::Files | QDir::Hidden), QStringList());
}

// A receiver of the finished signal may use the file at once. It is therefore read inside the
// signal, where bytes still waiting in a write buffer would be missing.
void TestDownload::fileClosedBeforeFinished()
{
    const QString target = m_tmp->filePath(QStringLiteral("big.bin"));
    QByteArray seen;
    auto owner = std::make_unique<QObject>();
    auto *downloader = new DownLoadFileHttps(m_service.url(QStringLiteral("files/big.bin")), m_tmp->path(),
                                             owner.get());
    QSignalSpy finished(downloader, &DownLoadFileHttps::sigDownloadFinished);
    // Reads under the final name, so this also requires the rename to be done before the signal is
    // sent.
    connect(downloader, &DownLoadFileHttps::sigDownloadFinished, this, [&] { seen = fileContent(target); });
    QVERIFY(downloader->downloadFile());
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 15000);
    QCOMPARE(seen.size(), 3 * 1024 * 1024);
    // All bytes are the same letter; counting them catches gaps filled with zeros, which the size
    // alone would miss.
    QCOMPARE(seen.count('k'), seen.size());
}

// The file exists on that service, so only the certificate can make the download fail.
void TestDownload::untrustedCertificateFails()
{
    LocalService impostor;
    impostor.setUntrustedCertificate(true);
    impostor.addFile(QStringLiteral("App.zip"), QByteArrayLiteral("not ours"));
    QVERIFY(impostor.start());
    const Run run = download(impostor.url(QStringLiteral("files/App.zip")), m_tmp->path());
    QVERIFY(run.sent);
    QCOMPARE(run.failed->count(), 1);
    QCOMPARE(run.finished->count(), 0);
    QCOMPARE(QDir(m_tmp->path()).entryList(QDir::Files), QStringList());
    // The handshake ends before any HTTP is sent, so not even the path is revealed to the peer.
    QCOMPARE(impostor.requests().size(), 0);
}

void TestDownload::unwritableFolder()
{
    // Root ignores permission bits; a folder below a regular file cannot exist for anyone.
    const QString blocker = m_tmp->filePath(QStringLiteral("plain-file"));
    QFile file(blocker);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();

    const Run run = download(m_service.url(QStringLiteral("files/final.bin")), blocker + QStringLiteral("/sub"));
    // Not sent and yet reported: a folder that cannot be used gives false and one failure signal.
    // A URL that is not accepted gives false and no signal at all, see invalidUrl.
    QVERIFY(!run.sent);
    QCOMPARE(run.failed->count(), 1);
    QCOMPARE(run.finished->count(), 0);
    QTest::qWait(100);
    // Checked after a wait with the event loop running, so a request that was only queued would
    // show up.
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
    // The scheme is right here, but the three slashes leave the host empty.
    QTest::newRow("no host") << "https:///final.bin";
}

void TestDownload::invalidUrl()
{
    QFETCH(QString, url);
    // Named but not created. Its absence at the end shows that the URL is judged before anything
    // is done on disk.
    const QString target = folder(QStringLiteral("never"));
    const Run run = download(url, target);
    QVERIFY(!run.sent);
    QTest::qWait(50);
    QCOMPARE(run.failed->count(), 0);
    QCOMPARE(run.finished->count(), 0);
    QVERIFY(!QFileInfo::exists(target));
}

// Progress is a fraction from 0 to 1, which needs a total; the second row checks that a total of
// -1 does not leak out as a negative or oversized value.
void TestDownload::progressStaysInRange_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("lengthKnown");
    // Slowed to 20000 KB/s, the 3 MB take some 150 ms, so that more than one report is due on the
    // way.
    QTest::newRow("length known") << "files/big.bin?rateKBps=20000" << true;
    // No Content-Length: the reply reports -1 as its total until the end.
    QTest::newRow("length unknown") << "files/big.bin?noLength=1" << false;
}

void TestDownload::progressStaysInRange()
{
    QFETCH(QString, path);
    QFETCH(bool, lengthKnown);
    const Run run = download(m_service.url(path), m_tmp->path());
    QCOMPARE(run.finished->count(), 1);
    QCOMPARE(QFileInfo(m_tmp->filePath(QStringLiteral("big.bin"))).size(), 3 * 1024 * 1024);
    qreal last = 0;
    // Each value must be in range and not below the one before it, so a bar that shows it cannot
    // move backwards.
    for (const QList<QVariant> &args : *run.progress) {
        const qreal p = args.at(0).toReal();
        QVERIFY2(p >= 0 && p <= 1, qPrintable(QString::number(p)));
        QVERIFY(p >= last);
        last = p;
    }
    // Without a length no fraction can be given on the way, so at most one report is allowed
    // there.
    if (lengthKnown)
        QVERIFY(run.progress->count() > 1);
    else
        QVERIFY(run.progress->count() <= 1);
    // If anything was reported, the last value must be exactly 1, so a bar does not stop just
    // short of full.
    if (run.progress->count() > 0)
        QCOMPARE(last, 1.0);
}

void TestDownload::silentPeerFails_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("complete");
    QTest::newRow("silent before its headers") << "files/final.bin?delayMs=8000" << false;
    // Sends 100000 bytes and then pauses for eight seconds. The limit must also apply after the
    // transfer has begun.
    QTest::newRow("silent in the middle") << "files/big.bin?stallAfter=100000&stallMs=8000" << false;
    // About 3 s in all, never a second without a byte.
    QTest::newRow("slow but steady") << "files/big.bin?rateKBps=1000" << true;
}

// No byte for the transfer limit ends a download as failed, long before the peer would go on.
void TestDownload::silentPeerFails()
{
    QFETCH(QString, path);
    QFETCH(bool, complete);
    // Set before the download starts and put back before the first check, so a failing row does
    // not shorten the limit for later tests.
    g_serviceTimings.transferTimeoutMs = 1000;
    QElapsedTimer clock;
    clock.start();
    const Run run = download(m_service.url(path), m_tmp->path());
    g_serviceTimings = ServiceTimings();
    QVERIFY(run.sent);
    QCOMPARE(run.finished->count(), complete ? 1 : 0);
    QCOMPARE(run.failed->count(), complete ? 0 : 1);
    if (complete)
        QCOMPARE(fileContent(m_tmp->filePath("big.bin")).size(), 3 * 1024 * 1024);
    else
        QCOMPARE(QDir(m_tmp->path()).entryList(QDir::Files | QDir::Hidden), QStringList());
    // Five seconds is under the eight the peer stays silent. The steady row is exempt, as its
    // length comes from its rate and not from the limit.
    QVERIFY2(complete || clock.elapsed() < 5000, qPrintable(QString("failed after %1 ms").arg(clock.elapsed())));
}

void TestDownload::finalNameOnlyWhenComplete()
{
    const QString target = m_tmp->filePath(QStringLiteral("big.bin"));
    // At 1000 KB/s the body takes about three seconds, which leaves time to look at the folder in
    // between.
    Run run = download(m_service.url(QStringLiteral("files/big.bin?rateKBps=1000")), m_tmp->path(), false);
    QVERIFY(run.sent);
    // Waiting for either event lets a failed download show itself at once, not after the full ten
    // seconds.
    QTRY_VERIFY_WITH_TIMEOUT(run.progress->count() > 0 || run.ended(), 10000);
    // While the body arrives, only the partial name is there.
    QVERIFY(!run.ended());
    QCOMPARE(QDir(m_tmp->path()).entryList(QDir::Files | QDir::Hidden), QStringList{"big.bin" + kPartial});
    // Must be taken now: once the file has its final name, nothing is left under the partial one.
    const ino_t partial = inodeOf(target + kPartial);
    QTRY_VERIFY_WITH_TIMEOUT(run.ended(), 15000);
    QCOMPARE(run.finished->count(), 1);
    QCOMPARE(QDir(m_tmp->path()).entryList(QDir::Files | QDir::Hidden), QStringList{"big.bin"});
    QCOMPARE(QFileInfo(target).size(), 3 * 1024 * 1024);
    // Renamed, not copied: the same file under its name.
    QCOMPARE(inodeOf(target), partial);
}

void TestDownload::endedMidDownloadLeavesNothing_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("answered"); // a request the service has answered by then
    QTest::addColumn<bool>("bytes");       // some of the body is in the file by then
    // At 50 KB/s the 3072 KB would need about a minute, so the download cannot end by itself
    // during the test.
    QTest::newRow("while the body arrives") << "files/big.bin?rateKBps=50" << "/files/big.bin?rateKBps=50" << true;
    // The log is not consulted in this row. The answer is still three seconds away and the partial
    // file is there but empty.
    QTest::newRow("before the first answer") << "files/final.bin?delayMs=3000" << "" << false;
    QTest::newRow("after a redirect") << "hop/to-slow" << "/hop/to-slow" << false;
}

// Brings the download to the state the row describes, destroys its owner and expects the partial
// file to go with it.
void TestDownload::endedMidDownloadLeavesNothing()
{
    QFETCH(QString, path);
    QFETCH(QString, answered);
    QFETCH(bool, bytes);
    // QUrl drops the query, so "files/big.bin?rateKBps=50" gives "big.bin", the name the
    // downloader is expected to use.
    const QString name = QUrl(path).fileName();
    Run run = download(m_service.url(path), m_tmp->path(), false);
    QVERIFY(run.sent);
    const QDir dir(m_tmp->path());
    if (!answered.isEmpty())
        QTRY_COMPARE_WITH_TIMEOUT(requestsFor(answered), 1, 10000);
    if (bytes)
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(dir.filePath(name + kPartial)).size() > 0, 10000);
    QTest::qWait(200);
    // A precondition for the rest: were the download already over, an empty folder afterwards
    // would prove nothing.
    QVERIFY(!run.ended());
    QCOMPARE(dir.entryList(QDir::Files | QDir::Hidden), QStringList{name + kPartial});
    // The owner goes, as the main window does when the program ends.
    run.owner.reset();
    // Checked without running the event loop in between, so the removal has to happen during
    // destruction; at the end of a program no later moment may come.
    QCOMPARE(dir.entryList(QDir::Files | QDir::Hidden), QStringList());
    // Runs the loop for a while, so a late reply or queued call that created the file again would
    // be caught.
    QTest::qWait(600);
    QCOMPARE(dir.entryList(QDir::Files | QDir::Hidden), QStringList());
}

void TestDownload::renameRefusedFails()
{
    // A folder took the name: the complete file cannot be renamed to it.
    const QString taken = m_tmp->filePath(QStringLiteral("final.bin"));
    // The folder has something in it, so it can be neither overwritten nor removed by a plain
    // rename or rmdir.
    QVERIFY(QDir().mkpath(taken + QStringLiteral("/inside")));
    const Run run = download(m_service.url(QStringLiteral("files/final.bin")), m_tmp->path());
    QVERIFY(run.sent);
    QCOMPARE(run.finished->count(), 0);
    QCOMPARE(run.failed->count(), 1);
    // The complete body is thrown away too. The folder that holds the name is not listed, because
    // only files are asked for.
    QCOMPARE(QDir(m_tmp->path()).entryList(QDir::Files | QDir::Hidden), QStringList());
    // What stood in the way must be untouched, content included.
    QVERIFY(QFileInfo(taken + QStringLiteral("/inside")).isDir());
}

// Only a name that ends in the exact suffix may go. Text after the suffix or different letter case
// keeps a file, while blanks, characters outside ASCII and a leading dot do not.
void TestDownload::unfinishedRemoved()
{
    const QDir dir(m_tmp->path());
    const QStringList stay{QStringLiteral("App.zip"), QStringLiteral("App.zip.kelvo-part.txt"),
                           QStringLiteral("App.zip.KELVO-PART"), QStringLiteral("Kelvo DSP-8.exe")};
    const QStringList go{"App.zip" + kPartial, "Kelvo DSP-8 \u4e2d.zip" + kPartial, ".hidden" + kPartial};
    for (const QString &name : stay + go) {
        QFile file(dir.filePath(name));
        QVERIFY(file.open(QIODevice::WriteOnly));
        QVERIFY(file.write("bytes") == 5);
    }
    // Only files go: a folder of that form may be part of an application.
    QVERIFY(dir.mkpath("folder" + kPartial + "/inside"));
    // The return value counts removed files, three here; the folder with the same ending is not
    // among them.
    QCOMPARE(DownLoadFileHttps::removeUnfinished(dir.path()), go.size());
    QStringList left = stay;
    left << "folder" + kPartial;
    // The expected names are sorted because the listing is requested in name order.
    left.sort();
    QCOMPARE(dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name), left);
    // A folder that does not exist is no error but simply has nothing to remove, as on a first
    // start.
    QCOMPARE(DownLoadFileHttps::removeUnfinished(dir.filePath("missing")), 0);
}

void TestDownload::cutOffByTheProgramsEnd_data()
{
    QTest::addColumn<bool>("killed");
    // An ordinary end removes the file at once.
    QTest::newRow("the program quits") << false;
    // A killed one cannot: the launcher's next start removes it.
    QTest::newRow("the program is killed") << true;
}

// Works in two stages: a child process is ended in mid-download, then the real launcher is started
// once with the same home folder. Whichever way the child ended, the partial file must be gone
// after that and the other files still there.
void TestDownload::cutOffByTheProgramsEnd()
{
    QFETCH(bool, killed);
    const QString launcher = QStringLiteral(KELVO_BINARY_DIR "/app/Kelvo");
    QVERIFY(QFileInfo(launcher).isExecutable());
    // A home folder inside the temporary one keeps the launcher away from the user's own downloads
    // and settings.
    const QString home = m_tmp->filePath(QStringLiteral("home"));
    // Has to be the folder the launcher tidies at its start; the child downloads to the same
    // place.
    const QString data = home + QStringLiteral("/Downloads/KELVO_DSP_APP");
    const QString partial = data + QStringLiteral("/big.bin") + kPartial;
    QVERIFY(QDir().mkpath(data));
    // What an earlier run left that is not a download's: it stays.
    const QStringList others{QStringLiteral("Earlier.zip"), QStringLiteral("Kelvo DSP-8.exe")};
    for (const QString &name : others) {
        QFile file(data + QLatin1Char('/') + name);
        QVERIFY(file.open(QIODevice::WriteOnly));
    }

    QProcess program;
    // Starts this same test program. With its own path it gets four arguments in all, the count
    // main looks for.
    program.start(QCoreApplication::applicationFilePath(),
                  {"--download-until-input-closes", m_service.url(QStringLiteral("files/big.bin?rateKBps=50")), data});
    QVERIFY(program.waitForStarted(5000));
    // Waits for bytes on disk, not just for the file, so the child is certain to be in
    // mid-transfer. The second condition ends the wait early if the child gave up.
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(partial).size() > 0 || program.state() == QProcess::NotRunning, 15000);
    QVERIFY2(program.state() == QProcess::Running, program.readAllStandardError().constData());
    if (killed) {
        // Ends the process with no destructor run, so the partial file must still be there. The
        // test depends on this, as the launcher would otherwise have nothing to remove.
        program.kill();
        QVERIFY(program.waitForFinished(5000));
        QVERIFY(QFileInfo::exists(partial));
    } else {
        // Ends the child's standard input, which its notifier takes as the sign to quit its event
        // loop.
        program.closeWriteChannel();
        QVERIFY(program.waitForFinished(10000));
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        // Anything but 0 would mean that the download had not started, had failed or had finished,
        // and so was not cut off.
        QCOMPARE(program.exitCode(), 0);
        QVERIFY(!QFileInfo::exists(partial));
    }

    // The launcher's next start, on its own: no service, no device.
    const QString runtime = m_tmp->filePath(QStringLiteral("run"));
    QVERIFY(QDir().mkpath(runtime) && QDir().mkpath(m_tmp->filePath(QStringLiteral("sim"))));
    // The XDG rules ask for a runtime folder that only its owner can enter.
    QVERIFY(QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    // Starts from the current environment, so library paths and the like stay; only what ties the
    // launcher to this user, a display, the service or devices is replaced.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home);
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/.config"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("KELVO_SERVICE_URL"), QStringLiteral("https://127.0.0.1:9/"));
    env.insert(QStringLiteral("KELVO_HID_SIM_DIR"), m_tmp->filePath(QStringLiteral("sim")));
    QProcess next;
    next.setProcessEnvironment(env);
    // Merged, so the start-up line is found whichever output it is written to.
    next.setProcessChannelMode(QProcess::MergedChannels);
    next.start(launcher, QStringList());
    QVERIFY(next.waitForStarted(5000));
    // Up once it reports its start-up times, at the window's first frame; the leftover went
    // before the window was made.
    const QString shown = QStringLiteral("[start-up]");
    QString output;
    QElapsedTimer clock;
    clock.start();
    // Stops when the line has appeared, when the launcher has ended or after 30 seconds; the check
    // after the loop tells the first case from the others and prints the collected output.
    while (!output.contains(shown) && next.state() == QProcess::Running && clock.elapsed() < 30000) {
        // This call moves the process's output along by itself, so no event loop is needed here.
        next.waitForReadyRead(50);
        output += QString::fromLocal8Bit(next.readAll());
    }
    // The launcher would go on running by itself. The line has been seen by now or the wait is
    // over, so an orderly end is not needed.
    next.kill();
    next.waitForFinished(5000);
    QVERIFY2(output.contains(shown), qPrintable(output));
    QVERIFY(!QFileInfo::exists(partial));
    QStringList left = QDir(data).entryList(QDir::Files | QDir::Hidden, QDir::Name);
    // Compares the whole listing, hidden files included: nothing else may be removed and nothing
    // new may appear.
    QCOMPARE(left, others);
}

// Written out in place of QTEST_MAIN, because the child mode must be recognised before QtTest
// reads the arguments and rejects one it does not know.
int main(int argc, char *argv[])
{
    // Comes first in both modes: the child needs the application object for its event loop and as
    // the target of its quit and exit connections.
    QApplication app(argc, argv);
    // The count is checked before argv[1] is read, and both texts are decoded as local 8-bit, the
    // form in which QProcess passes them.
    if (argc == 4 && qstrcmp(argv[1], "--download-until-input-closes") == 0)
        return downloadUntilInputCloses(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]));
    TestDownload test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_download.moc"
