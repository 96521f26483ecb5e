#pragma once

#include <QtGlobal>

#include <mutex>

// Frame bytes of the device link, both directions:
//   0..3 sync 6F 6F 6F EE | 4 kind | 5 0x01 | 6 argument | 7 class | 8 command | 9 target
//   10..11 reserved | 12..13 payload length L (LE) | 14.. payload | 14+L check | 15+L end 0xAA
// The check is the XOR of bytes 4 .. 13+L. A report is 65 bytes: id 0x00, then 64 frame bytes.

enum class HidFrameKind : uchar {
    ReadRequest = 0xA2,
    WriteRequest = 0xA1,
    DataAnswer = 0x53,   // 'S'
    DoneAnswer = 0x51,   // 'Q'
    RejectAnswer = 0x52, // 'R'
};

enum class HidCommand : uchar {
    SystemInfo = 0x04,
    Serial = 0x12,
    PartHeader = 0x31,
    PartData = 0x32,
    PartChecksum = 0x33,
    UpdateStart = 0x36,
    McuHeader = 0x37,
    McuData = 0x38,
    UpdateEnd = 0x39,
    DspErase = 0x3A,
    DspData = 0x3B,
    Connect = 0xFF, // queued only; the connect reports are written in its place
};

enum class HidTarget : uchar {
    Main = 0x00, // MCU, DSP and every normal-mode request
    Panel = 0x04,
    A2b = 0x10,
};

// Layout of a frame, and the header fields of a received one (kind, class, command).
struct HidFrame
{
    static constexpr uchar SyncByte = 0x6F;
    static constexpr uchar SyncLast = 0xEE;
    static constexpr uchar EndByte = 0xAA;
    static constexpr uchar RequestConstant = 0x01;
    static constexpr uchar RequestClass = 0x09;

    static constexpr int KindOffset = 4;
    static constexpr int ConstantOffset = 5;
    static constexpr int ArgumentOffset = 6;
    static constexpr int ClassOffset = 7;
    static constexpr int CommandOffset = 8;
    static constexpr int TargetOffset = 9;
    static constexpr int LengthOffset = 12;
    static constexpr int HeaderSize = 14;   // also the payload offset
    static constexpr int Overhead = 16;     // header, check and end byte

    uchar kind = 0;
    uchar cls = 0;
    uchar command = 0;
};

constexpr int g_reportLength = 65;

// Template of the next frame to build: frame bytes 0..13.
extern uchar g_frameHeader[HidFrame::HeaderSize];

// Report buffers of the device worker. Touch them only while holding g_reportLock;
// clear them with clearReportBuffers(), which is safe while a worker runs.
extern uchar g_outputReport[g_reportLength];
extern uchar g_inputReport[g_reportLength];

// Header of the last complete frame received; worker thread only.
extern HidFrame g_recvHead;

extern std::mutex g_reportLock;

// Zeroes both report buffers (done when the device is closed).
void clearReportBuffers();
