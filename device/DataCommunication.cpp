#include "DataCommunication.h"

#include "BufDataProce.h"
#include "DeviceState.h"
#include "FirmwareState.h"
#include "ModelCatalogue.h"

#include <QDebug>

#include <algorithm>
#include <cstring>

QList<QList<uchar>> g_sendList;
QList<int> g_cmdList;
std::mutex g_sendListLock;

namespace {

using Status = platform::HidDevice::Status;
using Clock = std::chrono::steady_clock;

constexpr int VersionBytes = 11;
// Also the size of the payload copy in ParseSystemData, so it must not be smaller than
// VersionBytes, the number of bytes strnlen may read there.
constexpr int SerialBytes = 48;

// m_frame starts at the 0xEE, so frame byte k is m_frame[k - 3].
constexpr int FrameShift = 3;
constexpr int LengthAt = HidFrame::LengthOffset - FrameShift;
constexpr int KindAt = HidFrame::KindOffset - FrameShift;
constexpr int ClassAt = HidFrame::ClassOffset - FrameShift;
// The command is byte 8 of a frame counted from its first sync byte, hence index 8 - 3 = 5 here.
constexpr int CommandAt = HidFrame::CommandOffset - FrameShift;
constexpr int PayloadAt = HidFrame::HeaderSize - FrameShift;

// Answer limit of a firmware command, in answer periods.
int answerLimit(int cmd)
{
    // DspErase gets the most periods, and a command not listed gets a single one. ReceiveHexData
    // multiplies the result by answerPeriodMs, so at 100 ms a period, for example, 40 would allow
    // 4 seconds.
    switch (HidCommand(cmd)) {
    case HidCommand::PartHeader:
    case HidCommand::McuHeader:
        return 12;
    case HidCommand::PartData:
    case HidCommand::McuData:
        return 5;
    case HidCommand::PartChecksum:
    case HidCommand::UpdateEnd:
        return 3;
    case HidCommand::UpdateStart:
        return 8;
    case HidCommand::DspErase:
        return 40;
    case HidCommand::DspData:
        return 10;
    default:
        return 1;
    }
}

// A copy of the output report, taken under its lock, so the write itself runs unlocked.
void copyOutputReport(uchar *out)
{
    std::lock_guard<std::mutex> lock(g_reportLock);
    std::memcpy(out, g_outputReport, g_reportLength);
}

void storeInputReport(const uchar *in)
{
    std::lock_guard<std::mutex> lock(g_reportLock);
    std::memcpy(g_inputReport, in, g_reportLength);
}

// Timeout does not count as a loss: ReceiveHexData then goes on to the next answer period.
bool lostDevice(Status status)
{
    return status == Status::Disconnected || status == Status::Closed || status == Status::Failed;
}

} // namespace

// The timings are copied, so a worker keeps the values it was created with.
DataCommunication::DataCommunication(QObject *parent)
    : QThread(parent)
    , m_timings(g_deviceTimings)
{
    // The queue functions overwrite only fields behind these four bytes, so the sync pattern has
    // to be in the template before the first request is built.
    g_frameHeader[0] = HidFrame::SyncByte;
    g_frameHeader[1] = HidFrame::SyncByte;
    g_frameHeader[2] = HidFrame::SyncByte;
    g_frameHeader[3] = HidFrame::SyncLast;
    m_bufData = new BufDataProce;
}

DataCommunication::~DataCommunication()
{
    // Never wait for a loop nobody asked to end.
    m_stop = true;
    requestInterruption();
    quit();
    // The loop uses m_bufData, so it may be deleted only after the thread has ended. It was
    // created without a parent, so nothing else frees it.
    wait();
    delete m_bufData;
}

