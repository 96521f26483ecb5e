/*
 * Runs the device worker on its own thread against simulated, scripted or in-process devices,
 * while the test's thread acts as the window: it opens the device, answers reopen requests and
 * ends the link. Each test sets the shared globals (images, stages, timings, catalogue), creates
 * the worker with startWorker, connects its spies, and only then starts the thread. Results are
 * read from the worker's signals, the globals and the device's log of received reports. The worker
 * is stopped before the device is closed, except where closing under a waiting worker is the case
 * tested. Firmware transfers are compared with a frame list built here independently.
 */
#include "AnswerFrame.h"
#include "DataCommunication.h"
#include "DeviceState.h"
#include "DeviceTimings.h"
#include "FirmwareState.h"
#include "HID_UsbTool.h"
#include "ModelCatalogue.h"
#include "QueuedSpy.h"
#include "ScriptedDevice.h"
#include "SimDevice.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>

namespace {

using AnswerFrame::bytes;

using AnswerFrame::answer;

// Short limits that init() puts in place before each test; a test then raises the ones that must
// not be what ends its wait. The answer limits of firmware commands are counted in answerPeriodMs,
// so 8 periods are 320 ms here.
DeviceTimings fastTimings()
{
    DeviceTimings t;
    // Longer than the step limit of 0.3 s, so a test that wants the read timeout to decide has to
    // raise stepLimitS.
    t.readTimeoutMs = 400;
    t.stepLimitS = 0.3;
    t.handshakeS = 0.05;
    t.writeLimitMs = 300;
    t.stepSleepMs = 2;
    t.idleSleepMs = 5;
    t.answerPeriodMs = 40;
    // Has to outlast the 60 ms restart the tests give the simulated device, or the reopen would
    // come before the device is back.
    t.restartPauseMs = 250;
    t.giveUpSleepMs = 1;
    return t;
}

// The worker's thread changes the list too, so it is read only under the lock.
int queuedCount()
{
    std::lock_guard<std::mutex> lock(g_sendListLock);
    return g_cmdList.size();
}

// Returns a copy made under the lock, so the caller can compare it while the worker goes on.
QList<int> queuedCommands()
{
    std::lock_guard<std::mutex> lock(g_sendListLock);
    return g_cmdList;
}

// The simulator logs a payload as hex text; this turns it back into bytes to compare with
// Expected::payload.
QByteArray payloadOf(const QJsonObject &entry)
{
    return QByteArray::fromHex(entry.value(QLatin1String("payload")).toString().toLatin1());
}

// What the device must receive, frame by frame, for one file.
struct Expected
{
    int cmd;
    // The target as the simulator logs it: 0x10 for A2B frames, 0x04 for panel frames, 0 for DSP
    // frames. MCU frames may take over the target of the part before them.
    int target;
    QByteArray payload;
};

// The frame order of a firmware file, stated part by part (start stages as the window sets them).
QList<Expected> expectedOrder(const QByteArray &mcu, const QByteArray &dsp, const QByteArray &pan,
                              const QByteArray &a2b, int mcuStage, int panStage, int flags, int mcuCs,
                              int panCs, int a2bCs)
{
    // Parts go out in a fixed order, A2B, panel, DSP, MCU, and only the last one present adds the
    // closing 0x39.
    QList<Expected> out;
    const QByteArray start = QByteArray(1, char(flags)) + QByteArray(15, 0);
    // The low byte of the MCU checksum ends the update even when the file has no MCU part: 0x1C7
    // gives 0xC7.
    const QByteArray end(1, char(mcuCs & 0xFF));
    // Cuts data into blocks of 48 bytes and pads the last with 0xFF: 100 bytes give 48, 48, and 4
    // with 44 bytes of padding. Because the loop needs more than 48 bytes left, exactly 48 give
    // one block and no empty one after it.
    auto chunks = [](const QByteArray &data) {
        QList<QByteArray> list;
        int at = 0;
        while (data.size() - at > 48) {
            list << data.mid(at, 48);
            at += 48;
        }
        list << data.mid(at) + QByteArray(48 - (data.size() - at), char(0xFF));
        return list;
    };
    // Frames of an A2B or panel image: its first 4 bytes as header, the rest in blocks, then the
    // checksum. Stage 0 puts one more 0x36 in front, so a 57-byte panel image alone gives 0x36,
    // 0x36, 0x31, 0x32, 0x32, 0x33, 0x39. With later set, the 0x39 is left to a following part.
    auto part = [&](const QByteArray &image, int target, int stage, int cs, bool later) {
        if (stage == 0)
            out << Expected{0x36, target, start};
        out << Expected{0x36, target, start} << Expected{0x31, target, image.left(4)};
        for (const QByteArray &c : chunks(image.mid(4)))
            out << Expected{0x32, target, c};
        out << Expected{0x33, target, QByteArray(1, char(cs))};
        if (!later)
            out << Expected{0x39, target, end};
    };
    if (!a2b.isEmpty())
        part(a2b, 0x10, 0, a2bCs, !pan.isEmpty() || !dsp.isEmpty() || !mcu.isEmpty());
    if (!pan.isEmpty())
        part(pan, 0x04, panStage, panCs, !dsp.isEmpty() || !mcu.isEmpty());
    if (!dsp.isEmpty()) {
        out << Expected{0x36, 0, start} << Expected{0x3A, 0, QByteArray(16, 0)};
        quint32 address = 0;
        int at = 0;
        // Every DSP frame but the last is a 4-byte little-endian address followed by 44 bytes of
        // data: an image of 100 bytes gives addresses 0 and 44 and leaves 12 bytes for the last
        // frame.
        for (; dsp.size() - at > 44; at += 44, address += 44) {
            QByteArray p(4, 0);
            qToLittleEndian(address, p.data());
            out << Expected{0x3B, 0, p + dsp.mid(at, 44)};
        }
        // The last frame has no address: the remaining bytes come first and zeros fill it to 48.
        // For 100 bytes that is 12 of data and 36 zeros.
        out << Expected{0x3B, 0, dsp.mid(at) + QByteArray(48 - (dsp.size() - at), 0)};
        if (mcu.isEmpty())
            out << Expected{0x39, 0, end};
    }
    // A stage other than 0 needs a part before this one, since the target is then read from the
    // last frame in the list. The rows of transfer_data() keep to that.
    if (!mcu.isEmpty()) {
        // Without a start of its own the MCU frames keep the target of the frame before.
        const int target = mcuStage == 0 ? 0 : out.last().target;
        if (mcuStage == 0)
            out << Expected{0x36, 0, start};
        out << Expected{0x37, target, mcu.left(4)};
        for (const QByteArray &c : chunks(mcu.mid(4)))
            out << Expected{0x38, target, c};
        out << Expected{0x39, target, end};
    }
    return out;
}

// The bytes run through seven values and start over. As neither 48 nor 44 is a multiple of 7,
// neighbouring blocks begin with different bytes, so a repeated or swapped block shows up in the
// comparison.
QByteArray image(char fill, int size)
{
    QByteArray out;
    for (int i = 0; i < size; ++i)
        out.append(char(fill + i % 7));
    return out;
}

// XOR of all bytes after the 4-byte header, starting from 0x12. For image('m', 6) the bytes 0x71
// and 0x72 count, which gives 0x12 ^ 0x71 ^ 0x72 = 0x11. An image of 4 bytes or fewer, or an empty
// one, gives 0x12.
int checksum(const QByteArray &img)
{
    int cs = 0x12;
    for (int i = 4; i < img.size(); ++i)
        cs ^= uchar(img[i]);
    return cs;
}

// The firmware state the window prepares for a file with an MCU part alone.
void prepareMcuFile(int size)
{
    // Counts on init() having cleared the other images and set the stages to 0, so that the
    // transfer begins with a 0x36 of its own.
    g_mcuImage = image('m', size);
    g_mcuChecksum = checksum(g_mcuImage);
    g_hexPartFlags = 0x01;
    g_hexConnectPending = true;
}

// Command bytes of the frames a simulated device received, in order.
QList<int> commandsIn(const QList<QJsonObject> &log)
{
    // Connect reports are logged with another type and are left out, as is everything the device
    // sent.
    QList<int> commands;
    for (const QJsonObject &e : SimDevice::select(log, QStringLiteral("type"), QStringLiteral("frame")))
        if (e.value(QLatin1String("dir")) == QLatin1String("in"))
            commands << e.value(QLatin1String("command")).toInt();
    return commands;
}

// What the device of the update start saw; outlives the device, which the worker lets go.
struct StartDeviceLog
{
    // Guards both fields below. The worker's thread writes them through the device while the
    // test's thread reads them.
    std::mutex lock;
    QList<int> commands; // command byte of each frame written, connect reports left out
    bool closed = false;
};

// The device at the moment of its update start, scripted in the process: it takes the connect
// reports and the 0x36, and while the 0x36 is being written the window's removal handler
// clears the connection, as it does when the device's removal arrives then. It answers nothing.
class StartDevice : public platform::HidDevice
{
public:
    explicit StartDevice(std::shared_ptr<StartDeviceLog> log)
        : m_log(std::move(log)) {}

