/*
 * Cuts a firmware file into its parts by searching for four-byte tags, and works out the
 * checksums, flags, stages and packet total that go with them. split() first rejects files whose
 * DSP tags are badly placed, then walks the tag table in order, taking each part through part().
 * That order matters, because a stage depends on flags set by earlier entries.
 */
#include "FirmwareFile.h"

const QByteArray g_partTypes[7] = {
    QByteArrayLiteral("WDSP"), QByteArrayLiteral("WMCU"), QByteArrayLiteral("WPAN"), QByteArrayLiteral("DDSP"),
    QByteArrayLiteral("DMCU"), QByteArrayLiteral("DPAN"), QByteArrayLiteral("WA2B"),
};

namespace {

enum PartKind { Dsp, Mcu, Panel, A2b };

// Parallel to g_partTypes: entry i is the kind of tag i, so both tables must change together.
constexpr PartKind kKinds[7] = {Dsp, Mcu, Panel, Dsp, Mcu, Panel, A2b};
constexpr quint8 FlagMcu = 0x01;
constexpr quint8 FlagDsp = 0x02;
constexpr quint8 FlagPanel = 0x04;
constexpr quint8 FlagA2b = 0x10;

bool startsWithDspTag(const QByteArray &data)
{
    for (int i = 0; i < 7; ++i)
        if (kKinds[i] == Dsp && data.startsWith(g_partTypes[i]))
            return true;
    return false;
}

} // namespace

QByteArray FirmwareFile::part(const QByteArray &data, const QByteArray &tag)
{
    const int at = data.indexOf(tag);
    if (at < 0)
        return QByteArray();
    const int begin = at + tag.size();
    int end = data.size();
    for (const QByteArray &other : g_partTypes) {
        // The part's own tag counts as well, so a repeated tag ends it. In "WMCUabcWPANxy" the
        // part for WMCU starts at 4, WPAN is found at 7, and the result is "abc".
        const int next = data.indexOf(other, begin);
        if (next >= 0 && next < end)
            end = next;
    }
    return data.mid(begin, end - begin);
}

int FirmwareFile::checksum(const QByteArray &image)
{
    int cs = 0x12;
    // The cast keeps bytes from 0x80 up from being sign-extended. An image of four bytes or fewer
    // gives 0x12; bytes 0x10 and 0x03 at indexes 4 and 5 give 0x01.
    for (int i = 4; i < image.size(); ++i)
        cs ^= quint8(image.at(i));
    return cs;
}

FirmwareFile::Result FirmwareFile::split(const QByteArray &data, FirmwareFile *out)
{
    *out = FirmwareFile();
    // The DSP image is cut from the file's start, so a file with a DSP part begins with its
    // tag, and holds no other DSP tag.
    for (int i = 0; i < 7; ++i) {
        if (kKinds[i] == Dsp && data.indexOf(g_partTypes[i], 1) >= 0)
            return startsWithDspTag(data) ? SecondDsp : MisplacedDsp;
    }
    for (int i = 0; i < 7; ++i) {
        const QByteArray bytes = part(data, g_partTypes[i]);
        // A tag with nothing behind it sets no flag, so a file holding only such tags ends as
        // NoPart.
        if (bytes.isEmpty())
            continue;
        switch (kKinds[i]) {
        case Dsp:
            // The image is the fixed region after the tag at offset 0; a part that ends
            // before the region does would have it read past the part, or past the file.
            if (bytes.size() < DspRegion - 4)
                return ShortDsp;
            out->dsp += data.mid(DspImageFirst, DspImageSize);
            out->flags |= FlagDsp;
            out->mcuStage = 1;
            break;
        case Mcu:
            // When both MCU tags have bytes, the later table entry replaces the earlier one's
            // image and checksum.
            out->mcu = bytes;
            out->mcuChecksum = checksum(bytes);
            out->flags |= FlagMcu;
            break;
        case Panel:
            out->pan = bytes;
            out->panChecksum = checksum(bytes);
            if (out->flags & FlagMcu)
                out->mcuStage = 1;
            out->flags |= FlagPanel;
            break;
        case A2b:
            out->a2b = bytes;
            out->a2bChecksum = checksum(bytes);
            if (out->flags & FlagMcu)
                out->mcuStage = 1;
            if (out->flags & FlagPanel)
                out->panStage = 1;
            out->flags |= FlagA2b;
            break;
        }
    }
    if (out->flags == 0)
        return NoPart;

    const quint32 size = quint32(data.size());
    // The subtraction cannot wrap: an accepted DSP part starts at offset 0 and fills the whole
    // region. A 262628-byte file with DSP and MCU leaves 480 bytes, so 10 + 5957 + 6 = 5973; a
    // 1000-byte file with a panel and no DSP gives 20 + 9 = 29.
    quint32 total = (out->flags & FlagDsp) ? (size - quint32(DspRegion)) / 48 + 5957 : size / 48;
    total += (out->flags & (FlagPanel | FlagA2b)) ? 9 : 6;
    out->packetTotal = int(total);
    return Ok;
}