bool DataCommunication::ReadSystemInfo()
{
    {
        std::lock_guard<std::mutex> lock(g_sendListLock);
        g_sendList.clear();
        g_cmdList.clear();
    }
    g_modelMatched = false;
    m_modelVersions.clear();
    // The worker matches against this copy. The row number it finds goes into
    // g_selectedModelIndex, so the order must stay that of g_machineList.
    for (const MachineInfo &row : qAsConst(g_machineList))
        m_modelVersions.append(row.mcuVersion);
    QueueReadCmd(HidFrame::RequestClass, int(HidCommand::SystemInfo), int(HidTarget::Main), 0);
    return true;
}

// Fills the shared header template without a lock, so it must not run while another thread builds
// a frame.
void DataCommunication::QueueReadCmd(int cls, int cmd, int target, int arg)
{
    g_frameHeader[HidFrame::KindOffset] = uchar(HidFrameKind::ReadRequest);
    g_frameHeader[HidFrame::ConstantOffset] = HidFrame::RequestConstant;
    g_frameHeader[HidFrame::ArgumentOffset] = uchar(arg);
    g_frameHeader[HidFrame::ClassOffset] = uchar(cls);
    g_frameHeader[HidFrame::CommandOffset] = uchar(cmd);
    g_frameHeader[HidFrame::TargetOffset] = uchar(target);
    g_frameHeader[10] = 0;
    // Payload length, low byte first: 8 + 256 * 0 = 8, which gives a frame of 16 + 8 = 24 bytes.
    g_frameHeader[HidFrame::LengthOffset] = 8;
    g_frameHeader[HidFrame::LengthOffset + 1] = 0;
    const QList<uchar> frame = m_bufData->PackData(false, 0);
    std::lock_guard<std::mutex> lock(g_sendListLock);
    g_sendList.append(frame);
    g_cmdList.append(cmd);
}

void DataCommunication::RemoveFirstPacket()
{
    std::lock_guard<std::mutex> lock(g_sendListLock);
    // StopThread may have emptied the queue while the answer was on its way.
    if (!g_sendList.isEmpty()) {
        g_sendList.removeFirst();
        g_cmdList.removeFirst();
    }
}

void DataCommunication::StopThread()
{
    qDebug() << "stoping...Thread!";
    {
        std::lock_guard<std::mutex> lock(g_sendListLock);
        g_sendList.clear();
        g_cmdList.clear();
    }
    // Waits for an answer that ParseSystemData is applying right now. Once m_stop is set under
    // this lock, that method leaves the device state alone.
    std::lock_guard<std::mutex> lock(m_stopLock);
    m_stop = true;
}

int DataCommunication::frontCommand() const
{
    std::lock_guard<std::mutex> lock(g_sendListLock);
    return g_cmdList.isEmpty() ? -1 : g_cmdList.first();
}

// Copies the front entry but leaves it queued, so that an unanswered request can be sent again. On
// an empty queue both outputs keep their values.
bool DataCommunication::takeFront(int *cmd, QList<uchar> *packet) const
{
    std::lock_guard<std::mutex> lock(g_sendListLock);
    if (g_sendList.isEmpty())
        return false;
    *cmd = g_cmdList.first();
    *packet = g_sendList.first();
    return true;
}

// m_syncCount needs no reset here, as it is already 0 whenever a frame has been started.
void DataCommunication::resetAssembler()
{
    m_frameFill = 0;
    m_synced = false;
}

bool DataCommunication::TakeInputReport()
{
    {
        std::lock_guard<std::mutex> lock(g_reportLock);
        // Byte 0 of the report is not frame data, so copying starts at byte 1. The bytes are then
        // zeroed so that the same report cannot be assembled twice.
        std::memcpy(m_staging, g_inputReport + 1, StagingSize);
        std::memset(g_inputReport + 1, 0, StagingSize);
    }
    return AssembleFrame(StagingSize) != 0;
}