    // Runs on the worker's thread. The connection is cleared before the write returns Ok, so the
    // worker sees a start command that was written and a link that is already gone.
    Status write(const uchar *report, int) override
    {
        std::lock_guard<std::mutex> held(m_log->lock);
        if (m_log->closed)
            return Status::Closed;
        // Byte 0 is the report number, so the frame starts at byte 1. A report without the sync
        // byte there is a connect report, which is accepted but not recorded.
        if (report[1] == HidFrame::SyncByte) {
            const int cmd = report[1 + HidFrame::CommandOffset];
            m_log->commands << cmd;
            // MainWindow::HandleDeviceRemoval for a removal seen during a start command.
            if (cmd == int(HidCommand::UpdateStart) && g_hexCurrentCmd == cmd)
                g_usbConnected = false;
        }
        return Status::Ok;
    }
    // Never delivers data: it ends as Closed once close() has run, otherwise as Timeout after
    // timeoutMs. The wait releases the log's lock, so write() and close() can go on meanwhile.
    Status read(uchar *, int timeoutMs) override
    {
        std::unique_lock<std::mutex> held(m_log->lock);
        m_wake.wait_for(held, std::chrono::milliseconds(timeoutMs), [this] { return m_log->closed; });
        return m_log->closed ? Status::Closed : Status::Timeout;
    }
    void cancel() override { m_wake.notify_all(); }
    void purge() override {}
    // The flag changes under the lock, so a reader cannot miss it between its check and its wait.
    // The wake-up comes after the lock is released, so the reader can take it at once.
    void close() override
    {
        {
            std::lock_guard<std::mutex> held(m_log->lock);
            m_log->closed = true;
        }
        m_wake.notify_all();
    }
    bool isOpen() const override
    {
        std::lock_guard<std::mutex> held(m_log->lock);
        return !m_log->closed;
    }
    QString path() const override { return QStringLiteral("start-device"); }

private:
    std::shared_ptr<StartDeviceLog> m_log;
    std::condition_variable m_wake;
};

} // namespace

// The device worker against simulated devices; this class plays the window's part.
class TestWorker : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls init() before and cleanup() after every test function and every data row, so
    // no row sees the globals another one left.
    void init();
    void cleanup();

    void identify_data();
    void identify();
    void noAnswerKeepsRequest();
    void endlessUnusableReports();
    void otherClassIsResent();
    void stopWithRequestInFlight();
    void answerInFlightAfterStop_data();
    void answerInFlightAfterStop();
    void windowCloseIsNoLostDevice_data();
    void windowCloseIsNoLostDevice();

    void transfer_data();
    void transfer();
    void faults_data();
    void faults();
    void vanishingDuringStartIsTheRestart();
    void removalDuringTheStartWriteIsTheRestart();
    void eraseWaitsItsLongerLimit();
    void stalledWriteEndsTheLink();
    void answerLimits_data();
    void answerLimits();

private:
    bool openDevice(const QString &path);
    DataCommunication *startWorker(bool firmware);
    bool stopWorker(int timeoutMs = 3000);
    // The window's reopen after a restart: one look on the port per request, counted.
    void reopenOnPort(DataCommunication *dc, int *requests);

    // Members are destroyed in reverse order: the worker goes before the tool, and the tool before
    // the directory with the device's files.
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<HID_UsbTool> m_tool;
    std::unique_ptr<DataCommunication> m_worker;
};

