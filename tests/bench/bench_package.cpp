// MD5 check (MainWindow::FileMd5) and unpacking (PackageZip::extractAll) of a 100 MB package of a
// program and many small files, beside md5sum and unzip of the same file in the same run.
// Goals: at most 1.5 times their combined time; resident memory grows by less than 32 MB.

#include "MainWindow.h"
#include "PackageZip.h"
#include "UiScale.h"
#include "ZipBuilder.h"
#include "ProcessMemory.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <cstdio>

namespace {

// Half random, half text: about what program folders compress to.
QByteArray filler(QRandomGenerator &rng, int bytes)
{
    QByteArray data(bytes, Qt::Uninitialized);
    // Rounded down to a multiple of 4 because fillRange writes whole 32-bit words: for 8195 bytes,
    // half is 4097, so 4096 bytes are random and the text fills the other 4099.
    const int randomPart = bytes / 2 / 4 * 4;
    rng.fillRange(reinterpret_cast<quint32 *>(data.data()), randomPart / 4);
    static const QByteArray text("resource string; label=Value; gain=-3.5dB; crossover=80Hz;\n");
    for (int i = randomPart; i < bytes; ++i)
        data[i] = text.at(i % text.size());
    return data;
}

// False means the file could not be opened or an entry or the zip's end could not be written.
// *files is set only once the file is open, so the caller must start it at 0.
bool makePackage(const QString &path, int *files)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    ZipBuilder zip(&file);
    // The fixed seed gives the same contents and sizes on every run, so results of different runs
    // can be compared.
    QRandomGenerator rng(20240601);
    bool ok = zip.addFile("Bench.exe", filler(rng, 24 << 20), true);
    *files = 1;
    // The size of the zip so far ends the loop, not the unpacked size, so the number of small
    // files depends on how well they compress.
    for (int i = 0; ok && file.size() < (100LL << 20); ++i, ++*files) {
        // A hundred items share a folder: item 250 becomes Bench/res2/item250.dat.
        const QByteArray name = QStringLiteral("Bench/res%1/item%2.dat").arg(i / 100).arg(i).toUtf8();
        ok = zip.addFile(name, filler(rng, 8192 + int(rng.bounded(40000))));
    }
    return ok && zip.finish();
}

// Reads the whole file once and drops the data, so that the first timed reader finds it in the
// system's file cache just as the later ones do.
void warm(const QString &path)
{
    QFile file(path);
    if (file.open(QIODevice::ReadOnly)) {
        while (!file.read(1 << 20).isEmpty()) {
        }
    }
}

// Wall time in seconds, the start of the process included, or -1 when the tool cannot be started,
// crashes or exits with an error. There is no time limit.
double runTool(const QString &program, const QStringList &args)
{
    QProcess tool;
    QElapsedTimer timer;
    timer.start();
    tool.start(program, args);
    if (!tool.waitForFinished(-1) || tool.exitStatus() != QProcess::NormalExit || tool.exitCode() != 0)
        return -1;
    return timer.nsecsElapsed() / 1e9;
}

} // namespace

