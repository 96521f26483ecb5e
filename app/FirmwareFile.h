#pragma once

#include <QByteArray>
#include <QtGlobal>

// Part tags of the firmware file, in the order they are looked for (DSP, MCU, panel twice each,
// then A2B). Filled before main runs.
extern const QByteArray g_partTypes[7];

// One firmware file split into what the transfer sends. Pure: reads only its input, so it can
// be run on any bytes without a window or a device.
struct FirmwareFile
{
    enum Result {
        Ok,
        NoPart,       // none of the seven tags
        ShortDsp,     // a DSP part that does not hold the whole DSP region
        MisplacedDsp, // a DSP tag elsewhere than at offset 0: the region would hold other parts
        SecondDsp,    // more than one DSP tag: the image would run past the DSP's address range
    };

    static constexpr int DspRegion = 0x40004;    // tag plus 0x40000 bytes
    static constexpr int DspImageFirst = 4;      // the DSP image is file bytes 4 .. 0x3FFFE
    static constexpr int DspImageSize = 0x3FFFB;
    // Far above any real file; a download that passes it is not a firmware file.
    static constexpr int MaxFileSize = 16 * 1024 * 1024;

    QByteArray dsp;
    QByteArray mcu;
    QByteArray pan;
    QByteArray a2b;
    // Only meaningful for the parts whose flag is set.
    int mcuChecksum = 0;
    int panChecksum = 0;
    int a2bChecksum = 0;
    quint8 flags = 0;   // 0x01 MCU, 0x02 DSP, 0x04 panel, 0x10 A2B
    int mcuStage = 0;
    int panStage = 0;
    int packetTotal = 0;

    // The bytes after the first occurrence of tag, up to the next occurrence of any tag at or
    // after that point, or to the end. Empty when tag does not occur.
    static QByteArray part(const QByteArray &data, const QByteArray &tag);

    // 0x12 XOR every byte from index 4 on.
    static int checksum(const QByteArray &image);

    // Fills *out from the file's bytes; on anything but Ok *out says nothing useful.
    static Result split(const QByteArray &data, FirmwareFile *out);
};