// Gives each test its own device directory, a new tool and the globals in a known state. Tests set
// only what differs from this, so a global that a test changes and others depend on has to be
// reset here.
void TestWorker::init()
{
    // Device sockets live in this directory, and a Unix socket path holds only about a hundred
    // bytes, so the name has to stay short.
    m_dir.reset(new QTemporaryDir(QStringLiteral("/tmp/kw-XXXXXX")));
    QVERIFY(m_dir->isValid());
    qputenv("KELVO_HID_SIM_DIR", QFile::encodeName(m_dir->path()));
    m_tool.reset(new HID_UsbTool);
    g_deviceTimings = fastTimings();
    g_machineList.clear();
    g_selectedModelIndex = 0;
    g_deviceVersion.clear();
    g_modelMatched = false;
    g_firmwareUpdating = false;
    g_dspImage.clear();
    g_mcuImage.clear();
    g_panImage.clear();
    g_a2bImage.clear();
    g_dspStage = g_mcuStage = g_panStage = g_a2bStage = 0;
    g_dspAddress = 0;
    g_hexConnectPending = false;
    std::memset(g_deviceSerial, 0, sizeof g_deviceSerial);
}

// Also runs after a test that failed halfway, when the worker may still be running. It is stopped
// first, as it uses the device and the queues that are closed and cleared next.
void TestWorker::cleanup()
{
    if (m_worker)
        QVERIFY(stopWorker());
    m_tool->CloseUSB();
    g_firmwareUpdating = false;
    std::lock_guard<std::mutex> lock(g_sendListLock);
    g_sendList.clear();
    g_cmdList.clear();
}

// Opens through the tool as the window does: the path goes into the global that OpenUSB() works
// from.
bool TestWorker::openDevice(const QString &path)
{
    g_usbPath = path;
    return m_tool->OpenUSB();
}

// Creates the worker but does not start its thread, so that the caller can connect spies first and
// miss no signal; the caller then calls start(). Without firmware mode the identify request 0x04
// is queued here, before the thread runs.
DataCommunication *TestWorker::startWorker(bool firmware)
{
    g_firmwareUpdating = firmware;
    g_commActive = true;
    m_worker.reset(new DataCommunication);
    if (!firmware)
        m_worker->ReadSystemInfo();
    return m_worker.get();
}

// The window's end of a link: stop, wait for the thread, close the device.
bool TestWorker::stopWorker(int timeoutMs)
{
    m_worker->StopThread();
    const bool ended = m_worker->wait(ulong(timeoutMs));
    // A thread that did not end in time keeps its object, since destroying a running QThread
    // aborts the program. The device is closed in either case, and the caller gets false.
    if (ended)
        m_worker.reset();
    m_tool->CloseUSB();
    // What the thread emitted before it ended reaches the spies.
    QCoreApplication::processEvents();
    return ended;
}

// The blocking connection holds the worker until the slot has run on the test's thread. That
// thread must therefore be processing events, as done.wait() does, and the counter needs no lock
// but has to outlive the connection.
void TestWorker::reopenOnPort(DataCommunication *dc, int *requests)
{
    connect(dc, &DataCommunication::ReOpenUSB, this, [this, requests] {
        ++*requests;
        m_tool->OpenUSBOnPort();
    }, Qt::BlockingQueuedConnection);
}

void TestWorker::identify_data()
{
    QTest::addColumn<QString>("version");
    QTest::addColumn<QStringList>("rows");
    QTest::addColumn<int>("matchedRow"); // -1: no match, USB_Closed
    QTest::addColumn<QString>("deviceVersion");
    // The first eight characters of the version, A1B2C3D4, are looked up with case: row 0 has them
    // in lower case, and row 1 has them after a comma, so row 1 matches.
    QTest::newRow("eight-character key, case matters")
        << "A1B2C3D4E5F" << QStringList{"a1b2c3d4", "X,A1B2C3D4"} << 1 << "A1B2C3D4E5F";
    QTest::newRow("lower-case row only") << "A1B2C3D4E5F" << QStringList{"a1b2c3d4"} << -1 << "";
    QTest::newRow("empty version matches row 0") << "" << QStringList{"P1", "Q2"} << 0 << "";
    QTest::newRow("empty catalogue matches nothing") << "" << QStringList{} << -1 << "";
    QTest::newRow("eleven non-zero bytes all kept") << "ZYXWVUTSRQP" << QStringList{"-", "ZYXWVUTS"} << 1
                                                    << "ZYXWVUTSRQP";
}

void TestWorker::identify()
{
    QFETCH(QString, version);
    QFETCH(QStringList, rows);
    QFETCH(int, matchedRow);
    QFETCH(QString, deviceVersion);
    for (const QString &mcuVersion : rows) {
        MachineInfo row;
        row.mcuVersion = mcuVersion;
        g_machineList << row;
    }
    // A value no row of the data has as its match, so an index left untouched can be told from one
    // that was set.
    g_selectedModelIndex = 7;
    SimDevice dev(m_dir->path(), QStringLiteral("d"));
    dev.setVersion(version);
    dev.setLogPath(m_dir->filePath(QStringLiteral("log.json")));
    QVERIFY(dev.start());
    QVERIFY(openDevice(dev.socketPath()));

    DataCommunication *dc = startWorker(false);
    QueuedSpy over(dc, &DataCommunication::readSysDataOver);
    QueuedSpy closed(dc, &DataCommunication::USB_Closed);
    dc->start();
    // Waits for either outcome, so a wrong one fails in the comparisons below and not by a
    // timeout.
    QTRY_VERIFY_WITH_TIMEOUT(over.count() + closed.count() > 0, 3000);
    QVERIFY(stopWorker());

    QCOMPARE(over.count(), matchedRow >= 0 ? 1 : 0);
    QCOMPARE(closed.count(), matchedRow >= 0 ? 0 : 1);
    QCOMPARE(g_modelMatched.load(), matchedRow >= 0);
    QCOMPARE(g_selectedModelIndex.load(), matchedRow >= 0 ? matchedRow : 7);
    QCOMPARE(g_deviceVersion, deviceVersion);
    // The answered request leaves the queue whether or not a catalogue row matched.
    QCOMPARE(queuedCount(), 0);

    const QList<QJsonObject> in = SimDevice::select(dev.log(), QStringLiteral("dir"), QStringLiteral("in"));
    QCOMPARE(in.size(), 1);
    // The whole 65-byte report: report number 0, the frame, then 40 zero bytes. The check byte is
    // the XOR from the kind byte on: 0xA2 ^ 0x01 ^ 0x09 ^ 0x04 ^ 0x08 = 0xA6, followed by the end
    // byte 0xAA.
    QCOMPARE(in.first().value(QLatin1String("hex")).toString(),
             QStringLiteral("006f6f6fee a2010009040000000800 0000000000000000 a6aa").remove(QLatin1Char(' '))
                 + QString(80, QLatin1Char('0')));
}

