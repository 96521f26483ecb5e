// The firmware file split: parts by their tags, checksums, flags, start stages, packet total.
#include "FirmwareFile.h"

#include <QtTest>

namespace {

// Neighbouring bytes differ by +7, or by -54 where the remainder wraps, and the first two letters
// of a tag never do: 'W' to 'M' is -10, 'W' to 'D' -19, 'D' to 'M' +9. So the filler holds no tag,
// and each row alone decides where tags stand.
QByteArray bytes(int size, char seed)
{
    QByteArray out(size, 0);
    for (int i = 0; i < size; ++i)
        out[i] = char(seed + (i * 7) % 61); // never spells a tag: all below 'D'
    return out;
}

// A DSP region (tag at 0, then 0x40000 bytes) followed by further bytes.
QByteArray dspFile(const QByteArray &tail)
{
    // The tail starts at 4 + 0x40000 = 0x40004 (262,148), so a tail of 1000 bytes makes a file of
    // 263,148.
    return QByteArray("WDSP") + bytes(0x40000, 1) + tail;
}

} // namespace

// split() runs once per row of split_data() and compares only whether there is a DSP image;
// dspImageIsTheFixedRegion() compares its bytes.
class TestFirmwareFile : public QObject
{
    Q_OBJECT

private slots:
    void split_data();
    void split();
    void dspImageIsTheFixedRegion();
};

