// Pictures, style sheet and the resource collection as the program loads them.
#include <QApplication>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QLabel>
#include <QPainter>
#include <QResource>
#include <QTextCodec>
#include <QtEndian>
#include <QtTest>

// Checks the pictures, the style sheet and the compiled resource collection through the Qt classes
// that load them. kPictures holds the expected properties and feeds both the per-picture rows and
// the loops that go over the stored files and draw the contact sheet. The style sheet is examined
// as raw bytes, as a list of selectors, as applied to real widgets and as a source of picture
// paths, with comments blanked wherever they could mislead the search. The resource collection and
// the application's style sheet are shared by the whole process, so a test that changes one has to
// put it back for the tests that follow.
int qInitResources();
int qCleanupResources();

namespace {

struct Picture {
    const char *name;
    int width;
    int height;
    // Decides the expected pixel format too: with alpha, a raw picture must read as premultiplied
    // ARGB32 and a PNG as plain ARGB32; without it both must read as RGB32.
    bool alpha;
    bool raw; // ready-to-draw pixels instead of a PNG
};

// A row here is enough to have a picture loaded, checked for compression and drawn on the contact
// sheet. A picture that is not listed is not noticed by these tests.
const Picture kPictures[] = {
    {"CH_Main", 1240, 780, false, true},       {"BTN_Normal", 192, 118, true, true},
    {"BTN_Focus", 192, 118, true, true},       {"Main_Close_Normal", 18, 18, true, false},
    {"Main_Close_Focus", 18, 18, true, false}, {"Main_mini_Normal", 18, 18, true, false},
    {"Main_mini_Focus", 18, 18, true, false},  {"menu_normal", 20, 20, true, false},
    {"menu_hover", 20, 20, true, false},       {"QBTN_Normal", 88, 28, true, false},
    {"QBTN_Focus", 88, 28, true, false},       {"Check_normal", 20, 20, true, false},
    {"check_sel", 20, 20, true, false},        {"upgrade_ico", 12, 12, true, false},
    {"Software_BK", 446, 408, false, true},    {"Fireware_BK", 446, 408, true, true},
    {"Info_ico", 86, 86, true, true},          {"Warn_ico", 86, 86, true, true},
    {"Error_ico", 86, 86, true, true},         {"About_logo", 140, 140, true, true},
};

// QResource needs the exact stored path, whereas QImage tries suffixes by itself. CH_Main is raw
// and becomes ":/Images/CH_Main.kraw"; menu_hover is not and becomes ":/Images/menu_hover.png".
QString storedName(const Picture &p)
{
    return QStringLiteral(":/Images/%1.%2").arg(QLatin1String(p.name), QLatin1String(p.raw ? "kraw" : "png"));
}

// A file that cannot be opened and an empty file both give an empty array, so a caller that cares
// has to check for emptiness, as styleSheetBytes does.
QByteArray readResource(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

// The sheet with its comments blanked out (same length, so offsets still match).
QByteArray withoutComments(const QByteArray &sheet, QByteArray *commentMask = nullptr)
{
    QByteArray out = sheet;
    // One byte per byte of the sheet: 1 inside a comment, its delimiters included, and 0
    // elsewhere.
    QByteArray mask(sheet.size(), '\0');
    int pos = 0;
    while ((pos = out.indexOf("/*", pos)) >= 0) {
        int end = out.indexOf("*/", pos + 2);
        // A comment that is never closed runs to the end of the sheet.
        end = end < 0 ? out.size() : end + 2;
        for (int i = pos; i < end; ++i) {
            mask[i] = 1;
            // Line breaks stay, so the blanked sheet keeps its lines as well as its length.
            if (out[i] != '\r' && out[i] != '\n')
                out[i] = ' ';
        }
        pos = end;
    }
    if (commentMask)
        *commentMask = mask;
    return out;
}

// Takes the text in front of each opening brace as one entry, in sheet order: "a { x } b, c { y }"
// gives "a" and "b, c". Rules are taken as not nested, and text after the last closing brace is
// ignored.
QStringList selectorsOf(const QByteArray &sheet)
{
    const QString text = QString::fromUtf8(withoutComments(sheet));
    QStringList rules;
    int pos = 0;
    while (true) {
        const int open = text.indexOf(QLatin1Char('{'), pos);
        if (open < 0)
            break;
        // A selector list spread over several lines collapses to single blanks, so it can be
        // compared with a one-line string.
        rules << text.mid(pos, open - pos).simplified();
        const int close = text.indexOf(QLatin1Char('}'), open);
        // The selector of an unclosed rule is already in the list at this point; only the search
        // for further rules stops.
        if (close < 0)
            break;
        pos = close + 1;
    }
    return rules;
}

// Collects Qt's messages while it lives and still passes them on to the handler that was there
// before. The state is static because Qt takes a plain function as handler, so use one catcher at
// a time: a second one inside the first would empty the list and store this handler as its own
// predecessor.
class MessageCatcher
{
public:
    MessageCatcher() { s_messages.clear(); s_previous = qInstallMessageHandler(handler); }
    ~MessageCatcher() { qInstallMessageHandler(s_previous); }
    static QStringList s_messages;

private:
    static void handler(QtMsgType type, const QMessageLogContext &ctx, const QString &msg)
    {
        s_messages << msg;
        if (s_previous)
            s_previous(type, ctx, msg);
    }
    static QtMessageHandler s_previous;
};
QStringList MessageCatcher::s_messages;
QtMessageHandler MessageCatcher::s_previous = nullptr;

} // namespace

// Qt Test runs the private slots in the order declared here, and calls a slot ending in _data
// first to fill the rows for the test of the same name.
class TestResources : public QObject
{
    Q_OBJECT

private slots:
    void pictures_data();
    void pictures();
    void picturesStoredUncompressed();
    void registration();
    void styleSheetBytes();
    void styleSheetSelectorsInOrder();
    void styleSheetApplies();
    void styleSheetPicturesLoad();
    void contactSheet();
};

void TestResources::pictures_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<bool>("alpha");
    QTest::addColumn<bool>("raw");
    for (const Picture &p : kPictures)
        QTest::newRow(p.name) << QString::fromLatin1(p.name) << QSize(p.width, p.height) << p.alpha << p.raw;
}