// A device that never answers is reported by USB_Closed after one read timeout, but the request is
// not dropped: it stays queued and goes out again.
void TestWorker::noAnswerKeepsRequest()
{
    SimDevice dev(m_dir->path(), QStringLiteral("d"));
    dev.addOption(QStringLiteral("--no-answer"), QStringLiteral("0x04"));
    dev.setLogPath(m_dir->filePath(QStringLiteral("log.json")));
    QVERIFY(dev.start());
    QVERIFY(openDevice(dev.socketPath()));
    // Raised well above the 400 ms read timeout, so that timeout is what ends the wait. The bounds
    // below leave 20 ms for early timers and 500 ms for a busy machine.
    g_deviceTimings.stepLimitS = 5.0;

    DataCommunication *dc = startWorker(false);
    QueuedSpy closed(dc, &DataCommunication::USB_Closed);
    QElapsedTimer clock;
    clock.start();
    dc->start();
    QVERIFY(closed.wait(2000));
    const qint64 took = clock.elapsed();
    QVERIFY2(took >= 380 && took < 900, qPrintable(QString::number(took)));
    QCOMPARE(queuedCommands(), QList<int>{0x04});
    // The request stays in flight: the next step writes it again.
    QTRY_VERIFY_WITH_TIMEOUT(SimDevice::select(dev.log(), QStringLiteral("dir"), QStringLiteral("in")).size() >= 2, 2000);
    QVERIFY(stopWorker());
}

// The opposite of noAnswerKeepsRequest(): reports keep coming every 2 ms, so a read never times
// out, and only the 0.3 s limit on the whole step can end it.
void TestWorker::endlessUnusableReports()
{
    ScriptedDevice dev(m_dir->path(), QStringLiteral("s"));
    dev.setBabble(answer(0x53, 0x09, 0x04, QByteArray(8, 'x'), 0x01)); // check byte always wrong
    QVERIFY(dev.start());
    QVERIFY(openDevice(dev.path()));
    // Put out of reach, so that a close within the second allowed below can only come from the
    // step limit.
    g_deviceTimings.readTimeoutMs = 5000;

    DataCommunication *dc = startWorker(false);
    QueuedSpy closed(dc, &DataCommunication::USB_Closed);
    QElapsedTimer clock;
    clock.start();
    dc->start();
    QVERIFY(closed.wait(3000));
    const qint64 took = clock.elapsed();
    QVERIFY2(took >= 300 && took < 1000, qPrintable(QString::number(took)));
    QVERIFY(stopWorker());
}

// A reply with the right command but class 0x05 in place of 0x09 does not count as the answer, and
// the same request is sent once more, byte for byte.
void TestWorker::otherClassIsResent()
{
    ScriptedDevice dev(m_dir->path(), QStringLiteral("s"));
    dev.addReply(answer(0x53, 0x05, 0x04, QByteArray(8, 'v')));
    // Kind 0x51 with the right class and command takes the request off the queue, but neither
    // identifies a model nor closes the link, so both spies stay at 0.
    dev.addReply(answer(0x51, 0x09, 0x04, QByteArray(8, 0)));
    QVERIFY(dev.start());
    QVERIFY(openDevice(dev.path()));

    DataCommunication *dc = startWorker(false);
    QueuedSpy over(dc, &DataCommunication::readSysDataOver);
    QueuedSpy closed(dc, &DataCommunication::USB_Closed);
    dc->start();
    QTRY_COMPARE_WITH_TIMEOUT(queuedCount(), 0, 2000);
    QTest::qWait(50); // nothing is left to send
    QVERIFY(stopWorker());
    const QList<QByteArray> requests = dev.requests();
    QCOMPARE(requests.size(), 2);
    QCOMPARE(requests.at(1), requests.at(0));
    // Byte 9 is the command: the report number comes first and the command is byte 8 of the frame.
    QCOMPARE(uchar(requests.at(0).at(9)), uchar(0x04));
    QCOMPARE(over.count(), 0);
    QCOMPARE(closed.count(), 0);
}

// StopThread() empties the queue and returns without waiting for the read. The thread ends later
// by itself and must not write the request again.
void TestWorker::stopWithRequestInFlight()
{
    ScriptedDevice dev(m_dir->path(), QStringLiteral("s")); // never answers
    QVERIFY(dev.start());
    QVERIFY(openDevice(dev.path()));
    g_deviceTimings.readTimeoutMs = 1000;
    g_deviceTimings.stepLimitS = 5.0;

    DataCommunication *dc = startWorker(false);
    dc->start();
    // One received request means the worker has sent it and is about to wait, or is waiting, for
    // the answer that never comes.
    QTRY_COMPARE_WITH_TIMEOUT(dev.requests().size(), 1, 2000);
    QElapsedTimer clock;
    clock.start();
    dc->StopThread(); // returns at once although the step is still reading
    QVERIFY(clock.elapsed() < 500); // well short of the 1 s read
    QCOMPARE(queuedCount(), 0);
    QVERIFY(dc->wait(2000));
    QVERIFY(stopWorker());
    QTest::qWait(30);
    QCOMPARE(dev.requests().size(), 1);
}

void TestWorker::answerInFlightAfterStop_data()
{
    QTest::addColumn<QByteArray>("reply");
    QByteArray serial(48, 0);
    // Seven bytes replace seven, so the payload keeps its 48 bytes, with the text and its
    // surrounding blanks at offset 8.
    serial.replace(8, 7, " SN123 ");
    QTest::newRow("version answer") << answer(0x53, 0x09, 0x04, QByteArray("A1B2C3D4E5F") + QByteArray(37, 0));
    QTest::newRow("serial answer") << answer(0x53, 0x09, 0x12, serial);
}