void TestFirmwareFile::split_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<int>("result");
    // The bits in these rows: 0x01 MCU, 0x02 DSP, 0x04 panel, 0x10 A2B; MCU with panel gives 0x05.
    QTest::addColumn<int>("flags");
    QTest::addColumn<QByteArray>("mcu");
    QTest::addColumn<QByteArray>("pan");
    QTest::addColumn<QByteArray>("a2b");
    // The checksums written as numbers are 0x12 XORed with the part's bytes from the fifth on:
    // "ABCDxyz" gives 0x12 ^ 'x' ^ 'y' ^ 'z' = 0x69, while "1234" has no fifth byte and stays
    // 0x12.
    QTest::addColumn<int>("mcuChecksum"); // -1: not compared (no such part)
    QTest::addColumn<int>("panChecksum");
    // In the Ok rows the MCU stage is 1 where another part accompanies the MCU, else 0; the panel
    // stage is 1 only in the row that has both panel and A2B.
    QTest::addColumn<int>("mcuStage");
    QTest::addColumn<int>("panStage");
    // Without a DSP part the totals fit the file size / 48, fraction dropped, plus 6 for an MCU
    // alone or plus 9 once a panel or A2B part is there: 1000 / 48 = 20 gives 26, 500 / 48 = 10
    // gives 19.
    QTest::addColumn<int>("total");

    const QByteArray none;
    QTest::newRow("MCU and panel, 21 bytes")
        << QByteArray("WMCUABCDxyzWPAN1234pq") << int(FirmwareFile::Ok) << 0x05 << QByteArray("ABCDxyz")
        << QByteArray("1234pq") << none << 0x69 << 0x13 << 1 << 0 << 9;
    // The expected checksum of this part comes from checksum() itself, so such rows show that
    // split() feeds it the right bytes; the short rows with literal values check the sum.
    const QByteArray mcu996 = bytes(996, 'A');
    QTest::newRow("MCU only, 1000 bytes") << QByteArray("WMCU") + mcu996 << int(FirmwareFile::Ok) << 0x01 << mcu996
                                          << none << none << FirmwareFile::checksum(mcu996) << -1 << 0 << 0 << 26;
    const QByteArray pan496 = bytes(496, 'B');
    QTest::newRow("panel only, 500 bytes") << QByteArray("WPAN") + pan496 << int(FirmwareFile::Ok) << 0x04 << none
                                           << pan496 << none << -1 << FirmwareFile::checksum(pan496) << 0 << 0 << 19;
    QTest::newRow("DSP and MCU, 263,148 bytes")
        << dspFile(QByteArray("WMCU") + mcu996) << int(FirmwareFile::Ok) << 0x03 << mcu996 << none << none
        << FirmwareFile::checksum(mcu996) << -1 << 1 << 0 << 5983;
    QTest::newRow("four-byte MCU part") << QByteArray("WMCU1234") << int(FirmwareFile::Ok) << 0x01
                                        << QByteArray("1234") << none << none << 0x12 << -1 << 0 << 0 << 6;
    // The tag inside the MCU data ends it; that tag's part starts there.
    QTest::newRow("tag inside data") << QByteArray("WMCUab12WPANcd34") << int(FirmwareFile::Ok) << 0x05
                                     << QByteArray("ab12") << QByteArray("cd34") << none << 0x12
                                     << 0x12 << 1 << 0 << 9;
    // Only the first occurrence of a tag counts.
    QTest::newRow("first occurrence counts") << QByteArray("WPANp1p2WMCUm1m2WPANzz") << int(FirmwareFile::Ok)
                                             << 0x05 << QByteArray("m1m2") << QByteArray("p1p2") << none
                                             << (0x12 ^ 0) << (0x12 ^ 0) << 1 << 0 << 9;
    // The WMCU part comes first and has data, yet only the bytes after DMCU become the MCU image:
    // the spelling outranks the position.
    QTest::newRow("DMCU wins over WMCU") << QByteArray("WMCUwwwwWWDMCUddddDD") << int(FirmwareFile::Ok) << 0x01
                                         << QByteArray("ddddDD") << none << none << (0x12 ^ 'D' ^ 'D') << -1 << 0
                                         << 0 << 6;
    QTest::newRow("A2B after panel after MCU")
        << QByteArray("WMCUm1m2m3WPANp1p2WA2Ba1a2a3") << int(FirmwareFile::Ok) << 0x15 << QByteArray("m1m2m3")
        << QByteArray("p1p2") << QByteArray("a1a2a3") << (0x12 ^ 'm' ^ '3') << (0x12 ^ 0) << 1 << 1 << 29 / 48 + 9;
    QTest::newRow("A2B only") << QByteArray("WA2Bxxxxyy") << int(FirmwareFile::Ok) << 0x10 << none << none
                              << QByteArray("xxxxyy") << -1 << -1 << 0 << 0 << 9;
    // The whole file is longer than 0x40004 bytes, but the region is measured up to the next tag,
    // here after 0x100 bytes.
    QTest::newRow("DSP part cut short by a tag")
        << QByteArray("WDSP") + bytes(0x100, 1) + QByteArray("WMCU") + bytes(0x40000, 2)
        << int(FirmwareFile::ShortDsp) << 0 << none << none << none << -1 << -1 << 0 << 0 << 0;
    QTest::newRow("DSP file shorter than its region") << QByteArray("WDSP") + bytes(1000, 1)
                                                      << int(FirmwareFile::ShortDsp) << 0 << none << none << none
                                                      << -1 << -1 << 0 << 0 << 0;
    // The DSP region is cut from the file's start: a DSP tag anywhere else would put other
    // parts' bytes into the DSP image.
    QTest::newRow("DSP tag after an MCU part")
        << QByteArray("WMCU") + bytes(100, 'A') + QByteArray("WDSP") + bytes(0x40000, 1)
        << int(FirmwareFile::MisplacedDsp) << 0 << none << none << none << -1 << -1 << 0 << 0 << 0;
    QTest::newRow("DDSP tag after an MCU part")
        << QByteArray("WMCU") + bytes(100, 'A') + QByteArray("DDSP") + bytes(0x40000, 1)
        << int(FirmwareFile::MisplacedDsp) << 0 << none << none << none << -1 << -1 << 0 << 0 << 0;
    // The region is empty as well, but the wrong position is what gets reported, not the missing
    // length.
    QTest::newRow("DSP tag alone at the end") << QByteArray("WMCU") + mcu996 + QByteArray("WDSP")
                                              << int(FirmwareFile::MisplacedDsp) << 0 << none << none << none
                                              << -1 << -1 << 0 << 0 << 0;
    // A second region would run past the DSP's address range.
    QTest::newRow("both DSP tags") << dspFile(QByteArray("DDSP") + bytes(0x40000, 3))
                                   << int(FirmwareFile::SecondDsp) << 0 << none << none << none << -1 << -1 << 0
                                   << 0 << 0;
    QTest::newRow("both DSP tags, DDSP first") << QByteArray("DDSP") + bytes(0x40000, 1) + QByteArray("WDSP")
                                                      + bytes(0x40000, 3)
                                               << int(FirmwareFile::SecondDsp) << 0 << none << none << none << -1
                                               << -1 << 0 << 0 << 0;
    // "First occurrence counts" does not extend to the DSP: a repeated tag refuses the whole file.
    QTest::newRow("DSP tag twice") << dspFile(QByteArray("WMCU") + mcu996 + QByteArray("WDSP") + bytes(0x40000, 3))
                                   << int(FirmwareFile::SecondDsp) << 0 << none << none << none << -1 << -1 << 0
                                   << 0 << 0;
    // Other spellings of both tags with the sizes of the "DSP and MCU, 263,148 bytes" row, so
    // flags, stage and total must match that row.
    QTest::newRow("DDSP region and MCU") << QByteArray("DDSP") + bytes(0x40000, 1) + QByteArray("DMCU") + mcu996
                                         << int(FirmwareFile::Ok) << 0x03 << mcu996 << none << none
                                         << FirmwareFile::checksum(mcu996) << -1 << 1 << 0 << 5983;
    QTest::newRow("no known part") << QByteArray("XMCU0123456789") << int(FirmwareFile::NoPart) << 0 << none << none
                                   << none << -1 << -1 << 0 << 0 << 0;
    // No byte follows the tag, so the part counts as absent, and with nothing else in the file the
    // result is NoPart.
    QTest::newRow("tag alone is an empty part") << QByteArray("0123456789WMCU") << int(FirmwareFile::NoPart) << 0
                                                << none << none << none << -1 << -1 << 0 << 0 << 0;
}

