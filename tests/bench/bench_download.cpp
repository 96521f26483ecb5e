// Throughput and peak memory of DownLoadFileHttps against curl, on the same files of the local
// service in the same run. Goals: resident memory grows by at most 16 MB during a download,
// and the throughput is at least half of curl's.

#include "DownLoadFileHttps.h"

#include "LocalService.h"
#include "ProcessMemory.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <sys/resource.h>

namespace {

// Fills the file with pseudo-random blocks of 1 MiB. The fixed seed gives the same content on each
// run, and the last write is cut to the bytes still due, so the size need not be a multiple of the
// block.
bool makeFile(const QString &path, qint64 bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    // Leaving the block uninitialised is fine because fillRange overwrites it before each write:
    // 2^20 bytes are exactly 262144 words of four bytes.
    QByteArray block(1 << 20, Qt::Uninitialized);
    auto *words = reinterpret_cast<quint32 *>(block.data());
    QRandomGenerator rng(20240521);
    for (qint64 written = 0; written < bytes; written += block.size()) {
        rng.fillRange(words, block.size() / 4);
        if (file.write(block.constData(), qMin<qint64>(block.size(), bytes - written)) < 0)
            return false;
    }
    return true;
}

// Reads the file once so that neither contender pays for the first read from disk.
void warm(const QString &path)
{
    QFile file(path);
    if (file.open(QIODevice::ReadOnly)) {
        while (!file.read(1 << 20).isEmpty()) {
        }
    }
}

// The defaults describe a failure, so an early return needs no further setup. A peakGrowthKb of -1
// means not measured and fails the memory goal.
struct Result
{
    bool ok = false;
    double seconds = 0;
    // For the launcher this is growth over the resident size at the start; runCurl stores curl's
    // whole peak in it.
    qint64 peakGrowthKb = -1;
};

// Runs one download to its end on this thread's event loop. The name must be the one the
// downloader saves under, since the final check looks for folder/name with exactly the given
// number of bytes.
Result runLauncher(const QString &url, const QString &folder, const QString &name, qint64 bytes)
{
    Result r;
    QObject owner;
    auto *downloader = new DownLoadFileHttps(url, folder, &owner);
    bool ended = false;
    QObject::connect(downloader, &DownLoadFileHttps::sigDownloadFinished, [&] { r.ok = true; ended = true; });
    QObject::connect(downloader, &DownLoadFileHttps::sigDownFailed, [&] { ended = true; });
    // The peak is reset before the baseline is read, so VmHWM at the end covers this download
    // alone. Without the reset it could still show an earlier, higher peak, which is why the
    // growth is then left at -1.
    const bool peakReset = resetPeak();
    const qint64 before = statusKb("VmRSS:");
    QElapsedTimer timer;
    timer.start();
    if (!downloader->downloadFile())
        return r;
    // WaitForMoreEvents sleeps until something arrives, so waiting does not use up a core while
    // the transfer is being timed. Either signal ends the loop.
    while (!ended)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    r.seconds = timer.nsecsElapsed() / 1e9;
    if (peakReset)
        r.peakGrowthKb = statusKb("VmHWM:") - before;
    // The finished signal alone is not enough: a missing or short file also counts as a failure.
    r.ok = r.ok && QFileInfo(folder + QLatin1Char('/') + name).size() == bytes;
    return r;
}

// The time covers the whole curl process, including its start and TLS handshake. The --fail option
// turns an HTTP error into a non-zero exit code, which the final check catches.
Result runCurl(const QString &url, const QString &target, qint64 bytes)
{
    Result r;
    QProcess curl;
    QElapsedTimer timer;
    timer.start();
    curl.start(QStringLiteral("curl"), {QStringLiteral("-sS"), QStringLiteral("--fail"), QStringLiteral("--cacert"),
                                        LocalService::caFile(), QStringLiteral("-o"), target, url});
    // -1 switches off the default 30 second limit, which a slow large transfer could exceed. The
    // call also returns false when curl cannot be started.
    if (!curl.waitForFinished(-1))
        return r;
    r.seconds = timer.nsecsElapsed() / 1e9;
    // Largest resident size of any child waited for so far: curl is the only one.
    struct rusage usage = {};
    getrusage(RUSAGE_CHILDREN, &usage);
    // Linux reports ru_maxrss in kilobytes. Being a maximum over finished children, it cannot be
    // lower for the second size than for the first.
    r.peakGrowthKb = usage.ru_maxrss;
    r.ok = curl.exitStatus() == QProcess::NormalExit && curl.exitCode() == 0 && QFileInfo(target).size() == bytes;
    return r;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir tmp(QDir::tempPath() + QStringLiteral("/kelvo-bench-XXXXXX"));
    LocalService service;
    // Shifting back by 20 gives the number in the file name, bench-50.bin and bench-500.bin; the
    // measuring loop builds the same names again.
    const QList<qint64> sizes{50LL << 20, 500LL << 20};
    for (qint64 size : sizes) {
        if (!makeFile(service.filesDir() + QStringLiteral("/bench-%1.bin").arg(size >> 20), size)) {
            std::fprintf(stderr, "cannot write the test files\n");
            return 1;
        }
    }
    if (!service.start()) {
        std::fprintf(stderr, "the local service did not start\n");
        return 1;
    }
    service.exportEnvironment();
    // By the time the launcher fetches a package it has talked TLS to the service already.
    service.addFile(QStringLiteral("warm-up.bin"), QByteArray(1024, 'w'));
    runLauncher(service.url(QStringLiteral("files/warm-up.bin")), tmp.filePath(QStringLiteral("warm")),
                QStringLiteral("warm-up.bin"), 1024);

    std::printf("bench_download: HTTPS from the local service (loopback), MB = 2^20 bytes\n");
    std::printf("%8s %16s %12s %8s %22s %16s\n", "size", "launcher MB/s", "curl MB/s", "ratio",
                "launcher RSS growth", "curl peak RSS");
    bool goals = true;
    for (qint64 size : sizes) {
        const QString name = QStringLiteral("bench-%1.bin").arg(size >> 20);
        const QString url = service.url(QStringLiteral("files/") + name);
        // Curl runs first, so without this it alone would pay for reading the file from disk and
        // the ratio would flatter the launcher.
        warm(service.filesDir() + QLatin1Char('/') + name);

        const QString curlTarget = tmp.filePath(QStringLiteral("curl-") + name);
        const Result curl = runCurl(url, curlTarget, size);
        QFile::remove(curlTarget);

        const QString folder = tmp.filePath(QStringLiteral("launcher"));
        const Result ours = runLauncher(url, folder, name, size);
        QFile::remove(folder + QLatin1Char('/') + name);

        const double mb = double(size) / (1 << 20);
        // A failed run gets rate 0, which also avoids dividing by its zero seconds. For example,
        // 500 MB in 2 s is 250 MB/s; against 400 MB/s for curl the ratio is 0.625, which meets the
        // goal.
        const double oursRate = ours.ok ? mb / ours.seconds : 0;
        const double curlRate = curl.ok ? mb / curl.seconds : 0;
        const double ratio = curlRate > 0 ? oursRate / curlRate : 0;
        std::printf("%5lld MB %16.1f %12.1f %8.2f %19.1f MB %13.1f MB\n", static_cast<long long>(size >> 20),
                    oursRate, curlRate, ratio, ours.peakGrowthKb / 1024.0, curl.peakGrowthKb / 1024.0);
        if (!ours.ok || !curl.ok)
            std::printf("        download failed (launcher %s, curl %s)\n", ours.ok ? "ok" : "FAILED",
                        curl.ok ? "ok" : "FAILED");
        const bool memoryOk = ours.peakGrowthKb >= 0 && ours.peakGrowthKb <= 16 * 1024;
        const bool speedOk = ratio >= 0.5;
        // One miss at either size keeps the verdict at not met. A failed curl run counts as a miss
        // too, because its rate of 0 makes the ratio 0.
        goals = goals && ours.ok && memoryOk && speedOk;
    }
    std::printf("goals (RSS growth <= 16 MB, throughput >= 0.5 x curl): %s\n", goals ? "met" : "NOT met");
    // Missed goals still exit with 0 and show only in the printed line; 1 is kept for a setup that
    // failed.
    return 0;
}