// A tile click stops the worker while its answer is still on the way: once it arrives it
// changes nothing the window now owns and reports nothing.
void TestWorker::answerInFlightAfterStop()
{
    QFETCH(QByteArray, reply);
    // This row would match the version answer, so an index still at 7 shows that the late answer
    // was ignored and not merely unknown.
    MachineInfo row;
    row.mcuVersion = QStringLiteral("A1B2C3D4");
    g_machineList << row;
    g_selectedModelIndex = 7;
    ScriptedDevice dev(m_dir->path(), QStringLiteral("s"));
    // Long enough for StopThread() to be called before the reply leaves; the 2 s read timeout
    // below lets the worker still receive it.
    dev.setReplyDelayMs(150);
    dev.addReply(reply);
    QVERIFY(dev.start());
    QVERIFY(openDevice(dev.path()));
    g_deviceTimings.readTimeoutMs = 2000;
    g_deviceTimings.stepLimitS = 5.0;

    DataCommunication *dc = startWorker(false);
    QueuedSpy over(dc, &DataCommunication::readSysDataOver);
    QueuedSpy closed(dc, &DataCommunication::USB_Closed);
    dc->start();
    QTRY_COMPARE_WITH_TIMEOUT(dev.requests().size(), 1, 2000);
    dc->StopThread();
    // The answer is read and the thread ends by itself, the device still open.
    QVERIFY(dc->wait(3000));
    QVERIFY(g_usbReadHandle.isOpen());
    QVERIFY(stopWorker());

    QCOMPARE(over.count(), 0);
    QCOMPARE(closed.count(), 0);
    QCOMPARE(int(g_selectedModelIndex), 7);
    QVERIFY(!g_modelMatched);
    QVERIFY(g_deviceVersion.isEmpty());
    QVERIFY(GetDeviceSerial().isEmpty());
}

void TestWorker::windowCloseIsNoLostDevice_data()
{
    QTest::addColumn<bool>("firmware");
    QTest::newRow("identifying") << false;
    QTest::newRow("waiting for a firmware answer") << true;
}

// The window closing the device itself (the end of every link) is no lost device: the worker
// waiting on it reports nothing, so a stale USB_Closed can never end the next link.
void TestWorker::windowCloseIsNoLostDevice()
{
    QFETCH(bool, firmware);
    ScriptedDevice dev(m_dir->path(), QStringLiteral("s")); // never answers
    QVERIFY(dev.start());
    QVERIFY(openDevice(dev.path()));
    // All limits are far longer than the test, so a USB_Closed could only come from the close
    // itself and not from the device's silence.
    g_deviceTimings.readTimeoutMs = 5000;
    g_deviceTimings.stepLimitS = 10.0;
    g_deviceTimings.answerPeriodMs = 1000;
    g_mcuImage = image('m', 4 + 20);
    g_mcuStage = 1; // no start command: the first frame waits its 12 periods
    g_hexConnectPending = true;

    DataCommunication *dc = startWorker(firmware);
    QueuedSpy closed(dc, &DataCommunication::USB_Closed);
    dc->start();
    // Waits past the reports that have 0x43 in the command byte, until a real request is out. The
    // 50 ms that follow give the worker time to be waiting for its answer.
    QTRY_VERIFY_WITH_TIMEOUT(!dev.requests().isEmpty() && dev.requests().last().at(9) != 0x43, 3000);
    QTest::qWait(50);
    // Unlike stopWorker(), the device is closed before the thread has ended, so the close hits the
    // read in progress. Events are processed before the count so that a signal still queued would
    // be seen.
    dc->StopThread();
    m_tool->CloseUSB();
    QVERIFY(dc->wait(2000));
    QCoreApplication::processEvents();
    QCOMPARE(closed.count(), 0);
}

void TestWorker::transfer_data()
{
    QTest::addColumn<QByteArray>("mcu");
    QTest::addColumn<QByteArray>("dsp");
    QTest::addColumn<QByteArray>("pan");
    QTest::addColumn<QByteArray>("a2b");
    QTest::addColumn<int>("mcuStage");
    QTest::addColumn<int>("panStage");

    // Sizes that leave a partly filled last block in each part: three data frames for the MCU,
    // three for the DSP, two for the panel and one for A2B.
    const QByteArray mcu = image('m', 4 + 100);
    const QByteArray dsp = image('d', 100);
    const QByteArray pan = image('p', 4 + 53);
    const QByteArray a2b = image('a', 4 + 30);
    const QByteArray none;
    QTest::newRow("MCU") << mcu << none << none << none << 0 << 0;
    QTest::newRow("DSP") << none << dsp << none << none << 0 << 0;
    QTest::newRow("DSP and MCU") << mcu << dsp << none << none << 1 << 0;
    QTest::newRow("panel") << none << none << pan << none << 0 << 0;
    QTest::newRow("A2B") << none << none << none << a2b << 0 << 0;
    QTest::newRow("panel and MCU") << mcu << none << pan << none << 1 << 0;
    QTest::newRow("A2B and panel") << none << none << pan << a2b << 0 << 1;
    // The longest row: five frames for A2B with two starts, five for the panel with one, five for
    // the MCU without any, so 15 frames and three restarts.
    QTest::newRow("A2B, panel and MCU") << mcu << none << pan << a2b << 1 << 1;
    QTest::newRow("A2B and MCU") << mcu << none << none << a2b << 1 << 0;
    QTest::newRow("panel and DSP") << none << dsp << pan << none << 0 << 0;
}

