/*
 * Checks the wire format in both directions without a device: BufDataProce builds request frames
 * and cuts them into 65-byte output reports, and DataCommunication puts input reports together
 * into answers. The code under test works on globals, so builder tests fill the frame header,
 * images, checksums and address before calling PackData, while receiver tests go through feed(),
 * which calls TakeInputReport on the test's own thread; the worker thread is not started. init()
 * sets known values before each test function or data row, and cleanup() empties the images and
 * the request lists after it.
 */
#include "BufDataProce.h"
#include "DataCommunication.h"
#include "FirmwareState.h"
#include "HidFrame.h"
#include "ModelCatalogue.h"
#include "AnswerFrame.h"

#include <QtTest>

#include <cstring>
#include <random>

namespace {

using AnswerFrame::bytes;

QByteArray counting(int n, int from = 0)
{
    QByteArray out;
    for (int i = 0; i < n; ++i)
        out.append(char(from + i));
    return out;
}

QByteArray toBytes(const QList<uchar> &list)
{
    QByteArray out;
    for (uchar b : list)
        out.append(char(b));
    return out;
}

using AnswerFrame::answer;

// Kind 0x51 with class 0x09 is the answer that completes a request. With the default payload the
// frame is 14 + 8 + 2 = 24 bytes, so it fits one report with room to spare.
QByteArray doneAnswer(int cmd = 0x04, const QByteArray &payload = QByteArray(8, 0))
{
    return answer(0x51, 0x09, cmd, payload);
}

// Puts up to 64 data bytes into the input report and lets the worker take it.
bool feed(DataCommunication &dc, const QByteArray &data)
{
    std::memset(g_inputReport, 0, sizeof g_inputReport);
    std::memcpy(g_inputReport + 1, data.constData(), size_t(qMin(data.size(), 64)));
    const bool accepted = dc.TakeInputReport();
    // TakeInputReport has to leave the report zeroed whether or not it accepts a frame. qFatal is
    // used because QVERIFY returns without a value, which a function returning bool does not
    // allow.
    for (int i = 0; i < g_reportLength; ++i) {
        if (g_inputReport[i] != 0)
            qFatal("input report byte %d not cleared", i);
    }
    return accepted;
}

// Must run before PackData, which takes the command, target and payload length from this global
// header. The length is stored low byte first in the last two bytes: 48 gives 0x30 0x00.
void setHeader(int kind, int cmd, int target, int len)
{
    const uchar header[HidFrame::HeaderSize] = {0x6F, 0x6F, 0x6F, 0xEE, uchar(kind), 0x01, 0x00, 0x09,
                                                uchar(cmd), uchar(target), 0, 0, uchar(len), uchar(len >> 8)};
    std::memcpy(g_frameHeader, header, sizeof header);
}

// A frame is 14 header bytes, the payload, a check byte and 0xAA, hence len + 16. The check byte
// is the XOR from byte 4 to the end of the payload, so the four sync bytes are left out. The size
// is compared first, because a failure there leaves this function before the reads by index.
void verifyFrameShape(const QByteArray &frame, int len)
{
    QCOMPARE(frame.size(), len + 16);
    QCOMPARE(frame.left(14), QByteArray(reinterpret_cast<const char *>(g_frameHeader), 14));
    uchar check = 0;
    for (int i = 4; i < 14 + len; ++i)
        check ^= uchar(frame[i]);
    QCOMPARE(uchar(frame[14 + len]), check);
    QCOMPARE(uchar(frame[15 + len]), uchar(0xAA));
}

// Names the image a command is expected to take its bytes from. For 0x31 and 0x32 the target
// decides between two images. Commands without image data get a static array instead, so
// payloads() can assign and compare through the reference in each row without changing a real
// image.
QByteArray &imageFor(int cmd, int target)
{
    static QByteArray none;
    switch (cmd) {
    case 0x31:
    case 0x32:
        return target == 0x10 ? g_a2bImage : g_panImage;
    case 0x37:
    case 0x38:
        return g_mcuImage;
    case 0x3B:
        return g_dspImage;
    default:
        return none;
    }
}

void queueCount(int expected)
{
    std::lock_guard<std::mutex> lock(g_sendListLock);
    QCOMPARE(g_sendList.size(), expected);
    QCOMPARE(g_cmdList.size(), expected);
}

} // namespace

