/*
 * Checks how myPushButton draws and keeps its state, by rendering it into an image and reading
 * pixels back. Flat-coloured pictures are written once to a temporary folder that the tests share,
 * and the global scale is reset before each test. A typical test loads pictures into a button,
 * sets its state through setters or public members, and then calls paint. Other tests compare
 * sizes, texts or flags directly, without looking at the drawing.
 */
#include "UiScale.h"
#include "myPushButton.h"

#include <QImage>
#include <QPainter>
#include <QTemporaryDir>
#include <QtTest>

// Pictures of one flat colour each, so that a pixel tells which look was drawn.
class TestPushButton : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void looks_data();
    void looks();
    void textColours_data();
    void textColours();
    void disabledHalfOpacity();
    void missingNormalPictureIsWindowRectangle();
    void betaBadge();
    void fixedSizeKeepsAspect();
    void formTextTakenOnce();
    void hoverFollowsEnabled();
    void qtCheckedStateFollowsOnlyWhenCheckable();

private:
    QString picture(const QString &name, const QColor &colour, QSize size = QSize(60, 40));
    QImage paint(myPushButton &button);
    static bool hasColour(const QImage &image, const QColor &colour);

    QTemporaryDir m_dir;
};

// Pure primaries keep the looks apart in separate channels; disabledHalfOpacity relies on the
// checked look having no red.
static const QColor kNormal(255, 0, 0);
static const QColor kHover(0, 255, 0);
static const QColor kChecked(0, 0, 255);

// PNG is lossless, so the exact colour survives the round trip. Calling this again with the same
// name overwrites the earlier picture.
QString TestPushButton::picture(const QString &name, const QColor &colour, QSize size)
{
    QImage image(size, QImage::Format_ARGB32);
    image.fill(colour);
    const QString path = m_dir.filePath(name + QStringLiteral(".png"));
    image.save(path);
    return path;
}