// Sends a complete file and checks the frames, the progress reports, the order of connect, start
// and restart, and the pauses between them, the last two from the device's own log.
void TestWorker::transfer()
{
    QFETCH(QByteArray, mcu);
    QFETCH(QByteArray, dsp);
    QFETCH(QByteArray, pan);
    QFETCH(QByteArray, a2b);
    QFETCH(int, mcuStage);
    QFETCH(int, panStage);

    SimDevice dev(m_dir->path(), QStringLiteral("d"));
    dev.setLogPath(m_dir->filePath(QStringLiteral("log.json")));
    dev.setRestartMs(60);
    QVERIFY(dev.start());
    QVERIFY(openDevice(dev.socketPath()));

    // One bit for each part present: A2B, panel and MCU together give 0x10 | 0x04 | 0x01 = 0x15.
    const int flags = (mcu.isEmpty() ? 0 : 0x01) | (dsp.isEmpty() ? 0 : 0x02) | (pan.isEmpty() ? 0 : 0x04)
                      | (a2b.isEmpty() ? 0 : 0x10);
    g_mcuImage = mcu;
    g_dspImage = dsp;
    g_panImage = pan;
    g_a2bImage = a2b;
    g_mcuChecksum = mcu.isEmpty() ? 0x1C7 : checksum(mcu); // an earlier file's value when absent
    g_panChecksum = checksum(pan);
    g_a2bChecksum = checksum(a2b);
    g_mcuStage = mcuStage;
    g_panStage = panStage;
    g_hexPartFlags = quint8(flags);
    // No row has this many frames, so the final report of the total cannot be taken for a count of
    // answers.
    g_hexPacketTotal = 777;
    g_hexConnectPending = true;
    const QList<Expected> expected = expectedOrder(mcu, dsp, pan, a2b, mcuStage, panStage, flags, g_mcuChecksum,
                                                   g_panChecksum, g_a2bChecksum);

    DataCommunication *dc = startWorker(true);
    QueuedSpy percent(dc, &DataCommunication::submitPersent);
    QueuedSpy done(dc, &DataCommunication::closeUpDateHex);
    QueuedSpy closed(dc, &DataCommunication::USB_Closed);
    QueuedSpy texts(dc, &DataCommunication::showHexProcess);
    int reopened = 0;
    connect(dc, &DataCommunication::ReOpenUSB, this, [&] {
        // The restarted device is back before the pause ends.
        ++reopened;
        QVERIFY(dev.waitForSocket(2000));
        QVERIFY(m_tool->OpenUSB());
    }, Qt::BlockingQueuedConnection);
    dc->start();
    QVERIFY(done.wait(10000));
    QVERIFY(stopWorker());

    QCOMPARE(closed.count(), 0);
    QCOMPARE(done.count(), 1);
    QVERIFY(percent.count() >= 2);
    // Each answer raises the reported count, and the total follows at the end: an MCU file alone
    // has six frames, so the last two values are 6 and 777.
    QCOMPARE(percent.last().at(0).toInt(), 777);
    QCOMPARE(percent.at(percent.count() - 2).at(0).toInt(), expected.size());
    QCOMPARE(texts.first().at(0).toString(), QStringLiteral("连接Usb"));
    bool erasing = false;
    for (const QVariantList &t : texts.records())
        erasing |= t.at(0).toString() == QStringLiteral("擦除中...");
    QCOMPARE(erasing, !dsp.isEmpty());

    const QList<QJsonObject> log = dev.log();
    QList<QJsonObject> frames;
    int restarts = 0;
    int connectAt = -1;
    double connectMs = -1;
    double restartMs = -1;
    for (const QJsonObject &e : log) {
        const double t = e.value(QLatin1String("t_ms")).toDouble();
        // Checked before the frame is added to the list, so an empty list here means that this is
        // the first frame.
        if (e.value(QLatin1String("dir")) == QLatin1String("in") && e.value(QLatin1String("type")) == QLatin1String("frame")) {
            // The connect reports last the handshake time (50 ms); each restart is waited out
            // (250 ms). The device stamps what it reads, and it reads late on a loaded machine.
            if (frames.isEmpty())
                QVERIFY2(t - connectMs >= 35, qPrintable(QString::number(t - connectMs)));
            if (restartMs >= 0)
                QVERIFY2(t - restartMs >= 200, qPrintable(QString::number(t - restartMs)));
            // Cleared at every frame, so the pause is measured only up to the first frame after a
            // restart.
            restartMs = -1;
        }
        if (e.value(QLatin1String("type")) == QLatin1String("connect") && connectMs < 0)
            connectMs = t;
        if (e.value(QLatin1String("event")) == QLatin1String("restart"))
            restartMs = t;
        const QString type = e.value(QLatin1String("type")).toString();
        // Holds how many frames came before the first connect report; the 0 required below means
        // the handshake came first.
        if (e.value(QLatin1String("dir")) == QLatin1String("in") && type == QLatin1String("connect") && connectAt < 0)
            connectAt = frames.size();
        if (e.value(QLatin1String("dir")) == QLatin1String("in") && type == QLatin1String("frame"))
            frames << e;
        if (e.value(QLatin1String("event")) == QLatin1String("restart")) {
            ++restarts;
            QVERIFY2(!frames.isEmpty() && frames.last().value(QLatin1String("command")).toInt() == 0x36,
                     "a restart follows only an update start");
        }
    }
    QCOMPARE(connectAt, 0);
    QCOMPARE(frames.size(), expected.size());
    for (int i = 0; i < frames.size(); ++i) {
        const QJsonObject &f = frames.at(i);
        const QString where = QStringLiteral("frame %1").arg(i);
        QVERIFY2(f.value(QLatin1String("check_ok")).toBool(), qPrintable(where));
        QCOMPARE(f.value(QLatin1String("kind")).toInt(), 0xA1);
        QCOMPARE(f.value(QLatin1String("command")).toInt(), expected.at(i).cmd);
        QVERIFY2(f.value(QLatin1String("target")).toInt() == expected.at(i).target, qPrintable(where));
        QVERIFY2(payloadOf(f) == expected.at(i).payload, qPrintable(where));
    }
    int starts = 0;
    int ends = 0;
    for (const Expected &e : expected) {
        starts += e.cmd == 0x36;
        ends += e.cmd == 0x39;
    }
    // One end whatever the parts, and it is the last frame. Each 0x36 in turn costs one restart
    // and one reopen, which the two counts below confirm.
    QCOMPARE(ends, 1);
    QCOMPARE(expected.last().cmd, 0x39);
    QCOMPARE(restarts, starts);
    QCOMPARE(reopened, starts);
}

void TestWorker::faults_data()
{
    QTest::addColumn<QString>("option");
    QTest::addColumn<QString>("value");
    QTest::addColumn<int>("framesSeen"); // valid frames the device received, the faulty one included
    // The file gives 0x36, 0x37, four 0x38 and 0x39. The number after @ picks the occurrence: the
    // second 0x38 is the fourth frame, and nothing follows it.
    QTest::newRow("no answer to a data chunk") << "--no-answer" << "0x38@2" << 4;
    QTest::newRow("reject") << "--reject" << "0x37" << 2;
    QTest::newRow("bad check") << "--bad-check" << "0x38@1" << 3;
    QTest::newRow("wrong command") << "--wrong-command" << "0x39" << 7;
    // The device takes three frames, then vanishes on receiving the next, which still counts as
    // received: four.
    QTest::newRow("vanishing at a chosen frame") << "--vanish-after" << "3" << 4;
    QTest::newRow("no answer to the update start") << "--no-answer" << "0x36" << 1;
}

