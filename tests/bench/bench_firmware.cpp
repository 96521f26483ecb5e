// Firmware transfer speed against the simulated device: a DSP-and-MCU file of 263,148 bytes
// (the DSP region of 0x40004 bytes, then the MCU tag and 996 bytes), sent (a) unpaced and
// (b) with the device taking one report per 1 ms frame. Prints frames per second, and for (b)
// the transfer time over its floor of 2 ms per answered frame (request frame + answer frame).
// (c) is (b) through a main window's whole flow: the firmware offered by the local web service,
// the prompt accepted, the file downloaded over HTTPS and split by the window, the transfer
// shown in the window.

#include "DataCommunication.h"
#include "DeviceState.h"
#include "DeviceTimings.h"
#include "FirmwareState.h"
#include "HID_UsbTool.h"
#include "SimDevice.h"

#include "AppSettings.h"
#include "LocalService.h"
#include "MainWindow.h"
#include "MainWindowTestAccess.h"
#include "ModelCatalogue.h"
#include "UiScale.h"
#include "UpgradeDialog.h"
#include "myPushButton.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QSettings>
#include <QTest>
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

// The same file, offered by the local service to the device a main window identified.
struct WindowResult
{
    bool ok = false;
    int frames = 0;       // answered frames of the whole transfer
    qint64 wholeUs = 0;   // from the accepted prompt to the completion text
    qint64 fixedUs = 0;   // the handshake and the restart pause in it
    qint64 downloadUs = 0;
    int dataFrames = 0;   // answered after the reopen, as in (b)
    qint64 dataUs = 0;
};

QByteArray benchFile()
{
    QByteArray file = QByteArrayLiteral("WDSP") + pattern(0x40000, 1);
    file += QByteArrayLiteral("WMCU") + pattern(FileSize - DspRegion - 4, 2);
    // Image bytes that spell a tag would split the file elsewhere.
    for (const char *tag : {"WDSP", "WMCU", "WPAN", "DDSP", "DMCU", "DPAN", "WA2B"}) {
        for (int at = file.indexOf(tag, 4); at >= 0; at = file.indexOf(tag, at + 1)) {
            if (at != DspRegion)
                file[at] = char(file[at] ^ 0x20);
        }
    }
    return file;
}