void TestResources::pictures()
{
    QFETCH(QString, name);
    QFETCH(QSize, size);
    QFETCH(bool, alpha);
    QFETCH(bool, raw);

    // Callers name pictures without the suffix; the reader has to find the stored file.
    const QString base = QStringLiteral(":/Images/") + name;
    // Nothing may be stored under the bare name; otherwise loading it would not prove that the
    // reader tried the suffixes.
    QVERIFY(!QFile::exists(base));
    const QImage image(base);
    QVERIFY2(!image.isNull(), qPrintable(base));
    QCOMPARE(image.size(), size);
    QCOMPARE(image.hasAlphaChannel(), alpha);

    // PNG: 8 bits per channel (a 16-bit or palette PNG would be read in another format).
    // Raw: the formats the painter draws without converting.
    QImageReader reader(base + QLatin1String(raw ? ".kraw" : ".png"));
    QCOMPARE(reader.format(), QByteArray(raw ? "kraw" : "png"));
    if (raw)
        QCOMPARE(reader.imageFormat(), alpha ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32);
    else
        QCOMPARE(reader.imageFormat(), alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);

    // The build lays raw pictures out so that they are drawn from where they lie: loading one
    // costs neither decoding nor memory.
    if (raw) {
        // QResource gives the address of the stored bytes, which is what the image's pixel address
        // is compared with. The header holds the pixel offset as a little-endian 32-bit number at
        // byte 16.
        const QResource stored(base + QStringLiteral(".kraw"));
        const uchar *bytes = stored.data();
        const quint32 pixelOffset = qFromLittleEndian<quint32>(bytes + 16);
        // Equal addresses prove that no copy was made. It has to be constBits(): bits() may detach
        // the image and so hand out a copy's address.
        QCOMPARE(image.constBits(), bytes + pixelOffset);
    }

    // Not blank: some pixels differ from the first one.
    const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
    // The top left pixel is the reference; the loops stop at the first pixel that differs from it.
    const QRgb first = argb.pixel(0, 0);
    bool varied = false;
    for (int y = 0; y < argb.height() && !varied; ++y)
        for (int x = 0; x < argb.width() && !varied; ++x)
            varied = argb.pixel(x, y) != first;
    QVERIFY(varied);
}