class TestFrames : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void systemInfoRequest();
    void exactFrames_data();
    void exactFrames();
    void payloads_data();
    void payloads();
    void cutting_data();
    void cutting();

    void assembler_data();
    void assembler();
    void shortVersionAnswerReadsNoCheckByte();
    void serialAnswer_data();
    void serialAnswer();
    void adversarialStream();
};

// Some rows expect these values back: 0x3C and 0x5A as the panel and A2B checksums, 0x13 as the
// part flags. 0x1A5 is wider than a byte, so the update end can show that just 0xA5 is sent. Tests
// that need firmware mode switch it on themselves.
void TestFrames::init()
{
    g_firmwareUpdating = false;
    g_dspAddress = 0;
    g_mcuChecksum = 0x1A5;
    g_panChecksum = 0x3C;
    g_a2bChecksum = 0x5A;
    g_hexPartFlags = 0x13;
    g_machineList.clear();
}

// A request left in the global lists would be counted by the next row, where assembler() expects
// just the one it queues. The lock covers both lists until the function ends.
void TestFrames::cleanup()
{
    g_firmwareUpdating = false;
    g_dspImage.clear();
    g_mcuImage.clear();
    g_panImage.clear();
    g_a2bImage.clear();
    std::lock_guard<std::mutex> lock(g_sendListLock);
    g_sendList.clear();
    g_cmdList.clear();
}

// Follows one request from the queue to the report: ReadSystemInfo queues a finished 24-byte
// packet, and the cutter puts it behind a zero report number and pads with 40 zeros to 65 bytes.
// The second GetNextReport must find nothing left.
void TestFrames::systemInfoRequest()
{
    DataCommunication dc;
    QVERIFY(dc.ReadSystemInfo());
    QList<uchar> packet;
    {
        std::lock_guard<std::mutex> lock(g_sendListLock);
        QCOMPARE(g_cmdList, QList<int>{0x04});
        packet = g_sendList.first();
    }
    const QByteArray expected = bytes({0x6F, 0x6F, 0x6F, 0xEE, 0xA2, 0x01, 0x00, 0x09, 0x04, 0x00, 0x00, 0x00, 0x08, 0x00})
                                + QByteArray(8, 0) + bytes({0xA6, 0xAA});
    QCOMPARE(toBytes(packet), expected);

    BufDataProce cutter;
    cutter.SetSendData(packet, packet.size());
    QVERIFY(cutter.GetNextReport());
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(g_outputReport), 65), QByteArray(1, 0) + expected + QByteArray(40, 0));
    QVERIFY(!cutter.GetNextReport());
}

// Whole frames as literal bytes, independent of the XOR loop in verifyFrameShape(). In the first
// row 0xA1 ^ 0x01 ^ 0x09 ^ 0x36 ^ 0x10 ^ 0x03 = 0x8C.
void TestFrames::exactFrames_data()
{
    QTest::addColumn<int>("cmd");
    QTest::addColumn<int>("len");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("update start, parts 0x03")
        << 0x36 << 16
        << bytes({0x6F, 0x6F, 0x6F, 0xEE, 0xA1, 0x01, 0x00, 0x09, 0x36, 0x00, 0x00, 0x00, 0x10, 0x00, 0x03})
               + QByteArray(15, 0) + bytes({0x8C, 0xAA});
    QTest::newRow("update end, checksum 0x1A5 sends its low byte")
        << 0x39 << 1
        << bytes({0x6F, 0x6F, 0x6F, 0xEE, 0xA1, 0x01, 0x00, 0x09, 0x39, 0x00, 0x00, 0x00, 0x01, 0x00, 0xA5,
                  0xA1 ^ 0x01 ^ 0x09 ^ 0x39 ^ 0x01 ^ 0xA5, 0xAA});
}

void TestFrames::exactFrames()
{
    QFETCH(int, cmd);
    QFETCH(int, len);
    QFETCH(QByteArray, expected);
    g_firmwareUpdating = true;
    g_hexPartFlags = 0x03;
    setHeader(0xA1, cmd, 0x00, len);
    BufDataProce builder;
    QCOMPARE(toBytes(builder.PackData(false, 0)), expected);
}

