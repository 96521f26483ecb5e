#pragma once

#include <QByteArray>

#include <initializer_list>

namespace AnswerFrame {

inline QByteArray bytes(std::initializer_list<int> list)
{
    QByteArray out;
    for (int b : list)
        out.append(char(b));
    return out;
}

// A frame as the device sends it, built here apart from the program's own builder.
// checkFlip spoils the check byte, end replaces the end byte.
inline QByteArray answer(int kind, int cls, int cmd, const QByteArray &payload, int checkFlip = 0, int end = 0xAA)
{
    QByteArray f = bytes({0x6F, 0x6F, 0x6F, 0xEE, kind, 0x01, 0x00, cls, cmd, 0x00, 0x00, 0x00,
                          payload.size() & 0xFF, payload.size() >> 8});
    f.append(payload);
    uchar check = 0;
    for (int i = 4; i < f.size(); ++i)
        check ^= uchar(f[i]);
    f.append(char(check ^ checkFlip));
    f.append(char(end));
    return f;
}

} // namespace AnswerFrame
