/*
 * Checks how DeviceInfoForm picks a text by language, fills itself from a JSON entry and sets up
 * its widgets, and how CustomLabel spaces its lines. The language reaches the form through the
 * global g_languageId, so tests that depend on it set it before they build a form, and cleanup()
 * puts it back. Several checks read the form's and the label's members directly instead of going
 * through the screen.
 */
#include "AppGlobals.h"
#include "CustomLabel.h"
#include "DeviceInfoForm.h"
#include "ui_DeviceInfoForm.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

class TestDeviceInfoForm : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();
    void localText_data();
    void localText();
    void setDevInfoFillsAndShows();
    void formSetUp();
    void customLabelDrawsLines();
};

void TestDeviceInfoForm::cleanup()
{
    // Runs after each test function and after each data row, so a row that chose language 3 does
    // not affect the next test.
    g_languageId = 2;
}

// Languages 1, 2 and 3 look for the marks en, zh and es, and 0 is treated as en. An empty expected
// text means that no usable entry was found.
void TestDeviceInfoForm::localText_data()
{
    QTest::addColumn<QString>("json");
    QTest::addColumn<int>("language");
    QTest::addColumn<QString>("expected");

    const QString both = R"({"description":[{"mark":"zh","description":"中"},{"mark":"en","description":"E"}]})";
    QTest::newRow("zh in Chinese") << both << 2 << "中";
    QTest::newRow("en in English") << both << 1 << "E";
    QTest::newRow("no es in Spanish: empty, no fall-back") << both << 3 << "";
    QTest::newRow("es in Spanish")
        << R"({"description":[{"mark":"en","description":"E"},{"mark":"es","description":"S"}]})" << 3 << "S";
    QTest::newRow("language not chosen reads as en") << both << 0 << "E";
    QTest::newRow("first of two equal marks wins")
        << R"({"description":[{"mark":"en","description":"first"},{"mark":"en","description":"second"}]})" << 1 << "first";
    QTest::newRow("ZH does not match")
        << R"({"description":[{"mark":"ZH","description":"x"}]})" << 2 << "";
    QTest::newRow("blank before zh does not match")
        << R"({"description":[{"mark":" zh","description":"x"}]})" << 2 << "";
    QTest::newRow("string instead of array") << R"({"description":"text"})" << 2 << "";
    QTest::newRow("missing key") << R"({"name":"M"})" << 2 << "";
    QTest::newRow("non-object element skipped")
        << R"({"description":[5,{"mark":"zh","description":"ok"}]})" << 2 << "ok";
    QTest::newRow("field not a string") << R"({"description":[{"mark":"zh","description":7}]})" << 2 << "";
}

void TestDeviceInfoForm::localText()
{
    QFETCH(QString, json);
    QFETCH(int, language);
    QFETCH(QString, expected);

    g_languageId = language;
    // Built after the language is set, so the result is the same whether the form reads the global
    // on construction or on lookup.
    DeviceInfoForm form;
    const QJsonObject obj = QJsonDocument::fromJson(json.toUtf8()).object();
    QCOMPARE(form.GetLocalText(obj, QStringLiteral("description"), QStringLiteral("description")), expected);
}

void TestDeviceInfoForm::setDevInfoFillsAndShows()
{
    g_languageId = 2;
    // Declared before the form so that it is destroyed after it; the form then detaches itself,
    // and the parent does not try to delete an object on the stack.
    QWidget parent;
    DeviceInfoForm form(&parent);
    // A child of a parent not yet shown does not count as hidden. Without this call the isHidden()
    // check below would pass even if SetDevInfo() showed nothing.
    form.hide();
    QJsonObject entry = QJsonDocument::fromJson(
        R"({"name":"DSP-8","description":[{"mark":"zh","description":"八路"}]})").object();
    form.SetDevInfo(entry, true);
    QVERIFY(!form.isHidden());
    QVERIFY(form.m_isDemo);
    QCOMPARE(form.m_devInfo, entry);
    QCOMPARE(form.ui->label_model->text(), QStringLiteral("DSP-8"));
    QCOMPARE(form.ui->label_model_note->text(), QStringLiteral("八路"));
    QCOMPARE(form.ui->QBtn_RetryLink->text(), QStringLiteral("点击进入"));

    // A name of the wrong type leaves the label empty.
    form.SetDevInfo(QJsonDocument::fromJson(R"({"name":3})").object(), false);
    // The labels still held the texts of the first call, so empty ones prove that they were
    // cleared and not just left alone.
    QCOMPARE(form.ui->label_model->text(), QString());
    QCOMPARE(form.ui->label_model_note->text(), QString());
}

void TestDeviceInfoForm::formSetUp()
{
    DeviceInfoForm form;
    QCOMPARE(form.objectName(), QStringLiteral("DeviceInfoForm"));
    QCOMPARE(form.size(), QSize(420, 232));
    QVERIFY(form.ui->label_model_info->isHidden());
    QCOMPARE(form.ui->label_model_info->m_lineSpacing, 20);
    QCOMPARE(form.ui->QBtn_RetryLink->shortcut(), QKeySequence(Qt::Key_Return));
    QCOMPARE(form.ui->QBtn_RetryLink->geometry(), QRect(157, 140, 110, 31));
}

void TestDeviceInfoForm::customLabelDrawsLines()
{
    CustomLabel label;
    label.resize(200, 120);
    QPalette palette = label.palette();
    // White text on the black image lets a plain brightness threshold tell ink from background.
    palette.setColor(QPalette::WindowText, Qt::white);
    label.setPalette(palette);
    QFont font = label.font();
    font.setPixelSize(16);
    label.setFont(font);

    auto rowsWithInk = [&label] {
        QImage image(label.size(), QImage::Format_ARGB32);
        image.fill(Qt::black);
        // DrawChildren without DrawWindowBackground keeps the label's background from being
        // painted over the black fill.
        label.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
        QList<int> rows;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                if (qGray(image.pixel(x, y)) > 128) {
                    rows.append(y);
                    // One bright pixel is enough, so each row is listed once and in ascending
                    // order.
                    break;
                }
        return rows;
    };

    QVERIFY(rowsWithInk().isEmpty()); // no text set: nothing drawn
    // The upright strokes of H leave no empty row inside a line, so the first jump in the row
    // numbers lies between the two lines.
    label.m_text = QStringLiteral("HHH\nHHH");
    const QList<int> rows = rowsWithInk();
    QVERIFY(!rows.isEmpty());
    // Two blocks of ink, the second a line height plus 20 px below the first.
    const QFontMetrics metrics(font);
    // Stays -1 when the rows form a single block, which fails the check below. With ink in rows
    // 10-21 and 49-60 it becomes 12, the index of row 49.
    int gapStart = -1;
    for (int i = 1; i < rows.size(); ++i)
        if (rows.at(i) != rows.at(i - 1) + 1) {
            gapStart = i;
            break;
        }
    QVERIFY(gapStart > 0);
    // Both lines hold the same letters, so the distance between their top rows is the line
    // distance; with a height of 19 it is 49 - 10 = 39.
    QCOMPARE(rows.at(gapStart) - rows.first(), metrics.height() + 20);
}

QTEST_MAIN(TestDeviceInfoForm)
#include "tst_deviceinfoform.moc"
