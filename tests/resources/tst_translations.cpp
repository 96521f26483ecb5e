// Translation files: what they carry, what the compiled files answer, and
// whether every text the code asks for is translated.
#include "TestPaths.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>
#include <QTranslator>
#include <QXmlStreamReader>
#include <QtTest>

namespace {

// Compares three views of the program's texts: the .ts sources, the .qm files in the resources,
// and what lupdate finds in the code. readTs turns a .ts file into a list of these entries plus a
// list of problems, and key() joins context and source into one string so that files can be
// compared as sets. The compiled files are asked through a QTranslator of their own that is not
// installed, so no test changes the language for another.
struct Message {
    QString context;
    QString source;
    QString translation;
};

// Problems do not stop the reading: an entry reported there can still be in messages. A caller
// that needs a clean file has to look at both.
struct TsFile {
    QList<Message> messages;
    QStringList problems; // comments, plural forms, unfinished or obsolete entries
};

TsFile readTs(const QString &path)
{
    TsFile ts;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        // An unreadable file comes back as a problem and no messages; wellFormed is the test that
        // reports it.
        ts.problems << QStringLiteral("cannot open ") + path;
        return ts;
    }
    QXmlStreamReader xml(&f);
    // Lives outside the loop because a context's name comes once, ahead of its messages, and
    // applies to them until the next name.
    QString context;
    Message msg;
    while (!xml.atEnd()) {
        xml.readNext();
        if (!xml.isStartElement())
            continue;
        const QStringRef name = xml.name();
        if (name == QLatin1String("name")) {
            context = xml.readElementText();
        } else if (name == QLatin1String("message")) {
            // Starts from empty texts, so nothing of the previous message carries over.
            msg = Message{context, QString(), QString()};
            if (xml.attributes().hasAttribute(QLatin1String("numerus")))
                ts.problems << QStringLiteral("plural form in ") + context;
        } else if (name == QLatin1String("source")) {
            msg.source = xml.readElementText();
        } else if (name == QLatin1String("comment") || name == QLatin1String("extracomment")) {
            // The source element comes before its comment in the file, so the text to report is
            // already known here.
            ts.problems << QStringLiteral("comment on ") + msg.source;
        } else if (name == QLatin1String("translation")) {
            // Attributes have to be read before readElementText(), which moves the reader on to
            // the end tag.
            const QString type = xml.attributes().value(QLatin1String("type")).toString();
            if (!type.isEmpty())
                ts.problems << type + QStringLiteral(" translation of ") + msg.source;
            // With its default behaviour readElementText() raises an error on child elements, so a
            // translation holding plural forms also ends up in the problems.
            msg.translation = xml.readElementText();
            // The entry is stored when its translation is met; a message without a translation
            // element is not recorded.
            ts.messages << msg;
        }
    }
    // The loop ends on broken XML as well as at the end of the file, and this tells the two apart.
    if (xml.hasError())
        ts.problems << xml.errorString();
    return ts;
}

// Points into the source tree, not the resources: the .ts files are what the .qm files are checked
// against.
QString tsPath(const QString &file)
{
    return QStringLiteral(KELVO_SOURCE_DIR "/resources/translations/") + file + QStringLiteral(".ts");
}

// "QMsgBox" and "否" give "QMsgBox|否". spanishLacksExactly splits the key at the bar again, so
// neither part may contain one.
QString key(const QString &context, const QString &source)
{
    return context + QLatin1Char('|') + source;
}

// An entry with an empty translation counts as absent, as if the file did not have it.
QSet<QString> keysOf(const TsFile &ts)
{
    QSet<QString> keys;
    for (const Message &m : ts.messages)
        if (!m.translation.isEmpty())
            keys << key(m.context, m.source);
    return keys;
}

// Tells the program's Chinese texts from plain ones: "重试" gives true, "Form" false.
bool hasNonAscii(const QString &s)
{
    for (QChar c : s)
        if (c.unicode() >= 0x80)
            return true;
    return false;
}

} // namespace