// The columns up to addressBefore are the input, the last three what must come out of PackData or
// be left behind by it. n is the number of image bytes in a last chunk; it is 0 where last is
// false.
void TestFrames::payloads_data()
{
    QTest::addColumn<int>("cmd");
    QTest::addColumn<int>("target");
    QTest::addColumn<int>("len");
    QTest::addColumn<bool>("firmware");
    QTest::addColumn<QByteArray>("image");
    QTest::addColumn<bool>("last");
    QTest::addColumn<int>("n");
    QTest::addColumn<uint>("addressBefore");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QByteArray>("imageAfter");
    QTest::addColumn<uint>("addressAfter");

    const QByteArray ff(48, char(0xFF));
    QTest::newRow("mcu header takes 4") << 0x37 << 0 << 4 << true << QByteArray("ABCDEF") << false << 0 << 0u
                                        << QByteArray("ABCD") << QByteArray("EF") << 0u;
    QTest::newRow("mcu full chunk") << 0x38 << 0 << 48 << true << counting(100) << false << 0 << 0u
                                    << counting(48) << counting(52, 48) << 0u;
    // A last chunk keeps its full length, and 0xFF fills what the n image bytes leave free:
    // nothing for n = 48, 43 bytes for n = 5, all 48 for n = 0.
    QTest::newRow("mcu last chunk n=48, no filler") << 0x38 << 0 << 48 << true << counting(48) << true << 48 << 0u
                                                    << counting(48) << QByteArray() << 0u;
    QTest::newRow("mcu last chunk n=5") << 0x38 << 0 << 48 << true << counting(5, 1) << true << 5 << 0u
                                        << counting(5, 1) + QByteArray(43, char(0xFF)) << QByteArray() << 0u;
    QTest::newRow("mcu last chunk n=0") << 0x38 << 0 << 48 << true << QByteArray() << true << 0 << 0u
                                        << ff << QByteArray() << 0u;
    QTest::newRow("panel header") << 0x31 << 0x04 << 4 << true << QByteArray("PANEL") << false << 0 << 0u
                                  << QByteArray("PANE") << QByteArray("L") << 0u;
    QTest::newRow("a2b header") << 0x31 << 0x10 << 4 << true << QByteArray("A2B-X") << false << 0 << 0u
                                << QByteArray("A2B-") << QByteArray("X") << 0u;
    QTest::newRow("panel last chunk n=1") << 0x32 << 0x04 << 48 << true << QByteArray("Z") << true << 1 << 0u
                                          << QByteArray("Z") + QByteArray(47, char(0xFF)) << QByteArray() << 0u;
    QTest::newRow("exhausted image reads zero") << 0x32 << 0x10 << 48 << true << counting(10, 1) << false << 0 << 0u
                                                << counting(10, 1) + QByteArray(38, 0) << QByteArray() << 0u;
    // The chunk opens with the address, low byte first, so 44 of the 48 bytes are left for the
    // image. The address then moves on by these 44: 0x1000 + 0x2C = 0x102C. Six image bytes
    // remain.
    QTest::newRow("dsp full chunk at 0x1000") << 0x3B << 0 << 48 << true << counting(50, 1) << false << 0 << 0x1000u
                                              << bytes({0x00, 0x10, 0x00, 0x00}) + counting(44, 1) << counting(6, 45)
                                              << 0x102Cu;
    QTest::newRow("dsp last chunk n=31 over the address") << 0x3B << 0 << 48 << true << counting(31, 1) << true << 31
                                                          << 0x3FFDCu << counting(31, 1) + QByteArray(17, 0)
                                                          << QByteArray() << 0x3FFDCu;
    // In a last DSP chunk the image bytes start at payload byte 0 and overwrite the address there,
    // which itself does not advance. 0x12345678 lies as 78 56 34 12; two image bytes cover 78 56,
    // and 34 12 stay.
    QTest::newRow("dsp last chunk n=2 keeps address bytes 2 and 3")
        << 0x3B << 0 << 48 << true << QByteArray("ab") << true << 2 << 0x12345678u
        << QByteArray("ab") + bytes({0x34, 0x12}) + QByteArray(44, 0) << QByteArray() << 0x12345678u;
    QTest::newRow("normal mode: zero payload, image kept") << 0x38 << 0 << 48 << false << counting(100) << false << 0
                                                           << 0u << QByteArray(48, 0) << counting(100) << 0u;
    QTest::newRow("a2b checksum") << 0x33 << 0x10 << 1 << true << QByteArray() << false << 0 << 0u
                                  << bytes({0x5A}) << QByteArray() << 0u;
    QTest::newRow("panel checksum") << 0x33 << 0x04 << 1 << true << QByteArray() << false << 0 << 0u
                                    << bytes({0x3C}) << QByteArray() << 0u;
    QTest::newRow("update start carries the part flags") << 0x36 << 0 << 16 << true << QByteArray() << false << 0 << 0u
                                                         << bytes({0x13}) + QByteArray(15, 0) << QByteArray() << 0u;
    QTest::newRow("erase is zero") << 0x3A << 0 << 16 << true << QByteArray() << false << 0 << 0u
                                   << QByteArray(16, 0) << QByteArray() << 0u;
    QTest::newRow("connect is zero") << 0xFF << 0 << 48 << true << QByteArray() << false << 0 << 0u
                                     << QByteArray(48, 0) << QByteArray() << 0u;
    QTest::newRow("unknown command 0x34 is zero") << 0x34 << 0 << 4 << true << QByteArray() << false << 0 << 0u
                                                  << QByteArray(4, 0) << QByteArray() << 0u;
}

