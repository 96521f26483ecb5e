/*
 * Reads and writes raw pictures as a Qt image handler, and can move the pixels inside a finished
 * file. Every path that takes in a picture goes through parseHeader, so the limits on side length,
 * kind and pixel offset are checked in one place. The device paths only peek at the header, which
 * leaves the position at the start of the picture until read() moves it. write() reserves three
 * filler bytes at the end, and withPixelsShifted relies on them to move the pixels while the file
 * size stays the same.
 */
#include "RawPictureHandler.h"

#include <QFile>
#include <QResource>
#include <QVariant>
#include <QtEndian>

namespace {

// Four characters without a terminating zero, so the length has to be given wherever this is used.
const char kMagic[4] = {'K', 'R', 'A', 'W'};
const quint32 kOpaque = 1;
const quint32 kPremultiplied = 2;

// The pixel bytes in their stored order, 0xAARRGGBB little-endian, are QImage's on this host.
constexpr bool kNativeOrder = Q_BYTE_ORDER == Q_LITTLE_ENDIAN;

// Where a compiled-in, uncompressed resource keeps its bytes; null for anything else.
const uchar *resourceBytes(QIODevice *device, qint64 size)
{
    // The caller passes in size the end of the pixels counted from the start of the resource, so
    // the pointer is returned only if the resource holds all of them.
    auto *file = qobject_cast<QFile *>(device);
    if (!file)
        return nullptr;
    const QString name = file->fileName();
    if (!name.startsWith(QLatin1Char(':')) && !name.startsWith(QLatin1String("qrc:")))
        return nullptr;
    const QResource resource(name);
    if (!resource.isValid() || resource.compressionAlgorithm() != QResource::NoCompression
        || resource.size() < size)
        return nullptr;
    return resource.data();
}

} // namespace

bool RawPictureHandler::parseHeader(const QByteArray &bytes, Header *header)
{
    if (bytes.size() < kHeaderSize || !bytes.startsWith(QByteArray(kMagic, 4)))
        return false;
    const auto *p = reinterpret_cast<const uchar *>(bytes.constData());
    const quint32 width = qFromLittleEndian<quint32>(p + 4);
    const quint32 height = qFromLittleEndian<quint32>(p + 8);
    const quint32 kind = qFromLittleEndian<quint32>(p + 12);
    const quint32 pixelOffset = qFromLittleEndian<quint32>(p + 16);
    // Compared while still unsigned, so a huge value is refused instead of turning negative in the
    // int fields. With both sides at 16384 the pixels take 16384 * 16384 * 4 = 1073741824 bytes,
    // which still fits an int.
    if (width < 1 || height < 1 || width > quint32(kMaxSide) || height > quint32(kMaxSide))
        return false;
    if (kind != kOpaque && kind != kPremultiplied)
        return false;
    if (pixelOffset < quint32(kHeaderSize) || pixelOffset > quint32(kHeaderSize + 3))
        return false;
    header->width = int(width);
    header->height = int(height);
    header->format = kind == kOpaque ? QImage::Format_RGB32 : QImage::Format_ARGB32_Premultiplied;
    header->pixelOffset = int(pixelOffset);
    return true;
}

bool RawPictureHandler::peekHeader(QIODevice *device, Header *header)
{
    return device && parseHeader(device->peek(kHeaderSize), header);
}

QByteArray RawPictureHandler::withPixelsShifted(const QByteArray &file, int shift)
{
    Header header;
    if (shift < 0 || shift > 3 || !parseHeader(file, &header))
        return QByteArray();
    const qint64 pixelBytes = qint64(header.width) * header.height * 4;
    // The size must match exactly. A 2 x 2 picture has 16 pixel bytes, so its file has 20 + 3 + 16
    // = 39 bytes; with shift 1 the pixels take bytes 21 to 36, and bytes 20, 37 and 38 stay zero.
    if (file.size() != kHeaderSize + 3 + pixelBytes)
        return QByteArray();
    QByteArray out(file.size(), '\0');
    memcpy(out.data(), file.constData(), kHeaderSize);
    qToLittleEndian<quint32>(quint32(kHeaderSize + shift), reinterpret_cast<uchar *>(out.data()) + 16);
    // Copied from the offset in the old header, so a file that was shifted before can be shifted
    // again.
    memcpy(out.data() + kHeaderSize + shift, file.constData() + header.pixelOffset, size_t(pixelBytes));
    return out;
}