// Feeds n staged bytes to a state machine whose state lives in members, so a frame may begin in
// one report and end in a later one. Returns ParseFrame's result for a completed frame and 0 while
// more bytes are needed.
int DataCommunication::AssembleFrame(int n)
{
    n = std::clamp(n, 0, int(StagingSize));
    for (int i = 0; i < n; ++i) {
        const uchar b = m_staging[i];
        m_staging[i] = 0;
        if (!m_synced) {
            // Exactly three SyncByte must come before SyncLast. After four or more, SyncLast is
            // refused and the search starts over.
            if (b == HidFrame::SyncByte) {
                // Saturates: any count above three behaves the same.
                m_syncCount = std::min(m_syncCount + 1, 4);
            } else if (b == HidFrame::SyncLast && m_syncCount == 3) {
                m_synced = true;
                m_syncCount = 0;
                m_frame[0] = b;
                m_frameFill = 1;
            } else {
                m_syncCount = 0;
            }
            continue;
        }

        m_frame[m_frameFill++] = b;
        // Both length bytes have to be stored before the frame end can be worked out.
        if (m_frameFill <= LengthAt + 1)
            continue;
        // Low length byte first, plus two for the check and end bytes: length bytes 44 and 1 give
        // 44 + 256 = 300 and an end of PayloadAt + 302. As ends above FrameBufferSize are dropped
        // below, m_frameFill never runs past m_frame.
        m_frameEnd = m_frame[LengthAt] + 256 * m_frame[LengthAt + 1] + PayloadAt + 2;
        if (m_frameEnd > FrameBufferSize) {
            // Longer than any answer can be: drop it and look for the next sync right here.
            resetAssembler();
            continue;
        }
        if (m_frameFill >= m_frameEnd) {
            // Whatever follows the frame in this report is discarded with it.
            std::memset(m_staging + i + 1, 0, size_t(n - i - 1));
            return ParseFrame();
        }
    }
    return 0;
}

// Returns 1 when the frame settles the current exchange and 0 when it does not. The assembler is
// reset either way, so the next byte starts a new sync search.
int DataCommunication::ParseFrame()
{
    const int end = m_frameEnd;
    uchar check = 0;
    // The check is the XOR of the bytes after SyncLast up to the last payload byte. For end = 20
    // these are indices 1 to 17, with the check at 18 and the end byte at 19.
    for (int i = 1; i <= end - 3; ++i)
        check ^= m_frame[i];
    const bool valid = m_frame[end - 1] == HidFrame::EndByte && m_frame[end - 2] == check;
    if (!valid) {
        resetAssembler();
        return 0;
    }

    g_recvHead.kind = m_frame[KindAt];
    g_recvHead.cls = m_frame[ClassAt];
    g_recvHead.command = m_frame[CommandAt];
    resetAssembler();

    if (g_firmwareUpdating.load()) {
        // Counts each valid frame, a rejecting one too, so the value is a number of answers and
        // not of completed commands.
        ++m_answered;
        emit submitPersent(m_answered);
        if (frontCommand() == int(HidCommand::UpdateEnd)) {
            // The update is complete only when the device says done to its end; any other
            // answer is not accepted, which ends the link as a failed update.
            if (HidFrameKind(g_recvHead.kind) != HidFrameKind::DoneAnswer)
                return 0;
            RemoveFirstPacket();
            emit submitPersent(g_hexPacketTotal);
            emit closeUpDateHex();
            return 1;
        }
    }

    switch (HidFrameKind(g_recvHead.kind)) {
    case HidFrameKind::RejectAnswer:
        // The request stays queued. In normal mode the 0 makes ReceiveData read on until its step
        // limit.
        return 0;
    case HidFrameKind::DataAnswer:
        // A data answer of another class leaves the request at the front, so the next step sends
        // it again.
        if (g_recvHead.cls == HidFrame::RequestClass) {
            ParseSystemData();
            RemoveFirstPacket();
        }
        return 1;
    case HidFrameKind::DoneAnswer:
        RemoveFirstPacket();
        return 1;
    default:
        return 1;
    }
}

