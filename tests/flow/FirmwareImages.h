#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>

// Firmware files for the flow tests, and the images a simulated device received, read back
// from its log.
namespace FirmwareImages {

// Image bytes that never spell a part tag (all below 'A').
inline QByteArray image(int size, int seed)
{
    QByteArray out(size, 0);
    for (int i = 0; i < size; ++i)
        out[i] = char((seed * 31 + i * 7) % 64);
    return out;
}

inline QByteArray payloadOf(const QJsonObject &entry)
{
    return QByteArray::fromHex(entry.value(QLatin1String("payload")).toString().toLatin1());
}

// Header (4 bytes) and data chunks of one part as the device received them, in order.
inline QByteArray received(const QList<QJsonObject> &log, int headerCmd, int dataCmd, int target = -1)
{
    QByteArray out;
    for (const QJsonObject &e : log) {
        if (e.value(QLatin1String("dir")) != QLatin1String("in") || e.value(QLatin1String("type")) != QLatin1String("frame"))
            continue;
        const int cmd = e.value(QLatin1String("command")).toInt();
        if (target >= 0 && e.value(QLatin1String("target")).toInt() != target)
            continue;
        if (cmd == headerCmd || cmd == dataCmd)
            out += payloadOf(e);
    }
    return out;
}

// The image exactly, then only the 0xFF filler of the last chunk.
inline bool isImageWithFiller(const QByteArray &got, const QByteArray &image)
{
    if (!got.startsWith(image))
        return false;
    const QByteArray rest = got.mid(image.size());
    return rest.size() <= 48 && rest.count(char(0xFF)) == rest.size();
}

} // namespace FirmwareImages