// Every fault ends in USB_Closed; the window then ends the link and the thread ends.
void TestWorker::faults()
{
    QFETCH(QString, option);
    QFETCH(QString, value);
    QFETCH(int, framesSeen);

    SimDevice dev(m_dir->path(), QStringLiteral("d"));
    dev.setLogPath(m_dir->filePath(QStringLiteral("log.json")));
    dev.setRestartMs(60);
    dev.addOption(option, value);
    QVERIFY(dev.start());
    QVERIFY(openDevice(dev.socketPath()));

    prepareMcuFile(4 + 150); // 0x36 0x37 0x38 x4 0x39

    DataCommunication *dc = startWorker(true);
    QueuedSpy closed(dc, &DataCommunication::USB_Closed);
    QueuedSpy done(dc, &DataCommunication::closeUpDateHex);
    // Does what the window does when a link is lost. It runs on the test's thread, and as the
    // signal may come more than once, it has to bear being called again.
    connect(dc, &DataCommunication::USB_Closed, this, [this] {
        if (m_worker)
            m_worker->StopThread();
        m_tool->CloseUSB();
    });
    connect(dc, &DataCommunication::ReOpenUSB, this, [&] { QVERIFY(m_tool->OpenUSB()); },
            Qt::BlockingQueuedConnection);
    dc->start();
    // The thread has to end through the handler above alone; stopWorker() afterwards only cleans
    // up.
    QTRY_VERIFY_WITH_TIMEOUT(dc->isFinished(), 5000);
    QVERIFY(stopWorker());
    QVERIFY(closed.count() >= 1);
    QCOMPARE(done.count(), 0);

    const QList<QJsonObject> in = SimDevice::select(
        SimDevice::select(dev.log(), QStringLiteral("dir"), QStringLiteral("in")), QStringLiteral("type"),
        QStringLiteral("frame"));
    QCOMPARE(in.size(), framesSeen);
}

// The device goes away before its answer to the update start is read: that is its restart.
// It comes back, is reopened, and the transfer goes on after the start command.
void TestWorker::vanishingDuringStartIsTheRestart()
{
    auto first = std::make_unique<SimDevice>(m_dir->path(), QStringLiteral("d"));
    first->setLogPath(m_dir->filePath(QStringLiteral("first.json")));
    // With 0 the device vanishes on the very first frame, the 0x36, and so never answers it.
    first->addOption(QStringLiteral("--vanish-after"), QStringLiteral("0"));
    QVERIFY(first->start());
    QVERIFY(openDevice(first->socketPath()));

    prepareMcuFile(4 + 60); // 0x36 0x37 0x38 0x38 0x39
    // Leaves time to see the first device's socket disappear and to start the second before the
    // worker asks for the reopen.
    g_deviceTimings.restartPauseMs = 400;

    SimDevice second(m_dir->path(), QStringLiteral("d"));
    second.setLogPath(m_dir->filePath(QStringLiteral("second.json")));
    DataCommunication *dc = startWorker(true);
    QueuedSpy closed(dc, &DataCommunication::USB_Closed);
    QueuedSpy done(dc, &DataCommunication::closeUpDateHex);
    int reopened = 0;
    reopenOnPort(dc, &reopened);
    dc->start();
    // Both devices use the name d and so the same socket, which the first must have given up
    // before the second can start.
    QVERIFY(first->waitForSocketGone(3000));
    QVERIFY(second.start()); // back within the restart pause
    QVERIFY(done.wait(5000));
    QVERIFY(stopWorker());

    QCOMPARE(reopened, 1);
    QCOMPARE(closed.count(), 0);
    // The new device sees no 0x36: the start counts as done and is not repeated. The 60 bytes
    // after the header fill two 0x38 frames.
    QCOMPARE(commandsIn(second.log()), (QList<int>{0x37, 0x38, 0x38, 0x39}));
}

// The window sees the device go while the update start is being written, and clears the
// connection: that is the restart the command causes. The worker waits it out, has the device
// reopened once, and goes on after the start command on the device that came back.
void TestWorker::removalDuringTheStartWriteIsTheRestart()
{
    SimDevice back(m_dir->path(), QStringLiteral("d"));
    back.setLogPath(m_dir->filePath(QStringLiteral("back.json")));
    QVERIFY(back.start());
    auto startLog = std::make_shared<StartDeviceLog>();
    // Attached directly, without OpenUSB(), so the connected flag and the port have to be set by
    // hand. The handle owns the device from here on; the test keeps only the log.
    g_usbReadHandle.attach(std::unique_ptr<platform::HidDevice>(new StartDevice(startLog)));
    g_usbConnected = true;
    g_usbPort = QStringLiteral("d"); // where the restarted device is found again

    prepareMcuFile(4 + 150); // 0x36 0x37 0x38 x4 0x39
    DataCommunication *dc = startWorker(true);
    QueuedSpy closed(dc, &DataCommunication::USB_Closed);
    QueuedSpy done(dc, &DataCommunication::closeUpDateHex);
    int reopened = 0;
    reopenOnPort(dc, &reopened);
    dc->start();
    QVERIFY(done.wait(10000));
    QVERIFY(stopWorker());

    QCOMPARE(reopened, 1);
    QCOMPARE(closed.count(), 0);
    {
        std::lock_guard<std::mutex> held(startLog->lock);
        // The start was written once, and the device it went to has been closed; the rest of the
        // file appears only in the log of the one that came back.
        QCOMPARE(startLog->commands, QList<int>{0x36});
        QVERIFY(startLog->closed);
    }
    QCOMPARE(commandsIn(back.log()), (QList<int>{0x37, 0x38, 0x38, 0x38, 0x38, 0x39}));
}

void TestWorker::eraseWaitsItsLongerLimit()
{
    // 600 ms are 15 answer periods: beyond any other command's limit, within the erase's 40.
    SimDevice dev(m_dir->path(), QStringLiteral("d"));
    // Beyond 12 periods, or 480 ms, the link would be lost under any other command's limit; the
    // erase may take 40 periods, or 1600 ms.
    dev.setEraseMs(600);
    dev.setRestartMs(60);
    QVERIFY(dev.start());
    QVERIFY(openDevice(dev.socketPath()));
    g_dspImage = image('d', 50);
    g_mcuChecksum = 0x12;
    g_hexPartFlags = 0x02;
    g_hexConnectPending = true;

    DataCommunication *dc = startWorker(true);
    QueuedSpy closed(dc, &DataCommunication::USB_Closed);
    QueuedSpy done(dc, &DataCommunication::closeUpDateHex);
    QueuedSpy texts(dc, &DataCommunication::showHexProcess);
    connect(dc, &DataCommunication::ReOpenUSB, this, [&] {
        QVERIFY(dev.waitForSocket(2000));
        QVERIFY(m_tool->OpenUSB());
    }, Qt::BlockingQueuedConnection);
    dc->start();
    QVERIFY(done.wait(5000));
    QCOMPARE(closed.count(), 0);
    // The erase text is the last one shown, so the DSP data and the end that follow put up no text
    // of their own.
    QCOMPARE(texts.last().at(0).toString(), QStringLiteral("擦除中..."));
}