int DataCommunication::ParseSystemData()
{
    // Payload bytes past the announced length read as zero, never as the check or stale bytes.
    const int len = m_frameEnd - PayloadAt - 2;
    uchar payload[SerialBytes] = {};
    std::memcpy(payload, m_frame + PayloadAt, size_t(std::min(len, SerialBytes)));

    // Held briefly, never across I/O: once StopThread has returned, an answer changes nothing.
    std::lock_guard<std::mutex> lock(m_stopLock);
    if (m_stop)
        return 1;
    switch (HidCommand(g_recvHead.command)) {
    case HidCommand::SystemInfo: {
        const char *text = reinterpret_cast<const char *>(payload);
        // The text may fill all 11 bytes without a terminator, so its length is bounded here.
        const int textLen = int(strnlen(text, VersionBytes));
        const QString version = QString::fromUtf8(text, textLen);
        g_deviceVersion = version;
        qDebug() << "version----:" << version;
        // The first eight characters decide, and the first row containing them wins: ABCDEFGHIJK
        // is looked up as ABCDEFGH.
        const QString key = version.left(8);
        for (int row = 0; row < m_modelVersions.size(); ++row) {
            if (m_modelVersions.at(row).contains(key, Qt::CaseSensitive)) {
                g_modelMatched = true;
                g_selectedModelIndex = row;
                qDebug() << "@@@@@@@  ModelIndex  @@@@@@" << row;
                // Emitted with m_stopLock held. A slot run directly on this thread must not call
                // StopThread, which would lock the same non-recursive mutex again.
                emit readSysDataOver();
                return 1;
            }
        }
        // No row matched: g_modelMatched keeps the false set by ReadSystemInfo, and the unmatched
        // version is not left behind.
        g_deviceVersion.clear();
        emit USB_Closed();
        break;
    }
    case HidCommand::Serial:
        // Copies all 48 bytes, so after a shorter answer the rest of an earlier serial is
        // overwritten with zeros.
        std::memcpy(g_deviceSerial, payload, SerialBytes);
        qDebug() << "serial" << GetDeviceSerial();
        emit readSysDataOver();
        break;
    default:
        break;
    }
    return 1;
}

void DataCommunication::run()
{
    // The flag is looked at between steps, so the loop ends once the current step returns. The
    // mode is chosen anew for each step.
    while (!m_stop) {
        if (!g_commActive) {
            // No connection yet or any more: wait without burning a core.
            msleep(1);
            continue;
        }
        if (g_firmwareUpdating)
            RunHexStep();
        else
            RunDataStep();
    }
}

float DataCommunication::secondsSinceStepStart()
{
    // The steady clock keeps a change of the system time from altering a limit.
    m_now = Clock::now();
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(m_now - m_stepStart).count();
    m_elapsed = float(double(us) / 1000000.0);
    return m_elapsed;
}

void DataCommunication::pause(int ms)
{
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    while (!m_stop) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0)
            break;
        // Slices of at most 50 ms bound the delay after a stop: 120 ms is slept as about 50, 50
        // and 20.
        msleep(ulong(std::min<long long>(left, 50)));
    }
}

// ---- normal mode ----

void DataCommunication::reportLost()
{
    if (!m_stop && g_usbConnected)
        emit USB_Closed();
}

void DataCommunication::RunDataStep()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // ReceiveData measures its limit from here, so time spent writing counts too.
    m_stepStart = Clock::now();
    if (SendData())
        ReceiveData();
    // Comes after failed steps as well, which keeps an empty queue from spinning.
    msleep(ulong(m_timings.stepSleepMs));
}

