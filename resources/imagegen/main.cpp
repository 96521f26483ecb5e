// Renders one SVG picture into a PNG of an exact pixel size.
//   kelvo-imagegen <in.svg> <out.png> <width> <height> [--opaque]
// The PNG has 8 bits per channel with alpha, or no alpha with --opaque.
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

    const QStringList args = app.arguments();
    if (args.size() < 5 || args.size() > 6 || (args.size() == 6 && args[5] != QLatin1String("--opaque"))) {
        std::fprintf(stderr, "usage: kelvo-imagegen in.svg out.png width height [--opaque]\n");
        return 2;
    }
    bool okW = false, okH = false;
    const int w = args[3].toInt(&okW);
    const int h = args[4].toInt(&okH);
    const bool opaque = args.size() == 6;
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
    // Straight alpha for the PNG writer; RGB32 makes it drop the alpha channel.
    image = image.convertToFormat(opaque ? QImage::Format_RGB32 : QImage::Format_ARGB32);

    if (!image.save(args[2], "PNG")) {
        std::fprintf(stderr, "kelvo-imagegen: cannot write %s\n", qPrintable(args[2]));
        return 1;
    }
    return 0;
}