WindowResult throughWindow(const QString &dir)
{
    WindowResult result;
    LocalService service;
    service.addFile(QStringLiteral("fw/bench.bin"), benchFile());
    if (!service.start()) {
        std::fprintf(stderr, "bench_firmware: local web service did not start\n");
        return result;
    }
    service.setCatalogue(QJsonDocument(QJsonObject{{"macList", QJsonArray{QJsonObject{
        {"macName", "Kelvo DSP-8"}, {"mcuVersion", "A1B2C3D4"}}}}}));
    service.setFirmware(QJsonDocument(QJsonObject{{"firmwareUrl", service.url(QStringLiteral("files/fw/bench.bin"))},
                                                  {"version", "A1B2C3D4E6A"}}));
    service.exportEnvironment();
    SimDevice dev(dir, QStringLiteral("bench"));
    dev.setLogPath(QString());
    dev.setFrameUs(1000);
    dev.setRestartMs(100);
    if (!dev.start()) {
        std::fprintf(stderr, "bench_firmware: simulated device did not start\n");
        return result;
    }

    MainWindow window;
    window.show();
    const MainWindowTestAccess in(window);
    QElapsedTimer clock;
    QEventLoop loop;
    int answered = 0;
    bool failed = false;
    qint64 downloadStart = -1;
    qint64 reopenedUs = -1;
    int atReopen = 0;
    QTimer driver;
    QObject::connect(&driver, &QTimer::timeout, &loop, [&] {
        for (QWidget *w : QApplication::topLevelWidgets()) {
            auto *dialog = qobject_cast<UpgradeDialog *>(w);
            if (!dialog || !dialog->isVisible())
                continue;
            QTest::mouseClick(dialog->findChild<myPushButton *>("QBtn_upgrade_sure"), Qt::LeftButton);
            clock.start();
            QTest::mouseClick(dialog->findChild<myPushButton *>("QBtn_upgrade"), Qt::LeftButton);
            downloadStart = 0;
        }
        if (in.dataComm() && g_firmwareUpdating && result.downloadUs == 0 && downloadStart == 0) {
            // The worker exists: the file is downloaded and split.
            result.downloadUs = clock.nsecsElapsed() / 1000;
            QObject::connect(in.dataComm(), &DataCommunication::submitPersent, &loop, [&](int n) {
                if (n == answered + 1)
                    answered = n;
            });
            // Queued behind the window's own (blocking) reopen.
            QObject::connect(in.dataComm(), &DataCommunication::ReOpenUSB, &loop, [&] {
                reopenedUs = clock.nsecsElapsed() / 1000;
                atReopen = answered;
            });
            // From here on the bench only watches for a failure, rarely, to stay out of the way.
            driver.setInterval(200);
            QObject::connect(in.dataComm(), &DataCommunication::closeUpDateHex, &loop, [&] {
                result.wholeUs = clock.nsecsElapsed() / 1000;
                result.dataUs = result.wholeUs - reopenedUs;
                result.dataFrames = answered - atReopen;
                loop.quit();
            });
        }
        if (in.status() == int(MainStatus::FirmwareUpdateFailed)
            || in.status() == int(MainStatus::FirmwareFetchFailed)) {
            failed = true;
            loop.quit();
        }
    });
    driver.start(1);
    QTimer::singleShot(300000, &loop, &QEventLoop::quit);
    loop.exec();
    driver.stop();
    result.frames = answered;
    result.fixedUs = qint64(g_deviceTimings.handshakeS * 1e6) + qint64(g_deviceTimings.restartPauseMs) * 1000;
    result.ok = !failed && result.wholeUs > 0 && reopenedUs > 0;
    return result;
}

} // namespace

int main(int argc, char **argv)
{
    // The window keeps its settings and data folder away from the user's.
    QTemporaryDir home(QStringLiteral("/tmp/kbh-XXXXXX"));
    qputenv("HOME", QFile::encodeName(home.path()));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.filePath(QStringLiteral(".config"))));
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(home.filePath(QStringLiteral("run"))));
    QDir().mkpath(home.filePath(QStringLiteral("run")));
    QFile::setPermissions(home.filePath(QStringLiteral("run")), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    g_uiScale = 1.0f;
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

    const WindowResult c = throughWindow(dir.path());
    if (!c.ok) {
        std::printf("bench_firmware (c) paced 1 ms through the window: FAILED\n");
        return 1;
    }
    const double windowLimitUs = 2000.0 * c.frames;
    std::printf("bench_firmware (c) paced 1 ms through the window: %d frames; %.1f ms from the accepted prompt "
                "to the completion (download and split %.1f ms, handshake and restart pause %.1f ms); "
                "without the fixed pauses %.1f ms, limit %.1f ms, ratio %.3f (goal <= 1.05)\n",
                c.frames, c.wholeUs / 1000.0, c.downloadUs / 1000.0, c.fixedUs / 1000.0,
                (c.wholeUs - c.fixedUs) / 1000.0, windowLimitUs / 1000.0,
                double(c.wholeUs - c.fixedUs) / windowLimitUs);
    const double dataLimitUs = 2000.0 * c.dataFrames;
    std::printf("bench_firmware (c) data phase through the window, as (b): %d frames in %.1f ms; limit %.1f ms, "
                "ratio %.3f (goal <= 1.05)\n",
                c.dataFrames, c.dataUs / 1000.0, dataLimitUs / 1000.0, double(c.dataUs) / dataLimitUs);
    return 0;
}
