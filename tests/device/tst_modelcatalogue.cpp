/*
 * Checks the catalogue helpers for names, settings keys, rows and the device serial with plain
 * values, without a device. Some of them read the global model list, the selected index or the
 * serial buffer; their tests fill these first, with setCatalogue() for the list, then call the
 * helper and compare its result. cleanup() resets the globals after each data row, so no row
 * depends on the one before.
 */
#include "MachineInfo.h"
#include "ModelCatalogue.h"

#include <QJsonDocument>
#include <QtTest>

#include <cstring>

class TestModelCatalogue : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();
    void illegalFileChars_data();
    void illegalFileChars();
    void findMachineName_data();
    void findMachineName();
    void settingsKeyOfSelectedRow_data();
    void settingsKeyOfSelectedRow();
    void rowFromEntry_data();
    void rowFromEntry();
    void deviceSerial_data();
    void deviceSerial();
};

static void setCatalogue(const QStringList &names)
{
    g_machineList.clear();
    for (const QString &name : names) {
        MachineInfo row;
        row.macName = name;
        g_machineList.append(row);
    }
}

void TestModelCatalogue::cleanup()
{
    g_machineList.clear();
    g_selectedModelIndex = 0;
    std::memset(g_deviceSerial, 0, sizeof g_deviceSerial);
}

void TestModelCatalogue::illegalFileChars_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");
    QTest::newRow("mixed") << "a:b/c*d" << "abcd";
    QTest::newRow("only illegal") << "\\/:*?\"<>|" << "";
    QTest::newRow("every occurrence, order kept") << "x||y??z  w" << "xyz  w";
    QTest::newRow("chinese and dots kept") << "型号.DSP-8" << "型号.DSP-8";
}

void TestModelCatalogue::illegalFileChars()
{
    QFETCH(QString, text);
    QFETCH(QString, expected);
    QCOMPARE(removeIllegalFileChars(text), expected);
}

// A row matches if its name without slashes equals the program name, letter case included, and the
// result is the name as listed. The list is searched in order: for AB both A/B and AB match, so
// the first one wins. Without a match the program name comes back unchanged.
void TestModelCatalogue::findMachineName_data()
{
    QTest::addColumn<QStringList>("rows");
    QTest::addColumn<QString>("exeName");
    QTest::addColumn<QString>("expected");
    QTest::newRow("slash removed") << QStringList{"X1", "DSP/48"} << "DSP48" << "DSP/48";
    QTest::newRow("first of two listed wins") << QStringList{"A/B", "AB"} << "AB" << "A/B";
    QTest::newRow("plain name first") << QStringList{"AB", "A/B"} << "AB" << "AB";
    QTest::newRow("case matters") << QStringList{"DSP/48"} << "dsp48" << "dsp48";
    QTest::newRow("no row") << QStringList{} << "Tool" << "Tool";
}

void TestModelCatalogue::findMachineName()
{
    QFETCH(QStringList, rows);
    QFETCH(QString, exeName);
    QFETCH(QString, expected);
    setCatalogue(rows);
    QCOMPARE(removeSlashes(QStringLiteral("DSP/48")), QStringLiteral("DSP48"));
    // The :: is needed because inside this class the plain name finds the test slot, which takes
    // no arguments.
    QCOMPARE(::findMachineName(exeName), expected);
}

// The key is the row's name without the characters that are illegal in file names: DSP/Pro:
// becomes DSPPro. The test lists two rows, so 2 is the first index past the end; an index outside
// the list gives an empty key.
void TestModelCatalogue::settingsKeyOfSelectedRow_data()
{
    QTest::addColumn<int>("index");
    QTest::addColumn<QString>("expected");
    QTest::newRow("row 1") << 1 << "DSPPro";
    QTest::newRow("past the end") << 2 << "";
    QTest::newRow("negative") << -1 << "";
}

void TestModelCatalogue::settingsKeyOfSelectedRow()
{
    QFETCH(int, index);
    QFETCH(QString, expected);
    setCatalogue({"A", "DSP/Pro:"});
    g_selectedModelIndex = index;
    QCOMPARE(selectedModelSettingsKey(), expected);
}

// isA2b has to be a JSON number: 1 and 2 set it, the boolean true does not. A macName that is not
// a string is read as empty and does not spoil the rest of the row.
void TestModelCatalogue::rowFromEntry_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<bool>("isA2b");
    QTest::addColumn<QString>("macName");
    QTest::newRow("isA2b 1") << QByteArray(R"({"macName":"M1","isA2b":1})") << true << "M1";
    QTest::newRow("isA2b true is no number") << QByteArray(R"({"macName":"M1","isA2b":true})") << false << "M1";
    QTest::newRow("isA2b missing") << QByteArray(R"({"macName":"M1"})") << false << "M1";
    QTest::newRow("name of wrong type") << QByteArray(R"({"macName":5,"isA2b":2})") << true << "";
}

void TestModelCatalogue::rowFromEntry()
{
    QFETCH(QByteArray, json);
    QFETCH(bool, isA2b);
    QFETCH(QString, macName);
    const QJsonObject entry = QJsonDocument::fromJson(json).object();
    const MachineInfo row = MachineInfo::fromEntry(entry);
    QCOMPARE(row.isA2b, isA2b);
    QCOMPARE(row.macName, macName);
    QCOMPARE(row.entry, entry);
    QVERIFY(row.appMd5.isEmpty() && row.firmwareUrl.isEmpty() && !row.isDemo && !row.firmwarePrompted);
}

void TestModelCatalogue::deviceSerial_data()
{
    QTest::addColumn<QByteArray>("block"); // bytes from offset 8 on
    QTest::addColumn<QString>("expected");
    QTest::newRow("trimmed") << QByteArray(" SN123 ") << "SN123";
    QTest::newRow("none received") << QByteArray() << "";
    // The explicit length keeps CD behind the zero byte; from the literal alone QByteArray would
    // take just AB and the row would prove nothing.
    QTest::newRow("ends at first zero") << QByteArray("AB\0CD", 5) << "AB";
    QTest::newRow("all 40 bytes") << QByteArray(40, 'Z') << QString(40, QLatin1Char('Z'));
}

void TestModelCatalogue::deviceSerial()
{
    QFETCH(QByteArray, block);
    QFETCH(QString, expected);
    // The zeros end a serial shorter than 40 bytes and give the empty text where no block is
    // copied. A block starts at offset 8 and may have up to 40 bytes; at 40 no zero follows within
    // the text, so the length has to end it.
    std::memset(g_deviceSerial, 0, sizeof g_deviceSerial);
    std::memset(g_deviceSerial, 0x55, 8); // the first eight bytes are no part of the text
    std::memcpy(g_deviceSerial + 8, block.constData(), size_t(block.size()));
    QCOMPARE(GetDeviceSerial(), expected);
}

QTEST_GUILESS_MAIN(TestModelCatalogue)
#include "tst_modelcatalogue.moc"
