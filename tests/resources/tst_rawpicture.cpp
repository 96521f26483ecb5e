// The raw picture format: what the renderer writes reads back unchanged, a picture compiled
// into the program is drawn from where it lies, and a damaged file loads as no picture.
#include "RawPictureHandler.h"

#include <QBuffer>
#include <QImageReader>
#include <QPainter>
#include <QPixmap>
#include <QProcess>
#include <QResource>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>

namespace {

QImage sample(QImage::Format format)
{
    QImage image(7, 5, QImage::Format_ARGB32);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            image.setPixel(x, y, qRgba(x * 36, y * 50, 200 - x * 20, format == QImage::Format_RGB32 ? 255 : 40 + 30 * y));
    return image.convertToFormat(format);
}

QByteArray encode(const QImage &image)
{
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    RawPictureHandler writer;
    writer.setDevice(&buffer);
    return writer.write(image) ? buffer.data() : QByteArray();
}

QByteArray header(const char *magic, quint32 width, quint32 height, quint32 kind,
                  quint32 pixelOffset = RawPictureHandler::kHeaderSize)
{
    QByteArray bytes(magic, 4);
    bytes.resize(RawPictureHandler::kHeaderSize);
    auto *p = reinterpret_cast<uchar *>(bytes.data());
    qToLittleEndian(width, p + 4);
    qToLittleEndian(height, p + 8);
    qToLittleEndian(kind, p + 12);
    qToLittleEndian(pixelOffset, p + 16);
    return bytes;
}

QImage readBytes(const QByteArray &bytes)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    return reader.read();
}

} // namespace

class TestRawPicture : public QObject
{
    Q_OBJECT

private slots:
    void roundTrip_data();
    void roundTrip();
    void damaged_data();
    void damaged();
    void resourcePixels_data();
    void resourcePixels();
};

void TestRawPicture::roundTrip_data()
{
    QTest::addColumn<int>("format");
    QTest::addColumn<int>("readFormat");
    QTest::newRow("opaque") << int(QImage::Format_RGB32) << int(QImage::Format_RGB32);
    QTest::newRow("alpha") << int(QImage::Format_ARGB32) << int(QImage::Format_ARGB32_Premultiplied);
    QTest::newRow("premultiplied") << int(QImage::Format_ARGB32_Premultiplied) << int(QImage::Format_ARGB32_Premultiplied);
}

void TestRawPicture::roundTrip()
{
    QFETCH(int, format);
    QFETCH(int, readFormat);
    const QImage image = sample(QImage::Format(format));
    const QByteArray bytes = encode(image);
    QCOMPARE(bytes.size(), RawPictureHandler::kHeaderSize + 7 * 5 * 4 + 3);

    // Found by content, as a picture without a suffix is.
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    QCOMPARE(reader.format(), QByteArray("kraw"));
    QCOMPARE(reader.size(), QSize(7, 5));
    QCOMPARE(reader.imageFormat(), QImage::Format(readFormat));
    const QImage back = reader.read();
    QCOMPARE(back.format(), QImage::Format(readFormat));
    QCOMPARE(back, image.convertToFormat(QImage::Format(readFormat)));

    // From a file on disk it is copied, with the same pixels.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("picture.kraw"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(bytes), qint64(bytes.size()));
    file.close();
    QCOMPARE(QImage(path), back);
    QCOMPARE(QImage(dir.filePath(QStringLiteral("picture"))), back);

    // The build moves the pixels within the file; the picture stays the same.
    for (int shift = 0; shift < 4; ++shift) {
        const QByteArray shifted = RawPictureHandler::withPixelsShifted(bytes, shift);
        QCOMPARE(shifted.size(), bytes.size());
        QCOMPARE(readBytes(shifted), back);
    }
    QVERIFY(RawPictureHandler::withPixelsShifted(bytes, 4).isEmpty());
    QVERIFY(RawPictureHandler::withPixelsShifted(bytes.left(bytes.size() - 1), 1).isEmpty());
}

void TestRawPicture::damaged_data()
{
    const QByteArray good = encode(sample(QImage::Format_RGB32));
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("header only") << good.left(RawPictureHandler::kHeaderSize);
    QTest::newRow("last row cut") << good.left(good.size() - 3 - 4);
    QTest::newRow("other magic") << header("KRAX", 7, 5, 1) + good.mid(RawPictureHandler::kHeaderSize);
    QTest::newRow("zero width") << header("KRAW", 0, 5, 1) + good.mid(RawPictureHandler::kHeaderSize);
    QTest::newRow("zero height") << header("KRAW", 7, 0, 1) + good.mid(RawPictureHandler::kHeaderSize);
    QTest::newRow("unknown kind") << header("KRAW", 7, 5, 3) + good.mid(RawPictureHandler::kHeaderSize);
    QTest::newRow("pixels before the header ends") << header("KRAW", 7, 5, 1, 19) + good.mid(RawPictureHandler::kHeaderSize);
    QTest::newRow("pixels past the filler") << header("KRAW", 7, 5, 1, 24) + good.mid(RawPictureHandler::kHeaderSize) + "\0";
    // A large picture claimed by a small file: no allocation for it, no read past the end.
    QTest::newRow("largest, without pixels") << header("KRAW", RawPictureHandler::kMaxSide, RawPictureHandler::kMaxSide, 2);
    // Sides that would overflow a 32-bit byte count must not allocate or read past the end.
    QTest::newRow("huge") << header("KRAW", 0x40000000, 0x40000000, 1) + good.mid(RawPictureHandler::kHeaderSize);
    QTest::newRow("too wide") << header("KRAW", RawPictureHandler::kMaxSide + 1, 1, 1) + QByteArray(70000, '\0');
}

