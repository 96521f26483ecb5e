/*
 * Checks what the firmware job calls put into the global send list. Each row sets the images and
 * start stages, makes its calls in order and turns the frames of each into text such as "36:00
 * 37:00", command and target in hex. drain() empties the lists after every call, so frames count
 * for the call that queued them. All this state is global, so init() and cleanup() reset it around
 * each row.
 */
#include "DataCommunication.h"
#include "FirmwareState.h"
#include "HidFrame.h"

#include <QtTest>

namespace {

struct Entry
{
    int cmd;
    QByteArray frame;
};

// The two lists belong together by index, so both are read and cleared under one hold of the lock.
QList<Entry> drain()
{
    std::lock_guard<std::mutex> lock(g_sendListLock);
    QList<Entry> out;
    for (int i = 0; i < g_sendList.size(); ++i) {
        QByteArray frame;
        for (uchar b : g_sendList.at(i))
            frame.append(char(b));
        out.append({g_cmdList.at(i), frame});
    }
    g_sendList.clear();
    g_cmdList.clear();
    return out;
}

QString hex2(int v)
{
    return QStringLiteral("%1").arg(v, 2, 16, QLatin1Char('0'));
}

} // namespace

// The firmware jobs, called directly: which frames each call queues, with which target.
class TestFirmwareJobs : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void jobCalls_data();
    void jobCalls();
};

void TestFirmwareJobs::init()
{
    g_firmwareUpdating = true;
    g_dspStage = g_mcuStage = g_panStage = g_a2bStage = 0;
    g_dspAddress = 0;
}

// QtTest runs this after a failed row as well, where QCOMPARE has left jobCalls() early, so no
// image reaches the next row.
void TestFirmwareJobs::cleanup()
{
    g_firmwareUpdating = false;
    g_dspImage.clear();
    g_mcuImage.clear();
    g_panImage.clear();
    g_a2bImage.clear();
    drain();
}

void TestFirmwareJobs::jobCalls_data()
{
    QTest::addColumn<QByteArray>("mcu");
    QTest::addColumn<QByteArray>("dsp");
    QTest::addColumn<QByteArray>("pan");
    QTest::addColumn<QByteArray>("a2b");
    QTest::addColumn<QString>("stages");    // start stages: mcu dsp pan a2b
    QTest::addColumn<QString>("calls");     // one letter per job call: M D P A
    QTest::addColumn<QString>("expected");  // per call: command:target ..., calls split by |
    QTest::addColumn<QByteArray>("lastChunk"); // payload of the last data chunk queued

    // Rising values make a chunk cut at the wrong offset show up in the comparison.
    QByteArray mcu100;
    for (int i = 0; i < 100; ++i)
        mcu100.append(char(i));
    // 100 bytes are a head of 4 and two chunks of 48, so the last chunk starts at 4 + 48 = 52.
    QTest::newRow("mcu 100 bytes: last chunk of 48 without filler, end in the same call")
        << mcu100 << QByteArray() << QByteArray() << QByteArray() << "0000" << "MM"
        << "36:00 37:00 38:00|38:00 39:00" << mcu100.mid(52);
    QTest::newRow("mcu 4 bytes: one call, empty last chunk")
        << QByteArray("HEAD") << QByteArray() << QByteArray() << QByteArray() << "0000" << "M"
        << "36:00 37:00 38:00 39:00" << QByteArray(48, char(0xFF));
    // The head is still cut off without a start frame: 3 bytes are left, and 45 of 0xFF fill the
    // chunk.
    QTest::newRow("mcu from stage 1 sends no start")
        << QByteArray("HEADxyz") << QByteArray() << QByteArray() << QByteArray() << "1000" << "M"
        << "37:00 38:00 39:00" << QByteArray("xyz") + QByteArray(45, char(0xFF));
    // 53 = 4 + 48 + 1, so the second call has a single byte to send.
    QTest::newRow("panel 53 bytes: full chunk, last of one byte, end when nothing is left")
        << QByteArray() << QByteArray() << QByteArray(53, 'p') << QByteArray() << "0000" << "PP"
        << "36:04 36:04 31:04 32:04|32:04 33:04 39:04" << QByteArray("p") + QByteArray(47, char(0xFF));
    // The panel's head is 4 bytes too, which leaves "Lxx" of "PANELxx". The panel is called last,
    // so the last chunk is its own.
    QTest::newRow("a2b leaves the end to the panel")
        << QByteArray() << QByteArray() << QByteArray("PANELxx") << QByteArray("A2B-abc") << "0010" << "AP"
        << "36:10 36:10 31:10 32:10 33:10|36:04 31:04 32:04 33:04 39:04"
        << QByteArray("Lxx") + QByteArray(45, char(0xFF));
    // Here the mcu frames go to target 04, not 00 as in the rows above.
    QTest::newRow("mcu after the panel keeps its target")
        << QByteArray("HEADm") << QByteArray() << QByteArray("PANELp") << QByteArray() << "1000" << "PM"
        << "36:04 36:04 31:04 32:04 33:04|37:04 38:04 39:04" << QByteArray("m") + QByteArray(47, char(0xFF));
    QTest::newRow("dsp with an mcu part leaves the end to the mcu")
        << QByteArray("HEADm") << QByteArray(100, 'd') << QByteArray() << QByteArray() << "1000" << "DDDM"
        << "36:00 3a:00 3b:00|3b:00|3b:00|37:00 38:00 39:00" << QByteArray("m") + QByteArray(47, char(0xFF));
    // 6 bytes are left for the second chunk, so the first took 44 of the 50, not 48 as for the
    // mcu. The filler here is 0 instead of 0xFF.
    QTest::newRow("dsp alone ends itself")
        << QByteArray() << QByteArray(50, 'd') << QByteArray() << QByteArray() << "0000" << "DD"
        << "36:00 3a:00 3b:00|3b:00 39:00" << QByteArray(6, 'd') + QByteArray(42, 0);
    // Three calls without frames give three empty texts, joined by two bars.
    QTest::newRow("done jobs queue nothing")
        << QByteArray("HEAD") << QByteArray() << QByteArray() << QByteArray() << "4460" << "MDP"
        << "||" << QByteArray();
}