void TestFrames::payloads()
{
    QFETCH(int, cmd);
    QFETCH(int, target);
    QFETCH(int, len);
    QFETCH(bool, firmware);
    QFETCH(QByteArray, image);
    QFETCH(bool, last);
    QFETCH(int, n);
    QFETCH(uint, addressBefore);
    QFETCH(QByteArray, payload);
    QFETCH(QByteArray, imageAfter);
    QFETCH(uint, addressAfter);

    // Every other image must stay as it is.
    const QByteArray untouched("untouched");
    // The marker goes into all four images before the row's own image is assigned through the
    // reference; the other order would wipe out the image under test.
    g_dspImage = g_mcuImage = g_panImage = g_a2bImage = untouched;
    QByteArray &used = imageFor(cmd, target);
    used = image;
    g_dspAddress = addressBefore;
    g_firmwareUpdating = firmware;
    setHeader(0xA1, cmd, target, len);

    BufDataProce builder;
    const QByteArray frame = toBytes(builder.PackData(last, n));
    verifyFrameShape(frame, len);
    QCOMPARE(frame.mid(14, len), payload);
    QCOMPARE(used, imageAfter);
    QCOMPARE(g_dspAddress, addressAfter);
    for (QByteArray *other : {&g_dspImage, &g_mcuImage, &g_panImage, &g_a2bImage}) {
        // For commands without an image, used refers to the static array in imageFor(), so all
        // four images are compared here.
        if (other != &used)
            QCOMPARE(*other, untouched);
    }
}

// The bytes sent are the smaller of packet size and n, limited to the 416 the cutter holds. 416 =
// 6 * 64 + 32, so 500 bytes give seven reports, the last with 32 bytes.
void TestFrames::cutting_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("n");
    QTest::addColumn<int>("reports");
    QTest::addColumn<int>("lastReportBytes");
    QTest::newRow("24 bytes, one report") << 24 << 24 << 1 << 24;
    QTest::newRow("64 bytes, one report") << 64 << 64 << 1 << 64;
    QTest::newRow("65 bytes, second report holds one byte") << 65 << 65 << 2 << 1;
    QTest::newRow("n shorter than the packet") << 100 << 10 << 1 << 10;
    QTest::newRow("n longer than the packet") << 10 << 100 << 1 << 10;
    QTest::newRow("beyond the buffer, 416 bytes kept") << 500 << 500 << 7 << 32;
    QTest::newRow("empty") << 0 << 0 << 0 << 0;
}

void TestFrames::cutting()
{
    QFETCH(int, size);
    QFETCH(int, n);
    QFETCH(int, reports);
    QFETCH(int, lastReportBytes);
    QList<uchar> packet;
    for (int i = 0; i < size; ++i)
        packet.append(uchar(i % 251 + 1)); // never zero, so the filled part is visible
    BufDataProce cutter;
    cutter.SetSendData(packet, n);
    int count = 0;
    int offset = 0;
    std::memset(g_outputReport, 0xEE, sizeof g_outputReport);
    while (cutter.GetNextReport()) {
        ++count;
        QCOMPARE(g_outputReport[0], uchar(0));
        const int filled = (count == reports) ? lastReportBytes : 64;
        for (int i = 0; i < 64; ++i)
            QCOMPARE(g_outputReport[1 + i], i < filled ? packet.at(offset + i) : uchar(0));
        offset += 64;
        QVERIFY(count <= reports);
    }
    QCOMPARE(count, reports);
    QVERIFY(!cutter.GetNextReport());
}