bool RawPictureHandler::canRead(QIODevice *device)
{
    Header header;
    return peekHeader(device, &header);
}

bool RawPictureHandler::canRead() const
{
    if (!canRead(device()))
        return false;
    setFormat("kraw");
    return true;
}

// Tries to wrap the pixels of a resource in place and otherwise copies them. In the copying path
// *image is assigned only after the whole read succeeded.
bool RawPictureHandler::read(QImage *image)
{
    Header header;
    QIODevice *dev = device();
    if (!peekHeader(dev, &header))
        return false;
    const qint64 rowBytes = qint64(header.width) * 4;
    const qint64 pixelBytes = rowBytes * header.height;
    const qint64 start = dev->pos();
    // A damaged header must not make us allocate what the file cannot hold.
    if (!dev->isSequential() && dev->size() - start < header.pixelOffset + pixelBytes)
        return false;

    if (kNativeOrder) {
        const uchar *bytes = resourceBytes(dev, start + header.pixelOffset + pixelBytes);
        const uchar *pixels = bytes ? bytes + start + header.pixelOffset : nullptr;
        // The program image outlives every picture, so the pixels can stay where they are;
        // QImage copies them only if someone paints on them. Where the resource compiler
        // left them off a 4-byte boundary, QImage cannot use them in place.
        if (pixels && quintptr(pixels) % 4 == 0) {
            *image = QImage(pixels, header.width, header.height, int(rowBytes), header.format);
            // The wrapped pixels were not read through the device, so it is moved past them as a
            // real read would have done.
            return dev->seek(start + header.pixelOffset + pixelBytes) && !image->isNull();
        }
    }

    // Otherwise one copy; rows of whole pixels need no padding, so it is one read.
    QImage out(header.width, header.height, header.format);
    if (out.isNull() || out.bytesPerLine() != rowBytes || !dev->seek(start + header.pixelOffset))
        return false;
    if (dev->read(reinterpret_cast<char *>(out.bits()), pixelBytes) != pixelBytes)
        return false;
    if (!kNativeOrder) {
        auto *pixel = reinterpret_cast<quint32 *>(out.bits());
        for (qint64 i = 0; i < pixelBytes / 4; ++i)
            pixel[i] = qFromLittleEndian(pixel[i]);
    }
    *image = out;
    return true;
}

bool RawPictureHandler::write(const QImage &image)
{
    if (image.isNull() || image.width() > kMaxSide || image.height() > kMaxSide || !device())
        return false;
    const bool opaque = !image.hasAlphaChannel();
    // Brings the pixels into one of the two stored kinds, so the rows below can be written as
    // plain 32-bit values.
    const QImage pixels = image.convertToFormat(opaque ? QImage::Format_RGB32 : QImage::Format_ARGB32_Premultiplied);
    uchar header[kHeaderSize];
    memcpy(header, kMagic, 4);
    qToLittleEndian<quint32>(quint32(pixels.width()), header + 4);
    qToLittleEndian<quint32>(quint32(pixels.height()), header + 8);
    qToLittleEndian<quint32>(opaque ? kOpaque : kPremultiplied, header + 12);
    qToLittleEndian<quint32>(quint32(kHeaderSize), header + 16);
    if (device()->write(reinterpret_cast<const char *>(header), kHeaderSize) != kHeaderSize)
        return false;
    QVector<quint32> row(pixels.width());
    for (int y = 0; y < pixels.height(); ++y) {
        const auto *line = reinterpret_cast<const quint32 *>(pixels.constScanLine(y));
        for (int x = 0; x < pixels.width(); ++x)
            row[x] = qToLittleEndian(line[x]);
        const qint64 bytes = qint64(row.size()) * 4;
        if (device()->write(reinterpret_cast<const char *>(row.constData()), bytes) != bytes)
            return false;
    }
    // The length is explicit because a zero byte would end the text at once.
    return device()->write("\0\0\0", 3) == 3;
}

bool RawPictureHandler::supportsOption(ImageOption option) const
{
    return option == Size || option == ImageFormat;
}

// Answers from the header without decoding pixels. The device must still stand at the start of the
// picture, otherwise the result is an invalid QVariant.
QVariant RawPictureHandler::option(ImageOption option) const
{
    Header header;
    if (!peekHeader(device(), &header))
        return QVariant();
    if (option == Size)
        return QSize(header.width, header.height);
    if (option == ImageFormat)
        return int(header.format);
    return QVariant();
}