// Raw pictures can be drawn in place only if the collection holds their bytes as they are, since
// compressed data would have to be unpacked into new memory first. The style sheet and both
// translation files are held to the same rule.
void TestResources::picturesStoredUncompressed()
{
    for (const Picture &p : kPictures) {
        const QResource res(storedName(p));
        QVERIFY2(res.isValid(), p.name);
        QCOMPARE(res.compressionAlgorithm(), QResource::NoCompression);
    }
    for (const char *path : {":/Images/MainStyle.qss", ":/QT_English.qm", ":/QT_Spain.qm"}) {
        const QResource res(QString::fromLatin1(path));
        QVERIFY2(res.isValid(), path);
        QCOMPARE(res.compressionAlgorithm(), QResource::NoCompression);
    }
}

void TestResources::registration()
{
    QVERIFY(QFile::exists(":/Images/MainStyle.qss"));
    // After this call the paths of the collection must be gone, which shows that they come from
    // this registration and from nowhere else.
    QCOMPARE(qCleanupResources(), 1);
    QVERIFY(!QFile::exists(":/Images/MainStyle.qss"));
    // Registers the collection again, which the style sheet and contact sheet tests below rely on.
    QCOMPARE(qInitResources(), 1);
    QVERIFY(QFile::exists(":/Images/MainStyle.qss"));
    QVERIFY(QFile::exists(":/QT_English.qm"));
}

void TestResources::styleSheetBytes()
{
    const QByteArray sheet = readResource(":/Images/MainStyle.qss");
    QVERIFY(!sheet.isEmpty());
    QVERIFY(!sheet.contains('\0'));

    // The state object counts byte sequences that are not valid UTF-8. Without it the conversion
    // would replace them silently and the test would see nothing.
    QTextCodec::ConverterState state;
    QTextCodec::codecForName("UTF-8")->toUnicode(sheet.constData(), sheet.size(), &state);
    QCOMPARE(state.invalidChars, 0);

    // Checks the pairing from both sides: a line feed needs a carriage return before it, a
    // carriage return a line feed after it. The index tests keep the first and the last byte from
    // looking outside the sheet.
    for (int i = 0; i < sheet.size(); ++i) {
        if (sheet[i] == '\n')
            QVERIFY2(i > 0 && sheet[i - 1] == '\r', qPrintable(QString("bare LF at byte %1").arg(i)));
        if (sheet[i] == '\r')
            QVERIFY2(i + 1 < sheet.size() && sheet[i + 1] == '\n', qPrintable(QString("bare CR at byte %1").arg(i)));
    }
    QVERIFY(sheet.endsWith("\r\n"));

    // Start-up reads the sheet as Latin-1, so other bytes may only sit in comments.
    QByteArray commentMask;
    // Only the mask is wanted here; the blanked text is dropped.
    withoutComments(sheet, &commentMask);
    for (int i = 0; i < sheet.size(); ++i) {
        // Where char is signed, a byte such as 0xE4 is negative and would never compare as 0x80 or
        // more, hence the cast.
        if (uchar(sheet[i]) >= 0x80)
            QVERIFY2(commentMask[i], qPrintable(QString("non-ASCII byte outside a comment at %1").arg(i)));
    }
}