// Acceptance and completing the request are separate outcomes. 0x51 of class 0x09 is accepted and
// removes the request; 0x52 is well-formed but not accepted and keeps it; 0x41 and 0x53 of class
// 0x05 are accepted and keep it too. A lastKind of 0 means no frame passed its checks.
void TestFrames::assembler_data()
{
    QTest::addColumn<QByteArrayList>("reports");
    QTest::addColumn<QByteArray>("results"); // one '+' (accepted) or '-' per report
    QTest::addColumn<int>("queueLeft");      // one request is queued before the first report
    QTest::addColumn<int>("lastKind");

    const QByteArray q = doneAnswer();
    QTest::newRow("frame at report start") << QByteArrayList{q} << QByteArray("+") << 0 << 0x51;
    // The first report ends with two sync bytes, so the search state has to carry over to the next
    // report, which brings the other 22 frame bytes.
    QTest::newRow("sync split across two reports")
        << QByteArrayList{QByteArray(62, 0x11) + q.left(2), q.mid(2)} << QByteArray("-+") << 0 << 0x51;
    QTest::newRow("four 0x6F do not synchronise") << QByteArrayList{bytes({0x6F}) + q} << QByteArray("-") << 1 << 0;
    // A sync is exactly three 0x6F before 0xEE, so the runs of two and of four in the lead are
    // passed over. The lead is 16 bytes; counting the report number, the real 0xEE is at 16 + 3 +
    // 1 = 20.
    QTest::newRow("0xEE at report byte 20")
        << QByteArrayList{bytes({0x6F, 0x6F, 0xEE, 0x01, 0x6F, 0x6F, 0x6F, 0x6F, 0xEE}) + QByteArray(7, 0x11) + q}
        << QByteArray("+") << 0 << 0x51;
    QTest::newRow("bad check, rest of report dropped, next report searched afresh")
        << QByteArrayList{answer(0x51, 9, 4, QByteArray(8, 0), 0x01) + q, q} << QByteArray("-+") << 0 << 0x51;
    QTest::newRow("wrong end byte") << QByteArrayList{answer(0x51, 9, 4, QByteArray(8, 0), 0, 0xAB)} << QByteArray("-")
                                    << 1 << 0;
    QTest::newRow("reject keeps the request") << QByteArrayList{answer(0x52, 9, 4, QByteArray(8, 0))}
                                              << QByteArray("-") << 1 << 0x52;
    QTest::newRow("R then Q") << QByteArrayList{answer(0x52, 9, 4, QByteArray(8, 0)), q} << QByteArray("-+") << 0
                              << 0x51;
    QTest::newRow("S of class 0x05 keeps the request") << QByteArrayList{answer(0x53, 0x05, 4, QByteArray(8, 0))}
                                                       << QByteArray("+") << 1 << 0x53;
    QTest::newRow("unknown kind keeps the request") << QByteArrayList{answer(0x41, 9, 4, QByteArray(8, 0))}
                                                    << QByteArray("+") << 1 << 0x41;
    QTest::newRow("empty payload") << QByteArrayList{doneAnswer(4, QByteArray())} << QByteArray("+") << 0 << 0x51;

    const QByteArray mid = doneAnswer(4, counting(150, 1));
    QTest::newRow("frame over three reports") << QByteArrayList{mid.left(64), mid.mid(64, 64), mid.mid(128)}
                                              << QByteArray("--+") << 0 << 0x51;
    // 387 payload bytes make a frame of 403: six full reports and 19 bytes in a seventh. The
    // payload of 0x6F must be taken as data, not as a new sync.
    const QByteArray longest = doneAnswer(4, QByteArray(387, 0x6F));
    QByteArrayList longReports;
    for (int i = 0; i < longest.size(); i += 64)
        longReports << longest.mid(i, 64);
    QTest::newRow("longest frame, length 387") << longReports << QByteArray("------+") << 0 << 0x51;
    const QByteArray tooLong = bytes({0x6F, 0x6F, 0x6F, 0xEE, 0x51, 1, 0, 9, 4, 0, 0, 0, 0x84, 0x01}); // 388
    // 0x84 0x01 is 388, one above the limit. Such a frame is refused at its header and the bytes
    // behind it are searched again, whereas a bad check byte costs the rest of the report.
    QTest::newRow("length 388 dropped, search goes on in the report") << QByteArrayList{tooLong + q}
                                                                       << QByteArray("+") << 0 << 0x51;
    const QByteArray huge = bytes({0x6F, 0x6F, 0x6F, 0xEE, 0x51, 1, 0, 9, 4, 0, 0, 0, 0xFF, 0xFF});
    QTest::newRow("length 0xFFFF dropped") << QByteArrayList{huge, q} << QByteArray("-+") << 0 << 0x51;
}

