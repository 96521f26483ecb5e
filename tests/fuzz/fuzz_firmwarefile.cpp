// Firmware files: the split into parts with their checksums, flags, stages and the expected
// number of answered frames, and the part cut for every tag. The first byte's low bit puts a
// whole DSP region (the rest of the input, repeated) in front, which no small input holds.
#include "FirmwareFile.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const QByteArray rest(reinterpret_cast<const char *>(data + 1), int(size - 1));
    QByteArray bytes;
    if (data[0] & 1) {
        bytes = QByteArray(FirmwareFile::DspRegion, '\0');
        std::memcpy(bytes.data(), "WDSP", 4);
        // Filled by doubling what is there: a byte-wise repeat would cost more than the split.
        int filled = 4;
        if (!rest.isEmpty()) {
            const int first = qMin(rest.size(), FirmwareFile::DspRegion - 4);
            std::memcpy(bytes.data() + 4, rest.constData(), size_t(first));
            for (int n = first; filled + n < FirmwareFile::DspRegion; n *= 2) {
                const int copy = qMin(n, FirmwareFile::DspRegion - 4 - n);
                std::memcpy(bytes.data() + 4 + n, bytes.constData() + 4, size_t(copy));
                filled = 4 + n + copy;
            }
        }
    }
    bytes += rest;
    for (const QByteArray &tag : g_partTypes) {
        const QByteArray part = FirmwareFile::part(bytes, tag);
        // A part is a piece of the file, after its tag.
        if (part.size() > bytes.size() - tag.size() && !part.isEmpty())
            std::abort();
    }

    FirmwareFile file;
    if (FirmwareFile::split(bytes, &file) != FirmwareFile::Ok)
        return 0;
    // What the flags announce is there, with the checksum of what is sent.
    if ((file.flags & 0x01) && (file.mcu.isEmpty() || file.mcuChecksum != FirmwareFile::checksum(file.mcu)))
        std::abort();
    if ((file.flags & 0x04) && (file.pan.isEmpty() || file.panChecksum != FirmwareFile::checksum(file.pan)))
        std::abort();
    if ((file.flags & 0x10) && (file.a2b.isEmpty() || file.a2bChecksum != FirmwareFile::checksum(file.a2b)))
        std::abort();
    // One DSP region, the one at the file's start.
    if ((file.flags & 0x02) && (file.dsp.size() != FirmwareFile::DspImageSize
                                || !(bytes.startsWith("WDSP") || bytes.startsWith("DDSP"))))
        std::abort();
    if (file.flags == 0 || file.packetTotal <= 0 || file.mcuStage < 0 || file.panStage < 0)
        std::abort();
    return 0;
}
