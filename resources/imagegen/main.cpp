// Renders one SVG picture into a file of an exact pixel size.
//   kelvo-imagegen <in.svg> <out> <width> <height> [--opaque] [--raw]
// The file is a PNG with 8 bits per channel with alpha, or no alpha with --opaque; with --raw it
// holds ready-to-draw pixels instead (RawPictureHandler).
#include "RawPictureHandler.h"

#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>
#include <cstdio>

static void quietHandler(QtMsgType type, const QMessageLogContext &ctx, const QString &msg)
{
    // The offscreen platform complains about a missing runtime folder; irrelevant here.
    if (msg.startsWith(QLatin1String("QStandardPaths:")))
        return;
    std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, ctx, msg)));
}

int main(int argc, char *argv[])
{
    qInstallMessageHandler(quietHandler);
    // Runs during the build, where no display exists.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);

    QStringList args = app.arguments();
    const bool opaque = args.removeAll(QStringLiteral("--opaque")) > 0;
    const bool raw = args.removeAll(QStringLiteral("--raw")) > 0;
    if (args.size() != 5) {
        std::fprintf(stderr, "usage: kelvo-imagegen in.svg out width height [--opaque] [--raw]\n");
        return 2;
    }
    bool okW = false, okH = false;
    const int w = args[3].toInt(&okW);
    const int h = args[4].toInt(&okH);
    if (!okW || !okH || w <= 0 || h <= 0) {
        std::fprintf(stderr, "kelvo-imagegen: bad size %s x %s\n", qPrintable(args[3]), qPrintable(args[4]));
        return 2;
    }

    QSvgRenderer svg(args[1]);
    if (!svg.isValid()) {
        std::fprintf(stderr, "kelvo-imagegen: cannot read %s\n", qPrintable(args[1]));
        return 1;
    }
    // The source is drawn at the picture's size; a mismatch means the two drifted apart.
    if (svg.defaultSize() != QSize(w, h)) {
        std::fprintf(stderr, "kelvo-imagegen: %s is %dx%d, expected %dx%d\n", qPrintable(args[1]),
                     svg.defaultSize().width(), svg.defaultSize().height(), w, h);
        return 1;
    }

    QImage image(w, h, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        svg.render(&p, QRectF(0, 0, w, h));
    }
    if (opaque) {
        // Dropping the alpha channel must not change what is drawn.
        for (int y = 0; y < h; ++y) {
            const auto *line = reinterpret_cast<const QRgb *>(image.constScanLine(y));
            for (int x = 0; x < w; ++x) {
                if (qAlpha(line[x]) != 255) {
                    std::fprintf(stderr, "kelvo-imagegen: %s is not opaque at %d,%d\n", qPrintable(args[1]), x, y);
                    return 1;
                }
            }
        }
    }
    // Straight alpha for the PNG writer; RGB32 makes it drop the alpha channel.
    image = image.convertToFormat(opaque ? QImage::Format_RGB32 : QImage::Format_ARGB32);

    bool written = false;
    if (raw) {
        QFile file(args[2]);
        RawPictureHandler writer;
        writer.setDevice(&file);
        written = file.open(QIODevice::WriteOnly | QIODevice::Truncate) && writer.write(image) && file.flush();
    } else {
        written = image.save(args[2], "PNG");
    }
    if (!written) {
        std::fprintf(stderr, "kelvo-imagegen: cannot write %s\n", qPrintable(args[2]));
        return 1;
    }
    return 0;
}