class TestTranslations : public QObject
{
    Q_OBJECT

private slots:
    void wellFormed_data();
    void wellFormed();
    void countsPerContext_data();
    void countsPerContext();
    void compiledMatchesSource_data();
    void compiledMatchesSource();
    void exactTexts_data();
    void exactTexts();
    void spanishLacksExactly();
    void codeTextsAreTranslated();
};

// Also supplies the rows of compiledMatchesSource, so a further language added here is covered by
// both tests.
void TestTranslations::wellFormed_data()
{
    QTest::addColumn<QString>("file");
    QTest::newRow("english") << "QT_English";
    QTest::newRow("spanish") << "QT_Spain";
}

void TestTranslations::wellFormed()
{
    QFETCH(QString, file);
    const TsFile ts = readTs(tsPath(file));
    QVERIFY2(ts.problems.isEmpty(), qPrintable(ts.problems.join('\n')));
    QVERIFY(!ts.messages.isEmpty());

    // Duplicates are judged by context and source together. "确定" may appear under both QMsgBox and
    // DevModelDialog, but not twice under one of them.
    QSet<QString> seen;
    for (const Message &m : ts.messages) {
        QVERIFY2(!seen.contains(key(m.context, m.source)), qPrintable(key(m.context, m.source)));
        seen << key(m.context, m.source);
        QVERIFY2(!m.translation.isEmpty(), qPrintable(key(m.context, m.source)));
        // Placeholders must survive translation.
        for (const char *marker : {"%1", "%2"})
            QCOMPARE(m.translation.count(QLatin1String(marker)), m.source.count(QLatin1String(marker)));
    }
}

void TestTranslations::countsPerContext_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("context");
    QTest::addColumn<int>("count");

    const struct {
        const char *context;
        int english;
        int spanish;
    } counts[] = {
        {"MainWindow", 48, 47},    {"QMsgBox", 13, 5},        {"UpgradeDialog", 10, 10},
        {"AboutDlg", 7, 7},        {"CheckUpgrade", 5, 5},    {"DevModelDialog", 5, 5},
        {"DataCommunication", 2, 2}, {"DeviceInfoForm", 1, 1},
    };
    for (const auto &c : counts) {
        QTest::newRow(qPrintable(QStringLiteral("english ") + c.context)) << "QT_English" << c.context << c.english;
        QTest::newRow(qPrintable(QStringLiteral("spanish ") + c.context)) << "QT_Spain" << c.context << c.spanish;
    }
    // No context beyond those eight.
    QTest::newRow("english others") << "QT_English" << QString() << 0;
    QTest::newRow("spanish others") << "QT_Spain" << QString() << 0;
}

void TestTranslations::countsPerContext()
{
    QFETCH(QString, file);
    QFETCH(QString, context);
    QFETCH(int, count);

    // Has to name the same contexts as the table of counts; one missing here would be counted
    // among the others.
    static const QSet<QString> known = {"MainWindow", "QMsgBox", "UpgradeDialog", "AboutDlg",
                                        "CheckUpgrade", "DevModelDialog", "DataCommunication", "DeviceInfoForm"};
    int n = 0;
    for (const Message &m : readTs(tsPath(file)).messages) {
        if (context.isEmpty() ? !known.contains(m.context) : m.context == context)
            ++n;
    }
    QCOMPARE(n, count);
}

void TestTranslations::compiledMatchesSource_data()
{
    wellFormed_data();
}

void TestTranslations::compiledMatchesSource()
{
    QFETCH(QString, file);
    // The .qm in the resources is built from the .ts: every entry answers alike.
    QTranslator translator;
    QVERIFY(translator.load(QStringLiteral(":/") + file + QStringLiteral(".qm")));
    for (const Message &m : readTs(tsPath(file)).messages) {
        // Asks the translator directly, because QCoreApplication::translate() would fall back to
        // the source text and hide a gap. The UTF-8 arrays are temporaries that live until the
        // call is done.
        QCOMPARE(translator.translate(m.context.toUtf8().constData(), m.source.toUtf8().constData()),
                 m.translation);
    }
    // An unknown text must give an empty answer; spanishLacksExactly relies on the same behaviour.
    QVERIFY(translator.translate("MainWindow", "not a text of the program").isEmpty());
}