void TestFrames::assembler()
{
    QFETCH(QByteArrayList, reports);
    QFETCH(QByteArray, results);
    QFETCH(int, queueLeft);
    QFETCH(int, lastKind);
    DataCommunication dc;
    dc.ReadSystemInfo();
    // Reset so that a kind received in an earlier row cannot pass for this row's. A frame with a
    // wrong end byte must leave it at 0.
    g_recvHead = HidFrame();
    QByteArray got;
    for (const QByteArray &report : reports)
        got.append(feed(dc, report) ? '+' : '-');
    QCOMPARE(got, results);
    queueCount(queueLeft);
    QCOMPARE(int(g_recvHead.kind), lastKind);
}

void TestFrames::shortVersionAnswerReadsNoCheckByte()
{
    // A version answer shorter than the 11 version bytes: the check and end byte are no text.
    MachineInfo row;
    row.mcuVersion = QStringLiteral("V1");
    g_machineList = {row};
    DataCommunication dc;
    dc.ReadSystemInfo();
    QSignalSpy matched(&dc, &DataCommunication::readSysDataOver);
    QVERIFY(feed(dc, answer(0x53, 0x09, 0x04, QByteArray("V1"))));
    QCOMPARE(g_deviceVersion, QStringLiteral("V1"));
    QCOMPARE(matched.count(), 1);
    queueCount(0);
    g_deviceVersion.clear();
}

void TestFrames::serialAnswer_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QString>("serial");
    QByteArray block(48, 0);
    block.replace(0, 8, "ignored!");
    block.replace(8, 7, " SN123 ");
    QTest::newRow("blank, SN123, blank") << block << "SN123";
    QByteArray full(48, 'x');
    full.replace(0, 8, QByteArray(8, 0));
    QTest::newRow("40 bytes without a zero") << full << QString(40, QLatin1Char('x'));
    // Bytes past the announced length are no serial text, whatever the report held.
    QTest::newRow("payload of 8 bytes") << QByteArray("12345678") << "";
}

// A serial answer ('S', class 0x09, command 0x12): bytes 8..47 of its payload are the serial
// text; it completes the request in flight and is reported like a version answer, without
// touching the model match.
void TestFrames::serialAnswer()
{
    QFETCH(QByteArray, payload);
    QFETCH(QString, serial);
    // Filled with nonzero bytes so that old contents would show: the row with 8 payload bytes
    // expects an empty serial, not what was there before.
    std::memset(g_deviceSerial, 0xFF, sizeof g_deviceSerial);
    g_modelMatched = false;
    g_selectedModelIndex = 3;
    DataCommunication dc;
    // This queues command 0x04, yet the answer with command 0x12 has to complete it, as
    // queueCount(0) checks below.
    dc.ReadSystemInfo();
    QSignalSpy over(&dc, &DataCommunication::readSysDataOver);
    QSignalSpy closed(&dc, &DataCommunication::USB_Closed);
    QByteArray report = answer(0x53, 0x09, 0x12, payload);
    // Pads the report to 64 bytes. A 48-byte payload already fills it, and a longer one would make
    // the count negative. Behind the 8-byte payload there are 40 bytes of 0x77 that must not end
    // up in the serial.
    report.append(QByteArray(64 - report.size(), char(0x77)));
    QVERIFY(feed(dc, report));
    QCOMPARE(GetDeviceSerial(), serial);
    QCOMPARE(over.count(), 1);
    QCOMPARE(closed.count(), 0);
    queueCount(0);
    QVERIFY(!g_modelMatched);
    QCOMPARE(int(g_selectedModelIndex), 3);
    std::memset(g_deviceSerial, 0, sizeof g_deviceSerial);
}