int main(int argc, char **argv)
{
    // A window of its own, without a service or devices.
    QTemporaryDir tmp(QDir::tempPath() + QStringLiteral("/kelvo-bench-XXXXXX"));
    const QByteArray home = QFile::encodeName(tmp.filePath(QStringLiteral("home")));
    QDir().mkpath(tmp.filePath(QStringLiteral("home/run")));
    // The environment has to be complete before QApplication reads the platform name and before
    // the window is built.
    qputenv("HOME", home);
    qputenv("XDG_CONFIG_HOME", home + "/.config");
    qputenv("XDG_RUNTIME_DIR", home + "/run");
    qputenv("KELVO_SERVICE_URL", "https://127.0.0.1:9/");
    qputenv("KELVO_HID_SIM_DIR", QFile::encodeName(tmp.filePath(QStringLiteral("nosim"))));
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    g_uiScale = 1.0f;
    MainWindow window;

    const QString zip = tmp.filePath(QStringLiteral("Bench.zip"));
    int files = 0;
    if (!makePackage(zip, &files)) {
        std::fprintf(stderr, "cannot write the package\n");
        return 1;
    }
    const double mb = QFileInfo(zip).size() / double(1 << 20);
    warm(zip);

    const int rounds = 3;
    // Far above any real time, so the first round's qMin replaces them.
    double md5sumBest = 1e9, unzipBest = 1e9, md5Best = 1e9, extractBest = 1e9;
    // Stays -1 if the peak can never be reset, and the goals then count as not met.
    qint64 growthKb = -1;
    bool ok = true;
    QString expected;
    for (int round = 0; round < rounds; ++round) {
        const QString unzipDir = tmp.filePath(QStringLiteral("unzip"));
        const double m = runTool(QStringLiteral("md5sum"), {zip});
        const double u = runTool(QStringLiteral("unzip"), {QStringLiteral("-q"), QStringLiteral("-o"), zip,
                                                           QStringLiteral("-d"), unzipDir});
        QDir(unzipDir).removeRecursively();
        ok = ok && m > 0 && u > 0;
        md5sumBest = qMin(md5sumBest, m);
        unzipBest = qMin(unzipBest, u);

        const QString target = tmp.filePath(QStringLiteral("ours"));
        // Growth is the peak since this reset less the resident size just before the work: 60000
        // kB before and a peak of 75000 kB give 15000 kB. The largest of the rounds is kept. The
        // tools run as processes of their own and do not count.
        const bool peakReset = resetPeak();
        const qint64 before = statusKb("VmRSS:");
        QElapsedTimer timer;
        timer.start();
        const QString md5 = window.FileMd5(zip);
        const double md5Seconds = timer.nsecsElapsed() / 1e9;
        timer.restart();
        QString error;
        const bool extracted = PackageZip::extractAll(zip, target, &error, QStringLiteral("Bench.exe"));
        const double extractSeconds = timer.nsecsElapsed() / 1e9;
        if (peakReset)
            growthKb = qMax(growthKb, statusKb("VmHWM:") - before);
        if (!extracted)
            std::fprintf(stderr, "unpacking failed: %s\n", qPrintable(error));
        ok = ok && extracted && QFileInfo(target + QStringLiteral("/Bench.exe")).size() == (24 << 20);
        // The first round has nothing to compare with; each later one must give the digest of the
        // round before.
        ok = ok && (expected.isEmpty() || md5 == expected);
        expected = md5;
        QDir(target).removeRecursively();
        // The two minima are taken separately and may come from different rounds, as with the
        // tools.
        md5Best = qMin(md5Best, md5Seconds);
        extractBest = qMin(extractBest, extractSeconds);
    }

    const double tools = md5sumBest + unzipBest;
    const double ours = md5Best + extractBest;
    const double ratio = ours / tools;
    std::printf("bench_package: %.1f MB package, %d files (program 24 MB), best of %d, MB = 2^20 bytes\n",
                mb, files, rounds);
    std::printf("%-10s %10s %10s %10s\n", "", "MD5 s", "unpack s", "total s");
    std::printf("%-10s %10.3f %10.3f %10.3f\n", "launcher", md5Best, extractBest, ours);
    std::printf("%-10s %10.3f %10.3f %10.3f\n", "tools", md5sumBest, unzipBest, tools);
    std::printf("ratio %.2f, resident memory growth %.1f MB\n", ratio, growthKb / 1024.0);
    // With tools at 0.8 s, ours may take up to 1.2 s. One failed round clears ok for good, so the
    // goals are then not met whatever the times say.
    const bool goals = ok && ratio <= 1.5 && growthKb >= 0 && growthKb < 32 * 1024;
    std::printf("goals (<= 1.5 x md5sum + unzip, memory growth < 32 MB): %s%s\n", goals ? "met" : "NOT met",
                ok ? "" : " (a run FAILED)");
    return 0;
}