QImage TestPushButton::paint(myPushButton &button)
{
    QImage image(button.size(), QImage::Format_ARGB32);
    // A new QImage has undefined contents. Black gives a known value for pixels that the button
    // leaves untouched, which several tests check.
    image.fill(Qt::black);
    // DrawWindowBackground is left out of the flags, so Qt does not fill the image with the
    // palette background first and untouched pixels stay black.
    button.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

// Wants an exact match. Smoothed letter edges blend with the background, so a text colour is found
// only where a stroke is fully covered.
bool TestPushButton::hasColour(const QImage &image, const QColor &colour)
{
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (image.pixelColor(x, y) == colour)
                return true;
    return false;
}

void TestPushButton::initTestCase()
{
    QVERIFY(m_dir.isValid());
    picture(QStringLiteral("normal"), kNormal);
    picture(QStringLiteral("hover"), kHover);
    picture(QStringLiteral("checked"), kChecked);
}

void TestPushButton::init()
{
    // betaBadge changes this global, and it would otherwise carry over into the tests that run
    // later.
    g_uiScale = 1.0f;
}

void TestPushButton::looks_data()
{
    QTest::addColumn<bool>("hover");
    QTest::addColumn<bool>("checked");
    QTest::addColumn<bool>("qtChecked");
    QTest::addColumn<QColor>("expected");

    QTest::newRow("normal") << false << false << false << kNormal;
    QTest::newRow("hover") << true << false << false << kHover;
    QTest::newRow("checked") << false << true << false << kChecked;
    QTest::newRow("checked under the mouse: copy of checked") << true << true << false << kChecked;
    QTest::newRow("Qt-checked button draws the checked look over") << true << false << true << kChecked;
}

void TestPushButton::looks()
{
    QFETCH(bool, hover);
    QFETCH(bool, checked);
    QFETCH(bool, qtChecked);
    QFETCH(QColor, expected);

    myPushButton button;
    // These paths lack the .png that picture() appended, while betaBadge passes the full name;
    // both forms have to load.
    button.SetPixmaps(m_dir.filePath("normal"), m_dir.filePath("hover"), m_dir.filePath("checked"));
    QCOMPARE(button.size(), QSize(60, 40));
    button.m_hover = hover;
    // SetChecked sets the button's own flag, while setChecked below is Qt's state; the names
    // differ only in the case of one letter.
    button.SetChecked(checked);
    if (qtChecked) {
        // Must come before setChecked, which Qt ignores on a button that is not checkable.
        button.setCheckable(true);
        button.setChecked(true);
    }
    const QImage image = paint(button);
    // The centre and two opposite corners together show that the picture fills the 60x40 button;
    // 59, 39 is its last pixel.
    QCOMPARE(image.pixelColor(30, 20), expected);
    QCOMPARE(image.pixelColor(0, 0), expected);
    QCOMPARE(image.pixelColor(59, 39), expected);
}

void TestPushButton::textColours_data()
{
    QTest::addColumn<bool>("hover");
    QTest::addColumn<bool>("checked");
    QTest::addColumn<QColor>("expected");
    QTest::addColumn<QColor>("absent");

    // Fourth colour invalid: the checked-hover text takes the hover colour.
    QTest::newRow("normal") << false << false << QColor(Qt::white) << QColor(Qt::yellow);
    QTest::newRow("hover") << true << false << QColor(Qt::yellow) << QColor(Qt::white);
    QTest::newRow("checked") << false << true << QColor(Qt::cyan) << QColor(Qt::yellow);
    QTest::newRow("checked hover falls back to hover") << true << true << QColor(Qt::yellow) << QColor(Qt::cyan);
}

void TestPushButton::textColours()
{
    QFETCH(bool, hover);
    QFETCH(bool, checked);
    QFETCH(QColor, expected);
    QFETCH(QColor, absent);

    // Black pictures, so only the text brings these colours in.
    const QString black = picture(QStringLiteral("black"), Qt::black, QSize(200, 60));
    myPushButton button;
    button.SetPixmaps(black, black, black);
    button.SetTextColor(Qt::white, Qt::yellow, Qt::cyan, QColor());
    button.SetBtnText(QStringLiteral("MMMM"), QString()); // empty checked text: same text
    // Large letters have strokes wide enough to contain pixels of the pure text colour.
    button.SetFontSize(30);
    button.m_hover = hover;
    button.SetChecked(checked);
    const QImage image = paint(button);
    QVERIFY(hasColour(image, expected));
    QVERIFY(!hasColour(image, absent));
}

void TestPushButton::disabledHalfOpacity()
{
    myPushButton button;
    button.SetPixmaps(m_dir.filePath("normal"), m_dir.filePath("hover"), m_dir.filePath("checked"));
    button.SetChecked(true);
    button.setEnabled(false);
    const QColor pixel = paint(button).pixelColor(30, 20);
    // Checked look at half opacity over black.
    QCOMPARE(pixel.red(), 0);
    // Half of 255 is 127.5, so 127 to 129 is accepted to allow for rounding.
    QVERIFY2(qAbs(pixel.blue() - 128) <= 1, qPrintable(QString::number(pixel.blue())));
}

// With no normal picture the button paints a rectangle in the palette's Window colour, and neither
// text nor hover picture, even though both are set.
void TestPushButton::missingNormalPictureIsWindowRectangle()
{
    myPushButton button;
    button.SetPixmapSize(50, 30);
    button.SetPixmaps(m_dir.filePath("missing"), m_dir.filePath("hover"), m_dir.filePath("checked"));
    QCOMPARE(button.size(), QSize(50, 30));
    QPalette palette = button.palette();
    palette.setColor(QPalette::Window, QColor(10, 20, 30));
    button.setPalette(palette);
    button.SetBtnText(QStringLiteral("MMMM"), QString());
    button.SetTextColor(Qt::white, Qt::white, Qt::white, Qt::white);
    // The rectangle starts at this row: row 5 stays black and row 20 has the window colour.
    button.SetTextTop(10);
    button.m_hover = true;

    const QImage image = paint(button);
    QCOMPARE(image.pixelColor(25, 5), QColor(Qt::black)); // above the text rectangle
    QCOMPARE(image.pixelColor(25, 20), QColor(10, 20, 30));
    QVERIFY(!hasColour(image, Qt::white));   // no text
    QVERIFY(!hasColour(image, kHover));      // and no hover picture

    // Without a fixed size the button collapses to the missing picture's 0x0.
    myPushButton collapsed;
    collapsed.SetPixmaps(m_dir.filePath("missing"), QString(), QString());
    QCOMPARE(collapsed.size(), QSize(0, 0));
}

void TestPushButton::betaBadge()
{
    g_uiScale = 1.25f;
    myPushButton button;
    button.SetPixmapSize(240, 100);
    // Uses the green picture as the normal look, because kNormal is the same red as the badge and
    // would hide its edges.
    button.SetPixmaps(picture(QStringLiteral("wide"), kHover, QSize(240, 100)), QString(), QString());
    // The size given to SetPixmapSize is taken as it is, not multiplied by the 1.25 scale.
    QCOMPARE(button.size(), QSize(240, 100));
    button.SetBetaMark(0);
    const QImage image = paint(button);

    // Badge 50x22 at x 190: red inside, picture around it.
    const QColor red(255, 0, 0);
    // The probes sit on both sides of the edges: the badge covers columns 190 to 239 and rows 0 to
    // 21, so column 189 and row 22 must still show the picture.
    QCOMPARE(image.pixelColor(190, 11), red);
    QCOMPARE(image.pixelColor(239, 11), red);
    QCOMPARE(image.pixelColor(215, 0), red);
    QCOMPARE(image.pixelColor(215, 21), red);
    QCOMPARE(image.pixelColor(189, 11), kHover);
    QCOMPARE(image.pixelColor(215, 22), kHover);
    QVERIFY(hasColour(image, Qt::white)); // the "Beta" text
}

void TestPushButton::fixedSizeKeepsAspect()
{
    myPushButton button;
    button.SetPixmapSize(192, 160);
    // Twice the size: scaled into 192x160 with its aspect ratio, so 192x118.
    const QString big = picture(QStringLiteral("cover"), kNormal, QSize(384, 236));
    // The smaller ratio decides: 192 / 384 = 0.5 against 160 / 236 = 0.68, so the height becomes
    // 236 * 0.5 = 118.
    button.SetPixmaps(big, big, big);
    QCOMPARE(button.size(), QSize(192, 160));
    QCOMPARE(button.minimumSize(), QSize(192, 160));
    QCOMPARE(button.maximumSize(), QSize(192, 160));
    QCOMPARE(button.m_normalPixmap.size(), QSize(192, 118));

    const QImage image = paint(button);
    // Row 117 is the picture's last and row 118 is empty, so the picture sits at the top of the
    // taller button and is not centred.
    QCOMPARE(image.pixelColor(100, 117), kNormal);
    QCOMPARE(image.pixelColor(100, 118), QColor(Qt::black));
}

// Text given through Qt's setText has become both the normal and the checked text after the first
// paint. A later setText no longer changes it; SetBtnText is the setter the other tests use.
void TestPushButton::formTextTakenOnce()
{
    myPushButton button;
    button.SetPixmaps(m_dir.filePath("normal"), m_dir.filePath("hover"), m_dir.filePath("checked"));
    button.setText(QStringLiteral("first"));
    paint(button);
    QCOMPARE(button.m_text, QStringLiteral("first"));
    QCOMPARE(button.m_checkedText, QStringLiteral("first"));
    button.setText(QStringLiteral("second"));
    paint(button);
    QCOMPARE(button.m_text, QStringLiteral("first"));
}

void TestPushButton::hoverFollowsEnabled()
{
    myPushButton button;
    QEvent enter(QEvent::Enter);
    QEvent leave(QEvent::Leave);

    button.setEnabled(false);
    // sendEvent delivers at once, so the flag can be checked on the next line without running the
    // event loop.
    QApplication::sendEvent(&button, &enter);
    QVERIFY(!button.m_hover);

    button.setEnabled(true);
    QApplication::sendEvent(&button, &enter);
    QVERIFY(button.m_hover);

    // Disabled while hovered: once the leave event has arrived the flag must be down, or the
    // button would keep its hover look.
    button.setEnabled(false);
    QApplication::sendEvent(&button, &leave);
    QVERIFY(!button.m_hover);
}

void TestPushButton::qtCheckedStateFollowsOnlyWhenCheckable()
{
    myPushButton plain;
    plain.SetChecked(true);
    QVERIFY(plain.GetChecked());
    QVERIFY(!plain.isChecked());

    myPushButton checkable;
    checkable.setCheckable(true);
    checkable.SetChecked(true);
    QVERIFY(checkable.isChecked());
    // Same flag again still pushes Qt's state.
    checkable.setChecked(false);
    // The button's own flag is already true here and only Qt's was cleared, so SetChecked must not
    // return early when its flag is unchanged.
    checkable.SetChecked(true);
    QVERIFY(checkable.isChecked());
}

// Widgets need a full QApplication, which this main creates.
QTEST_MAIN(TestPushButton)
#include "tst_pushbutton.moc"
