/*
 * Converts between raw reports and decoded frames. parse works in stages: a bad report length,
 * sync or payload length ends it with the type still Invalid, while other problems are collected
 * as errors or warnings beside the decoded fields. build lays out the same format in the other
 * direction and computes the check itself, so its output passes parse.
 */
#include "SimFrame.h"

#include <cstdio>
#include <cstring>

namespace {

std::string mismatch(const char *what, unsigned expected, unsigned got)
{
    char buf[96];
    std::snprintf(buf, sizeof buf, "%s expected 0x%02x, got 0x%02x", what, expected, got);
    return buf;
}

bool isConnectReport(const uint8_t *r)
{
    // Bytes 1 to 64 must be 32 repeats of the pair 43 11. The last pair read is r[63] and r[64],
    // so the caller has to check the length first.
    for (int i = 1; i < SimFrame::kReportSize; i += 2) {
        if (r[i] != 0x43 || r[i + 1] != 0x11)
            return false;
    }
    return true;
}

} // namespace

SimFrame SimFrame::parse(const uint8_t *report, size_t len)
{
    SimFrame f;
    f.reportLength = int(len);
    if (len != size_t(kReportSize)) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "report length expected 65, got %zu", len);
        f.errors.emplace_back(buf);
        return f;
    }
    // A wrong report id is recorded but decoding goes on, so even a Connect result can carry an
    // error.
    if (report[0] != 0x00)
        f.errors.push_back(mismatch("report id", 0x00, report[0]));

    if (isConnectReport(report)) {
        f.type = Connect;
        return f;
    }

    const uint8_t *fr = report + 1;   // frame byte k is report byte k + 1
    if (fr[0] != 0x6F || fr[1] != 0x6F || fr[2] != 0x6F || fr[3] != 0xEE) {
        char buf[96];
        std::snprintf(buf, sizeof buf, "sync expected 6f6f6fee at report byte 1, got %02x%02x%02x%02x",
                      fr[0], fr[1], fr[2], fr[3]);
        f.errors.emplace_back(buf);
        return f;
    }
    f.kind = fr[4];
    f.constant = fr[5];
    f.argument = fr[6];
    f.cls = fr[7];
    f.command = fr[8];
    f.target = fr[9];
    f.reserved = uint16_t(fr[10] | (fr[11] << 8));
    f.length = uint16_t(fr[12] | (fr[13] << 8));
    // This bound has to precede the reads below: at 48 the end byte is fr[63], the last byte of
    // the report.
    if (f.length > kMaxPayload) {
        char buf[80];
        std::snprintf(buf, sizeof buf, "length expected at most 48, got %u", unsigned(f.length));
        f.errors.emplace_back(buf);
        return f;
    }
    f.type = Frame;
    const int L = f.length;
    f.payload = fr + 14;
    uint8_t x = 0;
    for (int i = 4; i <= 13 + L; ++i)
        x ^= fr[i];
    f.checkExpected = x;
    f.check = fr[14 + L];
    f.checkOk = f.check == x;
    f.endOk = fr[15 + L] == 0xAA;
    if (!f.checkOk)
        f.errors.push_back(mismatch("check", x, f.check));
    if (!f.endOk)
        f.errors.push_back(mismatch("end", 0xAA, fr[15 + L]));

    if (f.constant != 0x01)
        f.warnings.push_back(mismatch("constant", 0x01, f.constant));
    if (f.reserved != 0) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "reserved expected 0x0000, got 0x%04x", unsigned(f.reserved));
        f.warnings.emplace_back(buf);
    }
    // The scan stops at the first non-zero byte, so padding adds at most one warning.
    for (int i = 16 + L; i < 64; ++i) {
        if (fr[i] != 0) {
            char buf[80];
            std::snprintf(buf, sizeof buf, "padding expected 0x00 after the frame, got 0x%02x at report byte %d",
                          fr[i], i + 1);
            f.warnings.emplace_back(buf);
            break;
        }
    }
    return f;
}

void SimFrame::build(uint8_t *report, uint8_t kind, uint8_t cls, uint8_t command, uint8_t target,
                     const uint8_t *payload, uint16_t length)
{
    // Clearing first leaves the reserved bytes and the padding at zero, since nothing below writes
    // them.
    std::memset(report, 0, kReportSize);
    if (length > kMaxPayload)
        length = kMaxPayload;
    uint8_t *fr = report + 1;
    fr[0] = fr[1] = fr[2] = 0x6F;
    fr[3] = 0xEE;
    fr[4] = kind;
    fr[5] = 0x01;
    fr[6] = 0x00;
    fr[7] = cls;
    fr[8] = command;
    fr[9] = target;
    fr[12] = uint8_t(length & 0xFF);
    fr[13] = uint8_t(length >> 8);
    if (payload && length)
        std::memcpy(fr + 14, payload, length);
    // Example: kind 0x51, class 0x09, command 0x36, target 0 and one zero payload byte give
    // 51^01^09^36^01 = 0x6e, stored at fr[15], with 0xAA at fr[16].
    uint8_t x = 0;
    for (int i = 4; i <= 13 + length; ++i)
        x ^= fr[i];
    fr[14 + length] = x;
    fr[15 + length] = 0xAA;
}

const char *SimFrame::kindName(uint8_t kind)
{
    switch (kind) {
    case 0xA2: return "read";
    case 0xA1: return "write";
    case 0x53: return "data";
    case 0x51: return "done";
    case 0x52: return "reject";
    default: return "unknown";
    }
}