bool DataCommunication::SendData()
{
    if (m_stop || !g_usbWriteHandle.isOpen() || !g_usbConnected)
        return false;
    int cmd = 0;
    QList<uchar> packet;
    if (!takeFront(&cmd, &packet))
        return false;

    // A packet may need several reports. GetNextReport puts each into g_outputReport, where it
    // must be copied and written before the next one replaces it.
    m_bufData->SetSendData(packet, packet.size());
    uchar report[g_reportLength];
    while (m_bufData->GetNextReport()) {
        copyOutputReport(report);
        // A write still pending at the limit counts as failed, like any other write error.
        if (g_usbWriteHandle.write(report, m_timings.writeLimitMs) != Status::Ok || !g_usbConnected) {
            reportLost();
            return false;
        }
    }
    return true;
}

// Reads reports until they complete a frame that ParseFrame accepts. On failure the request stays
// at the front of the queue.
bool DataCommunication::ReceiveData()
{
    uchar report[g_reportLength];
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(g_reportLock);
            std::memset(g_inputReport, 0, sizeof g_inputReport);
        }
        if (!g_usbReadHandle.isOpen() || !g_usbConnected)
            return false;
        const Status status = g_usbReadHandle.read(report, m_timings.readTimeoutMs);
        if (status != Status::Ok) {
            if (status == Status::Timeout)
                g_usbReadHandle.cancel();
            reportLost();
            return false;
        }
        storeInputReport(report);
        if (TakeInputReport())
            return true;
        // Tested only after a report that brought no accepted frame, so a step can outlast the
        // limit by a read timeout.
        if (secondsSinceStepStart() > float(m_timings.stepLimitS)) {
            reportLost();
            return false;
        }
    }
}

// ---- firmware mode ----

void DataCommunication::RunHexStep()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stepStart = Clock::now();
    // ReceiveHexData's result is not needed: the queue shows whether the command is done, and a
    // frame still at the front is sent again.
    if (SendHexData() != 0)
        ReceiveHexData();
}

int DataCommunication::SendHexData()
{
    if (m_stop)
        return 0;
    if (!g_usbWriteHandle.isOpen() || !g_usbConnected) {
        // The link is gone until the window ends it or reopens the device: wait, don't spin.
        msleep(ulong(m_timings.idleSleepMs));
        return 0;
    }

    bool empty;
    {
        std::lock_guard<std::mutex> lock(g_sendListLock);
        empty = g_sendList.isEmpty();
    }
    if (empty) {
        if (g_hexConnectPending) {
            QueueConnectUsb();
            g_hexConnectPending = false;
        } else if (!g_a2bImage.isEmpty()) {
            QueueA2bUpdate();
        } else if (!g_panImage.isEmpty()) {
            QueuePanUpdate();
        } else if (!g_dspImage.isEmpty()) {
            QueueDspUpdate();
        } else if (!g_mcuImage.isEmpty()) {
            QueueMcuUpdate();
        }
    }

    int cmd = 0;
    QList<uchar> packet;
    if (!takeFront(&cmd, &packet)) {
        // Everything is sent: idle until the window ends the link.
        msleep(ulong(m_timings.idleSleepMs));
        return 0;
    }
    m_currentCmd = cmd;
    g_hexCurrentCmd = cmd;

    uchar report[g_reportLength];
    if (cmd == int(HidCommand::Connect)) {
        {
            std::lock_guard<std::mutex> lock(g_reportLock);
            g_outputReport[0] = 0;
            for (int i = 1; i < g_reportLength; i += 2) {
                g_outputReport[i] = 0x43;
                g_outputReport[i + 1] = 0x11;
            }
        }
        copyOutputReport(report);
        for (;;) {
            const Status status = g_usbWriteHandle.write(report, m_timings.writeLimitMs);
            emit showHexProcess(tr("连接Usb"));
            if (secondsSinceStepStart() > float(m_timings.handshakeS)) {
                RemoveFirstPacket();
                return 0;
            }
            if (status == Status::Timeout) {
                emit USB_Closed();
                return 0;
            }
            if (!g_usbConnected)
                return 0;
            // A failed write is not waited for; keep the pace of a write that never completes.
            if (status != Status::Ok)
                msleep(ulong(m_timings.writeWaitMs));
        }
    }

    m_bufData->SetSendData(packet, packet.size());
    if (!m_bufData->GetNextReport())
        return 1;
    copyOutputReport(report);
    // A frame that was not written has no answer to wait for, and an update start that was
    // not written restarts nothing: the link ends here.
    if (g_usbWriteHandle.write(report, m_timings.writeLimitMs) != Status::Ok) {
        g_usbConnected = false;
        emit USB_Closed();
        return 0;
    }
    // The device restarts right after an update start, and the window may already have seen
    // it go: the restart is waited for in the receive step either way.
    return g_usbConnected || cmd == int(HidCommand::UpdateStart) ? 1 : 0;
}

