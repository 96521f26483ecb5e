// Firmware transfer speed against the simulated device: a DSP-and-MCU file of 263,148 bytes
// (the DSP region of 0x40004 bytes, then the MCU tag and 996 bytes), sent (a) unpaced and
// (b) with the device taking one report per 1 ms frame. Prints frames per second, and for (b)
// the transfer time over its floor of 2 ms per answered frame (request frame + answer frame).

#include "DataCommunication.h"
#include "DeviceState.h"
#include "DeviceTimings.h"
#include "FirmwareState.h"
#include "HID_UsbTool.h"
#include "SimDevice.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTemporaryDir>

#include <sys/resource.h>
#include <QTimer>

#include <cstdio>

namespace {

constexpr int FileSize = 263148;
constexpr int DspRegion = 0x40004;

QByteArray pattern(int size, int seed)
{
    QByteArray out(size, 0);
    quint32 x = quint32(seed) * 2654435761u + 1;
    for (int i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        out[i] = char(x >> 24);
    }
    return out;
}

// The firmware state the window prepares for that file.
void prepareFile()
{
    g_dspImage = pattern(0x3FFFB, 1);                     // file offsets 4 .. 0x3FFFE
    g_mcuImage = pattern(FileSize - DspRegion - 4, 2);  // after the MCU tag
    int cs = 0x12;
    for (int i = 4; i < g_mcuImage.size(); ++i)
        cs ^= uchar(g_mcuImage[i]);
    g_mcuChecksum = cs;
    g_dspStage = 0;
    g_mcuStage = 1;
    g_panStage = g_a2bStage = 0;
    g_dspAddress = 0;
    g_hexPartFlags = 0x03;
    g_hexPacketTotal = int((quint32(FileSize) - DspRegion) / 48 + 5957 + 6);
    g_hexConnectPending = true;
}

struct Result
{
    bool ok = false;
    int frames = 0;
    qint64 us = 0;
    // This process (window side and worker), not the simulated device: user and kernel time.
    qint64 userUs = 0;
    qint64 systemUs = 0;
};

void addCpuUs(Result &result, int sign)
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    result.userUs += sign * (qint64(usage.ru_utime.tv_sec) * 1000000 + usage.ru_utime.tv_usec);
    result.systemUs += sign * (qint64(usage.ru_stime.tv_sec) * 1000000 + usage.ru_stime.tv_usec);
}

Result transfer(const QString &dir, int frameUs)
{
    Result result;
    SimDevice dev(dir, QStringLiteral("bench"));
    dev.setLogPath(QString());
    dev.setFrameUs(frameUs);
    dev.setRestartMs(100);
    if (!dev.start()) {
        std::fprintf(stderr, "bench_firmware: simulated device did not start\n");
        return result;
    }
    HID_UsbTool tool;
    g_usbPath = dev.socketPath();
    if (!tool.OpenUSB()) {
        std::fprintf(stderr, "bench_firmware: cannot open %s\n", qPrintable(g_usbPath));
        return result;
    }
    prepareFile();
    g_firmwareUpdating = true;
    g_commActive = true;

    auto *worker = new DataCommunication;
    QEventLoop loop;
    QElapsedTimer clock;
    int answered = 0;
    int atStart = 0;
    bool failed = false;
    QObject::connect(worker, &DataCommunication::submitPersent, &loop, [&](int n) {
        // The count runs 1, 2, 3...; the total reported after the last answer is no frame.
        if (n == answered + 1)
            answered = n;
    });
    QObject::connect(worker, &DataCommunication::ReOpenUSB, &loop, [&] {
        if (!dev.waitForSocket(3000) || !tool.OpenUSB())
            failed = true;
        atStart = answered; // the update start has been answered; the data phase begins
        clock.start();
        addCpuUs(result, -1);
    }, Qt::BlockingQueuedConnection);
    QObject::connect(worker, &DataCommunication::closeUpDateHex, &loop, [&] {
        result.us = clock.nsecsElapsed() / 1000;
        addCpuUs(result, +1);
        loop.quit();
    });
    QObject::connect(worker, &DataCommunication::USB_Closed, &loop, [&] {
        failed = true;
        loop.quit();
    });
    QTimer::singleShot(300000, &loop, &QEventLoop::quit);
    worker->start();
    loop.exec();

    worker->StopThread();
    worker->wait();
    delete worker;
    tool.CloseUSB();
    g_firmwareUpdating = false;
    result.frames = answered - atStart;
    result.ok = !failed && result.us > 0;
    return result;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir(QStringLiteral("/tmp/kb-XXXXXX"));
    qputenv("KELVO_HID_SIM_DIR", QFile::encodeName(dir.path()));
    qputenv("QT_LOGGING_RULES", "*.debug=false");

    DeviceTimings timings;
    timings.handshakeS = 0.05;
    timings.restartPauseMs = 300;
    g_deviceTimings = timings;

    const Result a = transfer(dir.path(), 0);
    if (!a.ok) {
        std::printf("bench_firmware (a) unpaced: FAILED\n");
        return 1;
    }
    std::printf("bench_firmware (a) unpaced: %d frames in %.1f ms = %.0f frames/s (goal >= 10000); "
                "our CPU per frame %.1f us user + %.1f us kernel (goal <= 100)\n",
                a.frames, a.us / 1000.0, a.frames * 1e6 / double(a.us), double(a.userUs) / a.frames,
                double(a.systemUs) / a.frames);

    const Result b = transfer(dir.path(), 1000);
    if (!b.ok) {
        std::printf("bench_firmware (b) paced 1 ms: FAILED\n");
        return 1;
    }
    const double limitUs = 2000.0 * b.frames;
    std::printf("bench_firmware (b) paced 1 ms: %d frames in %.1f ms = %.0f frames/s; limit %.1f ms "
                "(2 ms per answered frame), ratio %.3f (goal <= 1.05)\n",
                b.frames, b.us / 1000.0, b.frames * 1e6 / double(b.us), limitUs / 1000.0, double(b.us) / limitUs);
    return 0;
}