void TestFirmwareJobs::jobCalls()
{
    QFETCH(QByteArray, mcu);
    QFETCH(QByteArray, dsp);
    QFETCH(QByteArray, pan);
    QFETCH(QByteArray, a2b);
    QFETCH(QString, stages);
    QFETCH(QString, calls);
    QFETCH(QString, expected);
    QFETCH(QByteArray, lastChunk);

    g_mcuImage = mcu;
    g_dspImage = dsp;
    g_panImage = pan;
    g_a2bImage = a2b;
    g_mcuStage = stages.at(0).digitValue();
    g_dspStage = stages.at(1).digitValue();
    g_panStage = stages.at(2).digitValue();
    g_a2bStage = stages.at(3).digitValue();

    // One object serves all calls of a row, as the jobs go on from one call to the next.
    DataCommunication dc;
    QStringList got;
    QByteArray lastData;
    for (QChar job : calls) {
        switch (job.toLatin1()) {
        case 'M': dc.QueueMcuUpdate(); break;
        case 'D': dc.QueueDspUpdate(); break;
        case 'P': dc.QueuePanUpdate(); break;
        case 'A': dc.QueueA2bUpdate(); break;
        }
        QStringList frames;
        for (const Entry &e : drain()) {
            // The command noted beside a frame must match the command byte inside it.
            QCOMPARE(int(uchar(e.frame.at(HidFrame::CommandOffset))), e.cmd);
            frames << hex2(e.cmd) + QLatin1Char(':') + hex2(uchar(e.frame.at(HidFrame::TargetOffset)));
            // These three commands carry the data chunks. Each one overwrites the last, so the
            // row's final chunk remains.
            if (e.cmd == 0x32 || e.cmd == 0x38 || e.cmd == 0x3B)
                lastData = e.frame.mid(HidFrame::HeaderSize, 48);
        }
        got << frames.join(QLatin1Char(' '));
    }
    QCOMPARE(got.join(QLatin1Char('|')), expected);
    QCOMPARE(lastData, lastChunk);
}

// Runs without a GUI application object, so no display is needed.
QTEST_GUILESS_MAIN(TestFirmwareJobs)
#include "tst_firmwarejobs.moc"