void TestWorker::stalledWriteEndsTheLink()
{
    // The device takes no report: once its buffer is full a write never completes.
    ScriptedDevice dev(m_dir->path(), QStringLiteral("s"));
    dev.setStalled(true);
    QVERIFY(dev.start());
    QVERIFY(openDevice(dev.path()));
    // Keeps the worker writing connect reports until the socket buffer is full. A close within 5 s
    // can then only come from the 200 ms write limit, not from the end of the handshake.
    g_deviceTimings.handshakeS = 30.0;
    g_deviceTimings.writeLimitMs = 200;
    g_mcuImage = image('m', 10);
    g_hexConnectPending = true;

    DataCommunication *dc = startWorker(true);
    QueuedSpy closed(dc, &DataCommunication::USB_Closed);
    QElapsedTimer clock;
    clock.start();
    dc->start();
    QVERIFY(closed.wait(5000));
    QVERIFY(clock.elapsed() < 5000);
    QVERIFY(stopWorker());
}

void TestWorker::answerLimits_data()
{
    QTest::addColumn<QString>("part");
    QTest::addColumn<int>("command");
    // The limit in answer periods; at the 100 ms used by the test, 8 periods are 800 ms.
    QTest::addColumn<int>("periods");
    QTest::newRow("0x36 update start") << "mcu" << 0x36 << 8;
    QTest::newRow("0x37 MCU header") << "mcu" << 0x37 << 12;
    QTest::newRow("0x38 MCU data") << "mcu" << 0x38 << 5;
    QTest::newRow("0x39 update end") << "mcu" << 0x39 << 3;
    QTest::newRow("0x3A DSP erase") << "dsp" << 0x3A << 40;
    QTest::newRow("0x3B DSP data") << "dsp" << 0x3B << 10;
    QTest::newRow("0x31 part header") << "panel" << 0x31 << 12;
    QTest::newRow("0x32 part data") << "panel" << 0x32 << 5;
    QTest::newRow("0x33 part checksum") << "panel" << 0x33 << 3;
}

// A device that falls silent at one command: the link ends once that command's own limit has
// passed, and no period later.
void TestWorker::answerLimits()
{
    QFETCH(QString, part);
    QFETCH(int, command);
    QFETCH(int, periods);
    // Longer than the usual 40 ms, so that scheduling delays weigh less against a period.
    constexpr int periodMs = 100;

    SimDevice dev(m_dir->path(), QStringLiteral("d"));
    dev.setRestartMs(60);
    // Gives for example 0x36@1: silence at the first frame with that command, while every frame
    // before it is answered.
    dev.addOption(QStringLiteral("--no-answer"), QStringLiteral("0x%1@1").arg(command, 2, 16, QLatin1Char('0')));
    QVERIFY(dev.start());
    QVERIFY(openDevice(dev.socketPath()));
    g_deviceTimings.answerPeriodMs = periodMs;
    if (part == QLatin1String("mcu")) {
        g_mcuImage = image('m', 4 + 60);
        g_hexPartFlags = 0x01;
    } else if (part == QLatin1String("dsp")) {
        g_dspImage = image('d', 100);
        g_hexPartFlags = 0x02;
    } else {
        g_panImage = image('p', 4 + 60);
        g_hexPartFlags = 0x04;
    }
    g_hexConnectPending = true;

    // Stamped on the worker thread as they happen: the moment before the silent command goes
    // out (its predecessor answered, the handshake over, or the device reopened) and the
    // report of the silence.
    const auto now = [] {
        return qint64(std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::steady_clock::now().time_since_epoch()).count());
    };
    // Written on the worker's thread and read on the test's, hence atomic.
    std::atomic<qint64> sentAt{0};
    std::atomic<qint64> closedAt{0};
    DataCommunication *dc = startWorker(true);
    // Every answered frame moves the stamp on, so when the silence begins it holds the moment the
    // frame before was answered.
    connect(dc, &DataCommunication::submitPersent, dc, [&](int) { sentAt = now(); }, Qt::DirectConnection);
    connect(dc, &DataCommunication::showHexProcess, dc, [&](const QString &text) {
        if (text == QStringLiteral("连接Usb"))
            sentAt = now();
    }, Qt::DirectConnection);
    connect(dc, &DataCommunication::USB_Closed, dc, [&] {
        qint64 none = 0;
        // Only the first report of the closed link is stamped; later ones find a value other than
        // 0 and leave it alone.
        closedAt.compare_exchange_strong(none, now());
    }, Qt::DirectConnection);
    connect(dc, &DataCommunication::ReOpenUSB, this, [&] {
        // Once the link has been reported closed, a reopen request is left unanswered.
        if (closedAt == 0) {
            QVERIFY(dev.waitForSocket(2000));
            QVERIFY(m_tool->OpenUSB());
        }
    }, Qt::BlockingQueuedConnection);
    // Slots run in the order they were connected, so this stamp comes after the blocking reopen
    // above has finished, and neither the restart nor its pause counts toward the wait.
    connect(dc, &DataCommunication::ReOpenUSB, dc, [&] { sentAt = now(); }, Qt::DirectConnection);
    dc->start();
    QTRY_VERIFY_WITH_TIMEOUT(closedAt != 0, 10000);
    QVERIFY(stopWorker());

    const double waitedMs = double(closedAt - sentAt) / 1000.0;
    qInfo("0x%02x: USB_Closed %.0f ms after the command went out (limit %d ms)", command, waitedMs,
          periods * periodMs);
    // For 0x36 the wait has to lie between 800 and 1020 ms, for the erase between 4000 and 4700
    // ms.
    QVERIFY2(waitedMs >= periods * periodMs, qPrintable(QString::number(waitedMs)));
    // Each period is one read whose timeout may end late on a loaded machine, and the lateness
    // adds up over the periods; a limit off by more than that is still seen.
    QVERIFY2(waitedMs <= periods * periodMs * 1.15 + periodMs, qPrintable(QString::number(waitedMs)));
}

// Runs the tests under a QCoreApplication without a GUI; queued and blocking signals from the
// worker need its event processing.
QTEST_GUILESS_MAIN(TestWorker)
#include "tst_worker.moc"