void TestTranslations::exactTexts_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("context");
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("expected");

    // The model name is put in front of these two, hence the leading blank.
    QTest::newRow("deleted, leading blank") << "QT_English" << "MainWindow" << "软件包被删除"
                                            << " software package has been deleted";
    QTest::newRow("tampered, leading blank") << "QT_English" << "MainWindow" << "软件包被篡改" << " has been modified";
    QTest::newRow("unpacking, two line feeds")
        << "QT_English" << "MainWindow" << "应用%1解压中，请勿关闭窗口"
        << "Application %1 decompression in progress\n\nPlease wait";
    // The source has two line feeds and the translation one, so the difference is expected.
    QTest::newRow("tamper detail, one line feed")
        << "QT_English" << "MainWindow" << "经校验软件包被未知应用篡改\n\n即将从服务器重新拉取软件包，请稍后"
        << "After verification, the software package has been modified\n"
           "The software package will be pulled from the server again soon, please wait";
    QTest::newRow("status title") << "QT_English" << "MainWindow" << "未检测到设备！" << "No device detected!";
    QTest::newRow("firmware progress") << "QT_English" << "MainWindow" << "固件更新进度：" << "Firmware update progress:";
    QTest::newRow("ok button") << "QT_English" << "QMsgBox" << "确定" << "Yes";
    QTest::newRow("info title") << "QT_English" << "QMsgBox" << "提示" << "prompt";
    QTest::newRow("updater question") << "QT_English" << "CheckUpgrade" << "检测到有新版本软件，是否更新？"
                                      << "Detected a new version of software, would you like to update it?";
    QTest::newRow("about id") << "QT_English" << "AboutDlg" << "标识ID：" << "Identification ID:";
    QTest::newRow("command label") << "QT_English" << "DevModelDialog" << "指令：" << "Command:";
    QTest::newRow("erasing") << "QT_English" << "DataCommunication" << "擦除中..." << "Erasing in progress...";
    QTest::newRow("enter") << "QT_English" << "DeviceInfoForm" << "点击进入" << "Enter";
    QTest::newRow("enter, spanish") << "QT_Spain" << "DeviceInfoForm" << "点击进入" << "Entrar";
    // Same source, other context: looked up by context.
    QTest::newRow("ok, developer dialog, spanish") << "QT_Spain" << "DevModelDialog" << "确定" << "Aceptar";
}

void TestTranslations::exactTexts()
{
    QFETCH(QString, file);
    QFETCH(QString, context);
    QFETCH(QString, source);
    QFETCH(QString, expected);

    QTranslator translator;
    QVERIFY(translator.load(QStringLiteral(":/") + file + QStringLiteral(".qm")));
    QCOMPARE(translator.translate(context.toUtf8().constData(), source.toUtf8().constData()), expected);
}

void TestTranslations::spanishLacksExactly()
{
    const QSet<QString> english = keysOf(readTs(tsPath("QT_English")));
    const QSet<QString> spanish = keysOf(readTs(tsPath("QT_Spain")));
    // Checked on its own because the subtraction below only shows what Spanish lacks, not what it
    // has beyond English.
    QVERIFY((spanish - english).isEmpty());

    const QSet<QString> expected = {
        key("MainWindow", "我的设备"), key("QMsgBox", "USB连接已断开"), key("QMsgBox", "否"),
        key("QMsgBox", "固件更新成功"), key("QMsgBox", "忽略"),       key("QMsgBox", "是"),
        key("QMsgBox", "警告"),        key("QMsgBox", "退出"),         key("QMsgBox", "错误"),
    };
    // Compared as sets, so the order of the list above does not matter. Translating one of these
    // texts into Spanish means taking it out of the list.
    QCOMPARE(english - spanish, expected);

    // The compiled Spanish file leaves them untranslated, so they show in Chinese.
    QTranslator translator;
    QVERIFY(translator.load(":/QT_Spain.qm"));
    for (const QString &k : expected) {
        // Undoes key(): part 0 is the context, part 1 the source.
        const QStringList parts = k.split('|');
        QVERIFY2(translator.translate(parts[0].toUtf8().constData(), parts[1].toUtf8().constData()).isEmpty(),
                 qPrintable(k));
    }
}