// Order is part of the check because, of two style sheet rules with equal specificity, the later
// one wins. A rule that is added, removed, renamed or moved needs the same change in this list; a
// group joined by commas counts as one entry.
void TestResources::styleSheetSelectorsInOrder()
{
    const QStringList expected = {
        "QWidget:focus",
        "*",
        "#MainWindow",
        "#widget_NO_Device",
        "QLabel#QWidget_Title_Label",
        "QLabel#QMSG_content, #label_old_version",
        "QMessageBox QLabel",
        "QMessageBox QPushButton",
        "#label_supportmodel, #label_device",
        "QLabel#label_waiting",
        "#label_check_nodevice",
        "#label_nodevice_ties, #QMSG_content, #label_model_note",
        "#QBtn_RetryLink, #QB_skip, #QB_cancel, #QB_next",
        "#QBtn_RetryLink:hover, #QB_skip:hover, #QB_cancel:hover, #QB_next:hover",
        "#label_upgrade_danger, #label_donotshow",
        "#Qlabel_PWD_Text",
        "#QEdit_Encry",
        "#label_model_info",
        "QProgressBar#QCheck_Bar",
        "QProgressBar#QCheck_Bar::chunk",
        "#label_tie",
        "#label_nodata",
        "#scrollArea, #scrollAreaWidgetContents",
        "#label_model",
        "#AboutDlg, #DevModelDialog, #QMsgBox",
        "QLabel#QLabel_About_copyright",
        "#label_last_version",
        "QScrollBar:vertical",
        "QScrollBar::handle:vertical",
        "QScrollBar::handle:vertical:hover",
        "QScrollBar::handle::disabled",
        "QScrollBar::add-line:vertical",
        "QScrollBar::sub-line:vertical",
        "QScrollBar:horizontal",
        "QScrollBar::handle:horizontal",
        "QScrollBar::handle:horizontal:hover",
        "QScrollBar::add-line:horizontal",
        "QScrollBar::sub-line:horizontal",
        "QScrollBar::add-page",
        "QScrollBar::sub-page",
        "QScrollBar::up-arrow",
        "QScrollBar::down-arrow",
        "QMenu",
        "QMenu::item",
        "QMenu::item:selected",
        "QMenu::separator",
        "QMenu::item:disabled",
        "QMenu::item:disabled:selected",
        "QMenu::right-arrow",
        "#QBtn_Software",
        "#QBtn_Software:hover",
    };
    QCOMPARE(selectorsOf(readResource(":/Images/MainStyle.qss")), expected);
}

void TestResources::styleSheetApplies()
{
    const QString sheet = QString::fromLatin1(readResource(":/Images/MainStyle.qss"));
    // Installed before the sheet is set and kept until the widgets are polished, so a parse
    // warning from either step is caught.
    MessageCatcher catcher;
    qApp->setStyleSheet(sheet);
    // The sheet applies to the whole application, and a failing check returns from the test early.
    // The guard removes the sheet in both cases.
    const auto reset = qScopeGuard([] { qApp->setStyleSheet(QString()); });

    QWidget window;
    // Names are set before polishing, because the "#name" selectors match the object name at that
    // moment.
    window.setObjectName("MainWindow");
    QLabel model(&window);
    model.setObjectName("label_model");
    QLabel waiting(&window);
    waiting.setObjectName("label_waiting");
    QLabel plain(&window);
    // The widgets are never shown, so polishing has to be asked for; it is what brings the sheet's
    // fonts and colours into them.
    window.ensurePolished();
    model.ensurePolished();
    waiting.ensurePolished();
    plain.ensurePolished();

    QVERIFY2(catcher.s_messages.filter("Could not parse").isEmpty(), qPrintable(catcher.s_messages.join('\n')));
    QCOMPARE(model.font().pixelSize(), 22);
    QCOMPARE(waiting.palette().color(QPalette::WindowText), QColor("#ff0000"));
    // This label has no name, so its size and colour have to come from the general rules, not from
    // one written for a single label.
    QCOMPARE(plain.font().pixelSize(), 12);
    QCOMPARE(plain.palette().color(QPalette::WindowText), QColor("#ffffff"));
}

