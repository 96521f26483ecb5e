// Moves the pixels of raw pictures onto 4-byte boundaries of the compiled resource collection,
// so that the program can draw them where they lie.
//   kelvo-rawalign <layout.rcc> <in-dir> <out-dir> <name.kraw>...
// layout.rcc is the collection compiled once in binary form (rcc --binary, same options, same
// names): the resource compiler places files by name, not content, and shifting the pixels
// keeps every file's size, so the final collection has the same layout. The compiled data
// array starts on a 16-byte boundary (a global array of 16 bytes or more, x86-64 psABI).
#include "RawPictureHandler.h"

#include <QCoreApplication>
#include <QFile>
#include <QHash>
#include <QtEndian>
#include <cstdio>

namespace {

struct Layout {
    QByteArray bytes;
    quint32 version = 0;
    quint32 tree = 0;
    quint32 names = 0;
    QHash<QString, quint32> dataOffsets; // resource path -> offset of its data in the data block
};

bool within(const Layout &l, qint64 at, qint64 size)
{
    return at >= 0 && size >= 0 && at + size <= l.bytes.size();
}

quint32 be32(const Layout &l, qint64 at)
{
    return qFromBigEndian<quint32>(reinterpret_cast<const uchar *>(l.bytes.constData()) + at);
}

quint16 be16(const Layout &l, qint64 at)
{
    return qFromBigEndian<quint16>(reinterpret_cast<const uchar *>(l.bytes.constData()) + at);
}

bool nameAt(const Layout &l, quint32 offset, QString *name)
{
    const qint64 at = qint64(l.names) + offset;
    if (!within(l, at, 6))
        return false;
    const int length = be16(l, at);
    if (!within(l, at + 6, qint64(length) * 2))
        return false;
    name->clear();
    for (int i = 0; i < length; ++i)
        name->append(QChar(be16(l, at + 6 + i * 2)));
    return true;
}

bool walk(Layout &l, quint32 node, const QString &path, int depth)
{
    const qint64 nodeSize = l.version >= 2 ? 22 : 14;
    const qint64 at = qint64(l.tree) + node * nodeSize;
    if (depth > 32 || !within(l, at, 14))
        return false;
    const quint16 flags = be16(l, at + 4);
    QString name;
    if (node != 0 && !nameAt(l, be32(l, at), &name))
        return false;
    const QString here = node == 0 ? QString() : path + QLatin1Char('/') + name;
    if (flags & 0x02) { // directory
        const quint32 count = be32(l, at + 6);
        const quint32 first = be32(l, at + 10);
        for (quint32 i = 0; i < count; ++i) {
            if (!walk(l, first + i, here, depth + 1))
                return false;
        }
    } else {
        l.dataOffsets.insert(here, be32(l, at + 10));
    }
    return true;
}

bool readLayout(const QString &path, Layout *l)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    l->bytes = file.readAll();
    if (!within(*l, 0, 20) || !l->bytes.startsWith("qres"))
        return false;
    l->version = be32(*l, 4);
    l->tree = be32(*l, 8);
    l->names = be32(*l, 16);
    return walk(*l, 0, QString(), 0);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 5) {
        std::fprintf(stderr, "usage: kelvo-rawalign layout.rcc in-dir out-dir name.kraw...\n");
        return 2;
    }
    Layout layout;
    if (!readLayout(args[1], &layout)) {
        std::fprintf(stderr, "kelvo-rawalign: cannot read the layout %s\n", qPrintable(args[1]));
        return 1;
    }
    for (int i = 4; i < args.size(); ++i) {
        const QString name = args[i];
        const QString resource = QStringLiteral("/Images/") + name;
        if (!layout.dataOffsets.contains(resource)) {
            std::fprintf(stderr, "kelvo-rawalign: %s is not in the layout\n", qPrintable(resource));
            return 1;
        }
        // Each file's data follows its 4-byte length.
        const qint64 pixels = qint64(layout.dataOffsets.value(resource)) + 4 + RawPictureHandler::kHeaderSize;
        const int shift = int((4 - pixels % 4) % 4);
        QFile in(args[2] + QLatin1Char('/') + name);
        if (!in.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "kelvo-rawalign: cannot read %s\n", qPrintable(in.fileName()));
            return 1;
        }
        const QByteArray aligned = RawPictureHandler::withPixelsShifted(in.readAll(), shift);
        QFile out(args[3] + QLatin1Char('/') + name);
        if (aligned.isEmpty() || !out.open(QIODevice::WriteOnly | QIODevice::Truncate)
            || out.write(aligned) != aligned.size() || !out.flush()) {
            std::fprintf(stderr, "kelvo-rawalign: cannot write %s\n", qPrintable(out.fileName()));
            return 1;
        }
    }
    return 0;
}
