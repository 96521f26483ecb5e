#include "DataCommunication.h"

#include "BufDataProce.h"
#include "FirmwareState.h"
#include "ModelCatalogue.h"

#include <QDebug>
#include <QMutexLocker>

#include <algorithm>
#include <cstring>

QList<QList<uchar>> g_sendList;
QList<int> g_cmdList;
QMutex g_sendListLock;

namespace {

constexpr int VersionBytes = 11;
constexpr int SerialBytes = 48;

// m_frame starts at the 0xEE, so frame byte k is m_frame[k - 3].
constexpr int FrameShift = 3;
constexpr int LengthAt = HidFrame::LengthOffset - FrameShift;
constexpr int KindAt = HidFrame::KindOffset - FrameShift;
constexpr int ClassAt = HidFrame::ClassOffset - FrameShift;
constexpr int CommandAt = HidFrame::CommandOffset - FrameShift;
constexpr int PayloadAt = HidFrame::HeaderSize - FrameShift;

} // namespace

DataCommunication::DataCommunication(QObject *parent)
    : QThread(parent)
    , m_timings(g_deviceTimings)
{
    g_frameHeader[0] = HidFrame::SyncByte;
    g_frameHeader[1] = HidFrame::SyncByte;
    g_frameHeader[2] = HidFrame::SyncByte;
    g_frameHeader[3] = HidFrame::SyncLast;
    m_bufData = new BufDataProce;
}

DataCommunication::~DataCommunication()
{
    requestInterruption();
    quit();
    wait();
    delete m_bufData;
}

bool DataCommunication::ReadSystemInfo()
{
    {
        QMutexLocker lock(&g_sendListLock);
        g_sendList.clear();
        g_cmdList.clear();
    }
    g_modelMatched = false;
    m_modelVersions.clear();
    for (const MachineInfo &row : qAsConst(g_machineList))
        m_modelVersions.append(row.mcuVersion);
    QueueReadCmd(HidFrame::RequestClass, int(HidCommand::SystemInfo), int(HidTarget::Main), 0);
    return true;
}

void DataCommunication::QueueReadCmd(int cls, int cmd, int target, int arg)
{
    g_frameHeader[HidFrame::KindOffset] = uchar(HidFrameKind::ReadRequest);
    g_frameHeader[HidFrame::ConstantOffset] = HidFrame::RequestConstant;
    g_frameHeader[HidFrame::ArgumentOffset] = uchar(arg);
    g_frameHeader[HidFrame::ClassOffset] = uchar(cls);
    g_frameHeader[HidFrame::CommandOffset] = uchar(cmd);
    g_frameHeader[HidFrame::TargetOffset] = uchar(target);
    g_frameHeader[10] = 0;
    g_frameHeader[HidFrame::LengthOffset] = 8;
    g_frameHeader[HidFrame::LengthOffset + 1] = 0;
    const QList<uchar> frame = m_bufData->PackData(false, 0);
    QMutexLocker lock(&g_sendListLock);
    g_sendList.append(frame);
    g_cmdList.append(cmd);
}

void DataCommunication::RemoveFirstPacket()
{
    QMutexLocker lock(&g_sendListLock);
    if (!g_sendList.isEmpty()) {
        g_sendList.removeFirst();
        g_cmdList.removeFirst();
    }
}

void DataCommunication::StopThread()
{
    qDebug() << "stoping...Thread!";
    {
        QMutexLocker lock(&g_sendListLock);
        g_sendList.clear();
        g_cmdList.clear();
    }
    m_stop = true;
}

int DataCommunication::frontCommand() const
{
    QMutexLocker lock(&g_sendListLock);
    return g_cmdList.isEmpty() ? -1 : g_cmdList.first();
}

void DataCommunication::resetAssembler()
{
    m_frameFill = 0;
    m_synced = false;
}

bool DataCommunication::TakeInputReport()
{
    {
        QMutexLocker lock(&g_reportLock);
        std::memcpy(m_staging, g_inputReport + 1, StagingSize);
        std::memset(g_inputReport + 1, 0, StagingSize);
    }
    return AssembleFrame(StagingSize) != 0;
}

int DataCommunication::AssembleFrame(int n)
{
    n = std::clamp(n, 0, int(StagingSize));
    for (int i = 0; i < n; ++i) {
        const uchar b = m_staging[i];
        m_staging[i] = 0;
        if (!m_synced) {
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
        if (m_frameFill <= LengthAt + 1)
            continue;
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

int DataCommunication::ParseFrame()
{
    const int end = m_frameEnd;
    uchar check = 0;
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
        ++m_answered;
        emit submitPersent(m_answered);
        if (frontCommand() == int(HidCommand::UpdateEnd)) {
            emit submitPersent(g_hexPacketTotal);
            emit closeUpDateHex();
        }
    }

    switch (HidFrameKind(g_recvHead.kind)) {
    case HidFrameKind::RejectAnswer:
        return 0;
    case HidFrameKind::DataAnswer:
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

    switch (HidCommand(g_recvHead.command)) {
    case HidCommand::SystemInfo: {
        const char *text = reinterpret_cast<const char *>(payload);
        const int textLen = int(strnlen(text, VersionBytes));
        const QString version = QString::fromUtf8(text, textLen);
        g_deviceVersion = version;
        qDebug() << "version----:" << version;
        const QString key = version.left(8);
        for (int row = 0; row < m_modelVersions.size(); ++row) {
            if (m_modelVersions.at(row).contains(key, Qt::CaseSensitive)) {
                g_modelMatched = true;
                g_selectedModelIndex = row;
                qDebug() << "@@@@@@@  ModelIndex  @@@@@@" << row;
                emit readSysDataOver();
                return 1;
            }
        }
        g_deviceVersion.clear();
        emit USB_Closed();
        break;
    }
    case HidCommand::Serial:
        std::memcpy(g_deviceSerial, payload, SerialBytes);
        qDebug() << "serial" << GetDeviceSerial();
        emit readSysDataOver();
        break;
    default:
        break;
    }
    return 1;
}
