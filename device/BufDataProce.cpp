/*
 * Builds device frames and splits them into output reports. PackData copies the global header
 * template, has fillPayload add the payload during a firmware update, and seals the frame;
 * SetSendData then loads a packet that GetNextReport hands out piece by piece. The images,
 * checksums and DSP address are globals, so the header must be complete before PackData, and
 * packing a chunk also advances the update.
 */
#include "BufDataProce.h"

#include "FirmwareState.h"
#include "HidFrame.h"


#include <algorithm>
#include <cstring>
#include <vector>

namespace {

constexpr int ChunkSize = 48;
constexpr int DspDataSize = 44;

// Lowest byte first whatever the host's order: 300 (0x12C) becomes 2C 01 00 00.
void putLe32(uchar *out, quint32 v)
{
    for (int i = 0; i < 4; ++i)
        out[i] = uchar(v >> (8 * i));
}

QByteArray &partImage(uchar target)
{
    return target == uchar(HidTarget::A2b) ? g_a2bImage : g_panImage;
}

// Payload of the chunk commands: a full chunk takes a whole payload, a last chunk is 0xFF filler
// with the n bytes left in front.
void fillChunk(QByteArray &image, uchar *payload, int len, bool last, int n)
{
    if (!last) {
        takeImageBytes(image, payload, std::min(len, ChunkSize));
        return;
    }
    std::memset(payload, 0xFF, size_t(std::min(len, ChunkSize)));
    takeImageBytes(image, payload, std::clamp(n, 0, std::min(len, ChunkSize)));
}

void fillDspChunk(uchar *payload, int len, bool last, int n)
{
    uchar address[4];
    putLe32(address, g_dspAddress);
    std::memcpy(payload, address, size_t(std::min(len, 4)));
    // Bytes behind the n image bytes are not 0xFF here: they keep the frame's zeros, or address
    // bytes when n is below 4.
    if (last) {
        // The bytes left go over the address; the address stays where it is.
        takeImageBytes(g_dspImage, payload, std::clamp(n, 0, std::min(len, ChunkSize)));
        return;
    }
    if (len > 4)
        takeImageBytes(g_dspImage, payload + 4, std::min(len - 4, DspDataSize));
    g_dspAddress += DspDataSize;
}

void fillPayload(uchar command, uchar target, uchar *payload, int len, bool last, int n)
{
    switch (HidCommand(command)) {
    case HidCommand::PartHeader:
        takeImageBytes(partImage(target), payload, std::min(len, 4));
        break;
    case HidCommand::PartData:
        fillChunk(partImage(target), payload, len, last, n);
        break;
    case HidCommand::PartChecksum:
        if (len > 0)
            payload[0] = uchar(target == uchar(HidTarget::A2b) ? g_a2bChecksum : g_panChecksum);
        break;
    case HidCommand::UpdateStart:
        if (len > 0)
            payload[0] = g_hexPartFlags;
        break;
    case HidCommand::McuHeader:
        takeImageBytes(g_mcuImage, payload, std::min(len, 4));
        break;
    case HidCommand::McuData:
        fillChunk(g_mcuImage, payload, len, last, n);
        break;
    case HidCommand::UpdateEnd:
        if (len > 0)
            payload[0] = uchar(g_mcuChecksum);
        break;
    case HidCommand::DspData:
        fillDspChunk(payload, len, last, n);
        break;
    default: // erase, connect and anything else: zero payload
        break;
    }
}

} // namespace

BufDataProce::BufDataProce(QObject *parent)
    : QObject(parent)
{
}

// Const covers the object only: header and chunk commands take bytes off global images, so pack
// each frame once and in sending order.
QList<uchar> BufDataProce::PackData(bool last, int n) const
{
    const int len = g_frameHeader[HidFrame::LengthOffset] | (g_frameHeader[HidFrame::LengthOffset + 1] << 8);
    std::vector<uchar> frame(size_t(len + HidFrame::Overhead), 0);
    std::memcpy(frame.data(), g_frameHeader, HidFrame::HeaderSize);

    if (g_firmwareUpdating.load())
        fillPayload(frame[HidFrame::CommandOffset], frame[HidFrame::TargetOffset],
                    frame.data() + HidFrame::HeaderSize, len, last, n);

    // Has to follow fillPayload, since the XOR runs from the kind byte through the last payload
    // byte; 01, 03 and 10 hex would give 12.
    uchar check = 0;
    for (int i = HidFrame::KindOffset; i < HidFrame::HeaderSize + len; ++i)
        check ^= frame[size_t(i)];
    frame[size_t(HidFrame::HeaderSize + len)] = check;
    frame[size_t(HidFrame::HeaderSize + len + 1)] = HidFrame::EndByte;

    QList<uchar> out;
    out.reserve(int(frame.size()));
    for (uchar b : frame)
        out.append(b);
    return out;
}

void BufDataProce::SetSendData(const QList<uchar> &packet, int n)
{
    n = std::clamp(n, 0, std::min(int(packet.size()), BufferSize));
    for (int i = 0; i < n; ++i)
        m_buffer[i] = packet.at(i);
    m_index = 0;
    m_length = n;
}

bool BufDataProce::GetNextReport()
{
    if (m_index >= m_length)
        return false;
    // Byte 0 of a report is kept at 0, so one carries g_reportLength - 1 bytes: if that were 64, a
    // 100 byte packet would go out as 64 and 36.
    const int end = std::min(m_index + g_reportLength - 1, m_length);
    std::lock_guard<std::mutex> lock(g_reportLock);
    // Clears what the previous report left, so a short last one is padded with zeros.
    std::memset(g_outputReport, 0, sizeof g_outputReport);
    std::memcpy(g_outputReport + 1, m_buffer + m_index, size_t(end - m_index));
    m_index = end;
    return true;
}
