#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The device's own view of a 65-byte report. Written apart from the launcher's frame code on
// purpose: it is what checks the launcher's bytes.
//
// Report: byte 0 report id (0x00), bytes 1..64 one frame, zero-filled.
// Frame:  6F 6F 6F EE, kind, constant, argument, class, command, target, reserved (2),
//         length L (u16 LE), L payload bytes, check (XOR of frame bytes 4..13+L), 0xAA.
struct SimFrame
{
    enum Type { Frame, Connect, Invalid };

    static constexpr int kReportSize = 65;
    static constexpr int kMaxPayload = 48;   // 16 + 48 = 64 frame bytes, one report

    Type type = Invalid;
    int reportLength = 0;
    uint8_t kind = 0;
    uint8_t constant = 0;
    uint8_t argument = 0;
    uint8_t cls = 0;
    uint8_t command = 0;
    uint8_t target = 0;
    uint16_t reserved = 0;
    uint16_t length = 0;
    const uint8_t *payload = nullptr;   // points into the parsed report
    uint8_t check = 0;
    uint8_t checkExpected = 0;
    bool checkOk = false;
    bool endOk = false;
    std::vector<std::string> errors;     // the device drops the report
    std::vector<std::string> warnings;   // unusual but answered

    bool valid() const { return type == Frame && errors.empty(); }

    // Decodes one received (or built) report of len bytes.
    static SimFrame parse(const uint8_t *report, size_t len);

    // Writes a 65-byte report holding one frame at report byte 1.
    static void build(uint8_t *report, uint8_t kind, uint8_t cls, uint8_t command, uint8_t target,
                      const uint8_t *payload, uint16_t length);

    static const char *kindName(uint8_t kind);
};