void TestTranslations::codeTextsAreTranslated()
{
    // Collect what the code asks for, as the translation tools see it.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // lupdate writes into the temporary directory, so the .ts files in the source tree stay
    // untouched.
    const QString extracted = dir.filePath("code.ts");
    QProcess lupdate;
    // Error output joins standard output, so the failure message below can show both with one
    // readAll().
    lupdate.setProcessChannelMode(QProcess::MergedChannels);
    lupdate.start(QStringLiteral(KELVO_LUPDATE),
                  {"-silent", "-no-obsolete", "-locations", "none",
                   KELVO_SOURCE_DIR "/app", KELVO_SOURCE_DIR "/service", KELVO_SOURCE_DIR "/device",
                   "-ts", extracted});
    // Waits up to 60 seconds, counted in milliseconds.
    QVERIFY2(lupdate.waitForFinished(60000), "lupdate did not finish");
    // The exit code means something only after a normal exit, so the status is tested first.
    QVERIFY2(lupdate.exitStatus() == QProcess::NormalExit && lupdate.exitCode() == 0,
             lupdate.readAll().constData());

    // Only the messages are used. Freshly extracted entries are marked unfinished and have no
    // translation, so problems are expected, and keysOf would leave these entries out.
    const TsFile code = readTs(extracted);
    // English is the measure for completeness; what Spanish may lack is settled in
    // spanishLacksExactly.
    const QSet<QString> english = keysOf(readTs(tsPath("QT_English")));

    QStringList missing, untranslatedAscii;
    // Holds the texts met in the code, translated or not, for the reverse comparison further down.
    QSet<QString> asked;
    for (const Message &m : code.messages) {
        const QString k = key(m.context, m.source);
        asked << k;
        if (english.contains(k))
            continue;
        // Only the program's Chinese texts are translated; placeholder form texts
        // such as "Form" or "TextLabel" are not.
        (hasNonAscii(m.source) ? missing : untranslatedAscii) << k;
    }
    // Reported for information only; texts without a non-ASCII character do not fail the test.
    if (!untranslatedAscii.isEmpty())
        qInfo("Untranslated non-Chinese texts in the code:\n  %s", qPrintable(untranslatedAscii.join("\n  ")));

    // The other direction: translations that no extracted text uses. They are listed in the log
    // and do not fail the test.
    QStringList notAskedYet;
    for (const QString &k : english)
        if (!asked.contains(k))
            notAskedYet << k;
    // A QSet has no fixed order, so the list is sorted to read the same from run to run.
    notAskedYet.sort();
    if (!notAskedYet.isEmpty())
        qInfo("%d translated texts the code does not ask for (yet):\n  %s", int(notAskedYet.size()),
              qPrintable(notAskedYet.join("\n  ")));

    // Sorted for the same reason. This list alone decides the result: a single Chinese text in the
    // code without an English translation fails the test.
    missing.sort();
    QVERIFY2(missing.isEmpty(), qPrintable(QStringLiteral("texts the code asks for without an English translation:\n  ")
                                           + missing.join("\n  ")));
}

// No widgets or pictures are involved, so a QCoreApplication is enough and the test needs no
// display.
QTEST_GUILESS_MAIN(TestTranslations)
#include "tst_translations.moc"