void TestResources::styleSheetPicturesLoad()
{
    // The sheet names pictures without suffix, as the code does.
    const QString sheet = QString::fromUtf8(withoutComments(readResource(":/Images/MainStyle.qss")));
    const QRegularExpression url(QStringLiteral("url\\(([^)]*)\\)"));
    QStringList found;
    for (auto it = url.globalMatch(sheet); it.hasNext();) {
        const QString path = it.next().captured(1).trimmed();
        found << path;
        QVERIFY2(!QImage(path).isNull(), qPrintable(path));
    }
    // The list keeps sheet order and repeats, so a new picture, or a second use of one of these,
    // needs an entry here.
    QCOMPARE(found, QStringList({":/Images/CH_Main", ":/Images/upgrade_ico"}));
}

void TestResources::contactSheet()
{
    // One sheet of all pictures for review, written next to the test binary.
    const int pad = 16, label = 18, minColumn = 160;
    // Laying out comes before drawing, because the image needs its final size before a painter can
    // open on it.
    QList<QPoint> positions;
    int x = pad, y = pad, rowHeight = 0, sheetWidth = 0;
    const int maxWidth = 1280 + 2 * pad;
    for (const Picture &p : kPictures) {
        // Narrow pictures still get a column of minColumn pixels, which leaves room for the
        // caption: an 18 pixel icon takes 160.
        const int w = qMax(p.width, minColumn), h = p.height + label;
        // Breaks the row when the picture would pass the right margin. CH_Main leaves x at 16 +
        // 1240 + 16 = 1272; BTN_Normal would need 1272 + 192 + 16 = 1480, more than 1312, so it
        // starts a row at y = 16 + 798 + 16 = 830. The test on x keeps a picture wider than the
        // sheet from leaving an empty row above it.
        if (x + w + pad > maxWidth && x > pad) {
            x = pad;
            y += rowHeight + pad;
            rowHeight = 0;
        }
        positions << QPoint(x, y);
        x += w + pad;
        rowHeight = qMax(rowHeight, h);
        // x already includes the gap after the picture, which serves as the right margin.
        sheetWidth = qMax(sheetWidth, x);
    }
    QImage sheet(qMax(sheetWidth, maxWidth), y + rowHeight + pad, QImage::Format_RGB32);
    sheet.fill(QColor("#101010"));
    QPainter painter(&sheet);
    painter.setPen(QColor("#b0b0b0"));
    QFont font = painter.font();
    font.setPixelSize(12);
    painter.setFont(font);
    int i = 0;
    for (const Picture &p : kPictures) {
        // Positions were added in table order, so the running index pairs each with its picture.
        const QPoint at = positions.at(i++);
        const QImage image(QStringLiteral(":/Images/") + QLatin1String(p.name));
        QVERIFY(!image.isNull());
        // A checkerboard behind shows where a picture is transparent.
        for (int cy = 0; cy < p.height; cy += 6)
            for (int cx = 0; cx < p.width; cx += 6)
                painter.fillRect(at.x() + cx, at.y() + label + cy, qMin(6, p.width - cx), qMin(6, p.height - cy),
                                 ((cx + cy) / 6) % 2 ? QColor("#2a2a2a") : QColor("#3a3a3a"));
        painter.drawImage(at + QPoint(0, label), image);
        // 13 is the text's baseline within the 18 pixel caption strip above the picture.
        painter.drawText(at + QPoint(0, 13), QStringLiteral("%1 %2x%3").arg(QLatin1String(p.name)).arg(p.width).arg(p.height));
    }
    // Painting has to be finished before the image is saved.
    painter.end();
    const QString out = QCoreApplication::applicationDirPath() + QStringLiteral("/contact-sheet.png");
    QVERIFY(sheet.save(out));
    QVERIFY(QImage(out).size() == sheet.size());
}

// The style sheet tests create widgets, which need a full QApplication.
QTEST_MAIN(TestResources)
#include "tst_resources.moc"
