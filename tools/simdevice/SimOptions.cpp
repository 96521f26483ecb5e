#include "SimOptions.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

bool toLong(const char *s, long lo, long hi, long *out)
{
    if (!s || !*s)
        return false;
    // strtol sets errno on overflow but does not clear it on success. Base 0 accepts 0x3b and 59
    // alike, and reads a leading 0 as octal, so 010 is 8.
    errno = 0;
    char *end = nullptr;
    const long v = std::strtol(s, &end, 0);
    if (errno || *end || v < lo || v > hi)
        return false;
    *out = v;
    return true;
}

bool toFault(const char *s, SimOptions::FaultKind kind, SimOptions::Fault *out)
{
    std::string text(s ? s : "");
    long occ = 0;
    const size_t at = text.find('@');
    if (at != std::string::npos) {
        // For 0x3b@2 the text after the @ gives occurrence 2 and the rest gives command 59.
        // Without an @ occ stays 0, which means every frame, so the lower limit of 1 refuses @0.
        if (!toLong(text.c_str() + at + 1, 1, 1L << 30, &occ))
            return false;
        text.resize(at);
    }
    long cmd = 0;
    if (!toLong(text.c_str(), 0, 0xFF, &cmd))
        return false;
    *out = {kind, int(cmd), int(occ)};
    return true;
}

} // namespace

bool SimOptions::parse(int argc, char **argv, std::string *error)
{
    for (int i = 1; i < argc; ++i) {
        const std::string opt = argv[i];
        const char *val = i + 1 < argc ? argv[i + 1] : nullptr;
        auto bad = [&](const char *why) {
            *error = opt + ": " + why;
            return false;
        };
        auto number = [&](long lo, long hi, long *out) {
            if (!toLong(val, lo, hi, out))
                return false;
            ++i;
            return true;
        };
        long n = 0;
        SimOptions::Fault fault{};
        if (opt == "--dir" && val) {
            dir = val;
            ++i;
        } else if (opt == "--name" && val) {
            name = val;
            ++i;
        } else if (opt == "--vendor" || opt == "--product" || opt == "--release") {
            if (!number(0, 0xFFFF, &n))
                return bad("expects a number 0..0xffff");
            (opt == "--vendor" ? vendor : opt == "--product" ? product : release) = int(n);
        } else if (opt == "--updated-version" && val) {
            updatedVersion = val;
            ++i;
            if (updatedVersion.size() > 11)
                return bad("at most 11 bytes");
        } else if (opt == "--version" && val) {
            version = val;
            ++i;
            if (version.size() > 11)
                return bad("at most 11 bytes");
        } else if (opt == "--serial" && val) {
            serial = val;
            ++i;
            if (serial.size() > 40)
                return bad("at most 40 bytes");
        } else if (opt == "--frame-us") {
            if (!number(0, 1000000, &frameUs))
                return bad("expects microseconds 0..1000000");
        } else if (opt == "--erase-ms") {
            if (!number(0, 600000, &eraseMs))
                return bad("expects milliseconds");
        } else if (opt == "--restart-ms") {
            if (!number(0, 600000, &restartMs))
                return bad("expects milliseconds");
        } else if (opt == "--refuse-ms") {
            if (!number(0, 600000, &refuseMs))
                return bad("expects milliseconds");
        } else if (opt == "--port" && val) {
            port = val;
            ++i;
            if (port.empty() || port.find_first_of(" \t\r\n") != std::string::npos)
                return bad("expects a port without blanks");
        } else if (opt == "--new-name-on-restart") {
            newNameOnRestart = true;
        } else if (opt == "--log" && val) {
            logPath = val;
            ++i;
        } else if (opt == "--no-answer" || opt == "--reject" || opt == "--bad-check" || opt == "--wrong-command"
                   || opt == "--data-answer") {
            const FaultKind kind = opt == "--no-answer" ? NoAnswer
                : opt == "--reject"                     ? Reject
                : opt == "--bad-check"                  ? BadCheck
                : opt == "--data-answer"                ? DataAnswer
                                                        : WrongCommand;
            if (!toFault(val, kind, &fault))
                return bad("expects CMD or CMD@K, e.g. 0x3b@2");
            ++i;
            faults.push_back(fault);
        } else if (opt == "--no-answer-after") {
            if (!number(0, 1L << 30, &noAnswerAfter))
                return bad("expects a frame count");
        } else if (opt == "--vanish-after") {
            if (!number(0, 1L << 30, &vanishAfter))
                return bad("expects a frame count");
        } else if (opt == "--vanish-mode" && val) {
            const std::string mode = val;
            ++i;
            if (mode != "exit" && mode != "stay")
                return bad("expects exit or stay");
            vanishExit = mode == "exit";
        } else {
            *error = "unknown option or missing value: " + opt;
            return false;
        }
    }
    if (dir.empty() || name.empty()) {
        *error = "--dir and --name are required";
        return false;
    }
    if (name.find('/') != std::string::npos) {
        *error = "--name must not contain '/'";
        return false;
    }
    return true;
}

const char *SimOptions::faultName(FaultKind kind)
{
    switch (kind) {
    case NoAnswer: return "no_answer";
    case Reject: return "reject";
    case BadCheck: return "bad_check";
    case WrongCommand: return "wrong_command";
    case DataAnswer: return "data_answer";
    }
    return "?";
}