// Random and hostile reports must never take the assembler outside its buffers, and a
// well-formed frame that starts while no frame is being assembled is always accepted.
void TestFrames::adversarialStream()
{
    DataCommunication dc;
    std::mt19937 rng(20240611);
    auto pick = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    // About a quarter of the bytes are 0x6F, so broken sync runs are frequent. With allowSync
    // false there is no 0xEE, and the junk cannot complete a sync.
    auto junk = [&](int n, bool allowSync) {
        QByteArray out;
        for (int i = 0; i < n; ++i) {
            int b = pick(0, 3) == 0 ? 0x6F : pick(0, 255);
            if (!allowSync && b == 0xEE)
                b = 0;
            out.append(char(b));
        }
        return out;
    };

    for (int round = 0; round < 4000; ++round) {
        // Hostile part: syncs at any offset, any announced length, partial frames.
        const int hostile = pick(1, 12);
        for (int r = 0; r < hostile; ++r) {
            QByteArray report = junk(64, true);
            const int at = pick(0, 63);
            // Half of the headers have 0 or 1 as the high length byte, so many of their lengths
            // are within the 387 limit and open a frame. With a random high byte the length is
            // mostly too large.
            const QByteArray head = bytes({0x6F, 0x6F, 0x6F, 0xEE, pick(0, 255), 1, 0, 9, pick(0, 255), 0, 0, 0})
                                    + (pick(0, 1) ? bytes({pick(0, 255), pick(0, 255)})
                                                  : bytes({pick(0, 255), pick(0, 1)}));
            // The header is cut at the end of the report, which stays 64 bytes long: from offset
            // 51 on it is incomplete, and at 60 just the four sync bytes fit.
            report.replace(at, qMin(head.size(), 64 - at), head.left(64 - at));
            feed(dc, report);
        }
        // Seven empty reports end whatever frame a hostile sync opened (at most 400 bytes).
        for (int r = 0; r < 7; ++r)
            feed(dc, QByteArray(64, 0));

        // 0x52 is the reject, for which TakeInputReport returns false even if the frame is
        // well-formed, so it would fail the acceptance check below.
        int kind = pick(0, 255);
        if (kind == 0x52)
            kind = 0x51;
        const int cls = pick(0, 1) ? 0x09 : pick(0, 255);
        const int cmd = pick(0, 255);
        const QByteArray frame = answer(kind, cls, cmd, junk(pick(0, 387), true));
        // With the zero byte added, the lead is 1 to 64 bytes long, so the frame can start at any
        // offset within a report.
        QByteArray stream = junk(pick(0, 63), false);
        stream.append(char(0)); // no 0x6F run may lead into the sync
        stream += frame;
        const int frameEnd = stream.size();
        stream += junk(pick(0, 200), true);

        bool accepted = false;
        for (int offset = 0; offset < stream.size(); offset += 64) {
            const bool got = feed(dc, stream.mid(offset, 64));
            // True for the report that brings the frame's last byte. With a lead of 11 and a frame
            // of 116 bytes frameEnd is 127: the report at offset 0 must not be accepted, the one
            // at 64 must.
            if (offset < frameEnd && frameEnd <= offset + 64) {
                if (!got)
                    QFAIL(qPrintable(QStringLiteral("frame %1 (length %2) not accepted").arg(round).arg(frame.size() - 16)));
                // It is this frame that was accepted, not bytes of the hostile part.
                QCOMPARE(int(g_recvHead.kind), kind);
                QCOMPARE(int(g_recvHead.cls), cls);
                QCOMPARE(int(g_recvHead.command), cmd);
                accepted = true;
                // Later reports would hold just the trailing junk, whose syncs may open frames of
                // their own, so nothing can be expected of them.
                break;
            }
            QVERIFY2(!got, "accepted before the frame was complete");
        }
        QVERIFY(accepted);
    }
}

QTEST_GUILESS_MAIN(TestFrames)
#include "tst_frames.moc"
