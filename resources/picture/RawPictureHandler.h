#pragma once

#include <QImage>
#include <QImageIOHandler>

// Reader and writer of the program's raw pictures ("kraw"): ready-to-draw pixels that decode
// without any work, for the pictures that are large and drawn early.
//
// Layout, all numbers 32-bit little-endian:
//   0  "KRAW"
//   4  width, 8 height (1 to kMaxSide)
//   12 kind: 1 opaque (QImage::Format_RGB32), 2 premultiplied alpha (Format_ARGB32_Premultiplied)
//   16 where the pixels start, kHeaderSize to kHeaderSize + 3
//   then the pixels, top row first, width * 4 bytes a row, each pixel 0xAARRGGBB, and filler
//   up to a size of kHeaderSize + 3 + width * height * 4 bytes.
// A picture compiled into the program (an uncompressed resource) whose pixels lie on a 4-byte
// boundary is drawn straight from the program image; any other is copied once. The filler lets
// the build move the pixels onto that boundary without changing the file's size.
class RawPictureHandler : public QImageIOHandler
{
public:
    static const int kHeaderSize = 20;
    static const int kMaxSide = 16384;

    bool canRead() const override;
    bool read(QImage *image) override;
    bool write(const QImage &image) override;
    bool supportsOption(ImageOption option) const override;
    QVariant option(ImageOption option) const override;

    // True when the device's next bytes are a valid header; the position is left alone.
    static bool canRead(QIODevice *device);
    // The same picture with its pixels at kHeaderSize + shift (0 to 3); empty when file is not
    // a raw picture.
    static QByteArray withPixelsShifted(const QByteArray &file, int shift);

private:
    struct Header {
        int width = 0;
        int height = 0;
        QImage::Format format = QImage::Format_Invalid;
        int pixelOffset = kHeaderSize;
    };
    static bool parseHeader(const QByteArray &bytes, Header *header);
    static bool peekHeader(QIODevice *device, Header *header);
};
