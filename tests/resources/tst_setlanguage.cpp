// The language switch: translator installed or removed, and when it announces a change.
#include "AppGlobals.h"
#include "Language.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <QtTest>

int qInitResources();
int qCleanupResources();

namespace {

// One text per language tells which translation is in force.
QString probe()
{
    return QCoreApplication::translate("MainWindow", "重试");
}

const QString kChinese = QStringLiteral("重试");
const QString kEnglish = QStringLiteral("Retry");
const QString kSpanish = QStringLiteral("Reintentar");

} // namespace

class TestSetLanguage : public QObject
{
    Q_OBJECT

private slots:
    void startsUnchosen();
    void switching_data();
    void switching();
    void failedLoadKeepsState_data();
    void failedLoadKeepsState();
};

void TestSetLanguage::startsUnchosen()
{
    QCOMPARE(g_languageId, int(LanguageType::NotChosen));
    QVERIFY(SetLanguage::instance() == SetLanguage::instance());

    // A fresh switch is in state 0: asking for 0 does nothing.
    QSignalSpy spy(SetLanguage::instance(), &SetLanguage::LanguageChaned);
    SetLanguage::instance()->setLanguage(LanguageType::NotChosen);
    QCOMPARE(spy.count(), 0);
    QCOMPARE(probe(), kChinese);
}

void TestSetLanguage::switching_data()
{
    QTest::addColumn<int>("from");
    QTest::addColumn<int>("to");
    QTest::addColumn<int>("emitted");
    QTest::addColumn<QString>("shown");

    QTest::newRow("english again") << 1 << 1 << 0 << kEnglish;
    QTest::newRow("chinese again") << 2 << 2 << 0 << kChinese;
    QTest::newRow("spanish again") << 3 << 3 << 0 << kSpanish;
    QTest::newRow("english to chinese") << 1 << 2 << 1 << kChinese;
    QTest::newRow("chinese to english") << 2 << 1 << 1 << kEnglish;
    QTest::newRow("chinese to spanish") << 2 << 3 << 1 << kSpanish;
    QTest::newRow("english to spanish") << 1 << 3 << 1 << kSpanish;
    QTest::newRow("spanish to english") << 3 << 1 << 1 << kEnglish;
    QTest::newRow("english to unknown") << 1 << 7 << 1 << kChinese;
    QTest::newRow("unknown to spanish") << 7 << 3 << 1 << kSpanish;
    QTest::newRow("spanish to not chosen") << 3 << 0 << 1 << kChinese;
}

void TestSetLanguage::switching()
{
    QFETCH(int, from);
    QFETCH(int, to);
    QFETCH(int, emitted);
    QFETCH(QString, shown);

    SetLanguage *lang = SetLanguage::instance();
    lang->setLanguage(from);
    QSignalSpy spy(lang, &SetLanguage::LanguageChaned);
    lang->setLanguage(to);
    QCOMPARE(spy.count(), emitted);
    QCOMPARE(probe(), shown);

    // Exactly one translation is in force: a text missing from the Spanish file
    // falls back to Chinese rather than to an English translator left behind.
    if (shown == kSpanish)
        QCOMPARE(QCoreApplication::translate("MainWindow", "我的设备"), QStringLiteral("我的设备"));
    if (shown == kEnglish)
        QCOMPARE(QCoreApplication::translate("MainWindow", "我的设备"), QStringLiteral("My device"));
}

void TestSetLanguage::failedLoadKeepsState_data()
{
    QTest::addColumn<int>("from");
    QTest::addColumn<int>("to");
    QTest::addColumn<QString>("shown");

    QTest::newRow("english, spanish missing") << 1 << 3 << kEnglish;
    QTest::newRow("spanish, english missing") << 3 << 1 << kSpanish;
    QTest::newRow("chinese, english missing") << 2 << 1 << kChinese;
}

void TestSetLanguage::failedLoadKeepsState()
{
    QFETCH(int, from);
    QFETCH(int, to);
    QFETCH(QString, shown);

    SetLanguage *lang = SetLanguage::instance();
    lang->setLanguage(from);
    QCOMPARE(probe(), from == 2 ? kChinese : shown);

    // Without the resource collection no translation file can be loaded.
    QCOMPARE(qCleanupResources(), 1);
    bool unregistered = true;
    const auto restore = qScopeGuard([&unregistered] {
        if (unregistered)
            qInitResources();
    });
    QVERIFY(!QFile::exists(":/QT_English.qm"));

    QSignalSpy spy(lang, &SetLanguage::LanguageChaned);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("cannot load"));
    lang->setLanguage(to);
    QCOMPARE(spy.count(), 0);
    QCOMPARE(probe(), shown);

    // The old language is still the installed one: asking for it again does nothing.
    lang->setLanguage(from);
    QCOMPARE(spy.count(), 0);
    QCOMPARE(probe(), shown);

    // Once the files are back the switch works as before.
    qInitResources();
    unregistered = false;
    lang->setLanguage(to);
    QCOMPARE(spy.count(), 1);
    QCOMPARE(probe(), to == 1 ? kEnglish : kSpanish);
}

QTEST_GUILESS_MAIN(TestSetLanguage)
#include "tst_setlanguage.moc"