void DataCommunication::awaitRestart()
{
    // Let go of the old device first: while a descriptor of its hidraw node is open, the
    // kernel keeps the node's number and the restarted device comes back under another one.
    // The window finds it again by its port.
    g_usbConnected = false;
    g_usbReadHandle.close();
    pause(m_timings.restartPauseMs);

    // Each ReOpenUSB is one look on the port by the window, which sets g_usbConnected once it
    // has opened the device there. A device may need longer than the pause to come back, and a
    // new hidraw node is there a moment before udev lets us open it: looked for again, each
    // look returning here, until the bound; only then is the device lost.
    const auto until = Clock::now() + std::chrono::milliseconds(m_timings.reopenLimitMs);
    for (;;) {
        if (m_stop)
            return;
        emit ReOpenUSB();
        if (g_usbConnected)
            return;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0)
            break;
        pause(int(std::min<long long>(left, m_timings.reopenPollMs)));
    }
    if (m_stop)
        return;
    qDebug() << "[reopen usb] the device is not back on its port after" << m_timings.reopenLimitMs << "ms";
    emit USB_Closed();
}

int DataCommunication::ReceiveHexData()
{
    const int cmd = m_currentCmd;
    const bool start = cmd == int(HidCommand::UpdateStart);
    const int limit = answerLimit(cmd);
    const float limitSeconds = float(limit) * float(m_timings.answerPeriodMs) / 1000.0f;

    // The device went away before its answer to a start command was read: that is the
    // restart the command causes. Take the command as done and carry on once it is back.
    auto restartedUnanswered = [this]() {
        if (m_stop)
            return 0;
        RemoveFirstPacket();
        awaitRestart();
        return 1;
    };

    if (!g_usbConnected)
        return start ? restartedUnanswered() : 0;
    uchar report[g_reportLength];
    for (;;) {
        if (cmd == int(HidCommand::DspErase))
            emit showHexProcess(tr("擦除中..."));

        Status status = Status::Timeout;
        for (int period = 0; period < limit; ++period) {
            status = g_usbReadHandle.read(report, m_timings.answerPeriodMs);
            if (status == Status::Ok)
                break;
            if (lostDevice(status)) {
                if (start)
                    return restartedUnanswered();
                if (g_usbConnected) {
                    g_usbConnected = false;
                    emit USB_Closed();
                }
                return 1;
            }
            if (!g_usbConnected)
                return start ? restartedUnanswered() : 1;
        }

        if (status != Status::Ok) {
            g_usbConnected = false;
            emit USB_Closed();
            if (start)
                awaitRestart();
            return 1;
        }

        storeInputReport(report);
        // Firmware answers start at report byte 1, so their command byte is report byte 9.
        const bool usable = report[1 + HidFrame::CommandOffset] == cmd && TakeInputReport();
        if (usable) {
            if (start)
                awaitRestart();
            return 1;
        }
        emit USB_Closed();

        if (secondsSinceStepStart() > limitSeconds) {
            msleep(ulong(m_timings.giveUpSleepMs));
            if (g_usbConnected)
                emit USB_Closed();
            return 0;
        }
        if (!g_usbConnected)
            return 0;
    }
}