void TestFirmwareFile::split()
{
    QFETCH(QByteArray, file);
    QFETCH(int, result);
    QFETCH(int, flags);
    QFETCH(QByteArray, mcu);
    QFETCH(QByteArray, pan);
    QFETCH(QByteArray, a2b);
    QFETCH(int, mcuChecksum);
    QFETCH(int, panChecksum);
    QFETCH(int, mcuStage);
    QFETCH(int, panStage);
    QFETCH(int, total);

    FirmwareFile out;
    QCOMPARE(int(FirmwareFile::split(file, &out)), result);
    // After a refusal nothing in out is compared; the zeros and empty arrays of the refused rows
    // only fill their columns.
    if (result != FirmwareFile::Ok)
        return;
    QCOMPARE(int(out.flags), flags);
    QCOMPARE(out.mcu, mcu);
    QCOMPARE(out.pan, pan);
    QCOMPARE(out.a2b, a2b);
    if (mcuChecksum >= 0)
        QCOMPARE(out.mcuChecksum, mcuChecksum);
    if (panChecksum >= 0)
        QCOMPARE(out.panChecksum, panChecksum);
    QCOMPARE(out.mcuStage, mcuStage);
    QCOMPARE(out.panStage, panStage);
    QCOMPARE(out.packetTotal, total);
    // The table has no DSP column: flag 0x02 and a non-empty image must come together.
    QCOMPARE(out.dsp.isEmpty(), !(flags & 0x02));
}

void TestFirmwareFile::dspImageIsTheFixedRegion()
{
    const QByteArray file = dspFile(QByteArray("WMCU") + bytes(996, 'A'));
    FirmwareFile out;
    QCOMPARE(int(FirmwareFile::split(file, &out)), int(FirmwareFile::Ok));
    // File bytes 4 .. 0x3FFFE: the last bytes of the region before the MCU tag are not sent.
    QCOMPARE(out.dsp.size(), 0x3FFFB);
    // 0x3FFFB bytes from offset 4 end at 0x3FFFE, so the five bytes 0x3FFFF to 0x40003 that
    // dspFile() also wrote stay out.
    QCOMPARE(out.dsp, file.mid(4, 0x3FFFB));
}

QTEST_APPLESS_MAIN(TestFirmwareFile)
#include "tst_firmwarefile.moc"