void TestRawPicture::damaged()
{
    QFETCH(QByteArray, bytes);
    QVERIFY(readBytes(bytes).isNull());
}

// A resource collection holding one raw picture, as the resource compiler lays it out.
QByteArray compiledCollection(const QByteArray &picture)
{
    QTemporaryDir dir;
    QFile file(dir.filePath(QStringLiteral("p.kraw")));
    QFile qrc(dir.filePath(QStringLiteral("p.qrc")));
    if (!file.open(QIODevice::WriteOnly) || file.write(picture) != picture.size() || !qrc.open(QIODevice::WriteOnly))
        return {};
    file.close();
    qrc.write("<RCC><qresource prefix=\"/raw\"><file>p.kraw</file></qresource></RCC>\n");
    qrc.close();
    QProcess rcc;
    rcc.setWorkingDirectory(dir.path());
    rcc.start(QStringLiteral(KELVO_RCC), {"--binary", "--no-compress", "-o", "p.rcc", "p.qrc"});
    if (!rcc.waitForFinished(30000) || rcc.exitCode() != 0)
        return {};
    QFile out(dir.filePath(QStringLiteral("p.rcc")));
    return out.open(QIODevice::ReadOnly) ? out.readAll() : QByteArray();
}

void TestRawPicture::resourcePixels_data()
{
    QTest::addColumn<int>("shift");
    QTest::addColumn<bool>("inPlace");
    QTest::newRow("on a 4-byte boundary") << 0 << true;
    for (int shift = 1; shift < 4; ++shift)
        QTest::newRow(qPrintable(QStringLiteral("%1 byte(s) off").arg(shift))) << shift << false;
}

void TestRawPicture::resourcePixels()
{
    QFETCH(int, shift);
    QFETCH(bool, inPlace);
    const QImage source = sample(QImage::Format_ARGB32_Premultiplied);
    const QByteArray collection = compiledCollection(RawPictureHandler::withPixelsShifted(encode(source), 2));
    QVERIFY(!collection.isEmpty());
    // Placed so that the picture's pixels start shift bytes past a 4-byte boundary.
    const int pixelOffset = collection.indexOf("KRAW") + RawPictureHandler::kHeaderSize + 2;
    QByteArray storage(collection.size() + 4, '\0');
    const int at = int(((shift - qint64(quintptr(storage.constData())) - pixelOffset) % 4 + 4) % 4);
    memcpy(storage.data() + at, collection.constData(), size_t(collection.size()));
    const auto *base = reinterpret_cast<const uchar *>(storage.constData()) + at;
    QVERIFY(QResource::registerResource(base, QStringLiteral("/t")));
    const auto unregister = qScopeGuard([base] { QResource::unregisterResource(base, QStringLiteral("/t")); });

    const QResource stored(QStringLiteral(":/t/raw/p.kraw"));
    QVERIFY(stored.isValid());
    const uchar *pixels = stored.data() + RawPictureHandler::kHeaderSize + 2;
    QCOMPARE(int(quintptr(pixels) % 4), shift);

    // Loaded by its plain name, as the program names pictures.
    const QImage image(QStringLiteral(":/t/raw/p"));
    QCOMPARE(image, source);
    QCOMPARE(image.constBits() == pixels, inPlace);
    QCOMPARE(int(quintptr(image.constBits()) % 4), 0);
    // A pixmap shares the image's pixels: each load of the picture costs neither time nor memory.
    const QPixmap pixmap(QStringLiteral(":/t/raw/p"));
    QCOMPARE(pixmap.toImage().constBits() == pixels, inPlace);

    // Painting on it paints on a copy; the program's bytes stay as they are.
    const QByteArray before(reinterpret_cast<const char *>(stored.data()), int(stored.size()));
    QImage painted = image;
    {
        QPainter painter(&painted);
        painter.fillRect(painted.rect(), Qt::red);
    }
    QCOMPARE(painted.pixel(3, 3), qRgb(255, 0, 0));
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(stored.data()), int(stored.size())), before);
    QCOMPARE(QImage(QStringLiteral(":/t/raw/p")), source);
}

QTEST_MAIN(TestRawPicture)
#include "tst_rawpicture.moc"
