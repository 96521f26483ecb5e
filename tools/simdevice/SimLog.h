#pragma once

#include "SimFrame.h"

#include <cstdio>
#include <string>

// The device's JSON log: one object per line, buffered (flushed on exit, restart, vanish and
// SIGUSR2 only, so logging costs little per report).
//
// Every line: "seq" (1, 2, ...), "t_ms" (ms since the device started, us resolution).
// Reports:    "dir" ("in" from the launcher, "out" to it), "len", "hex" (the whole report),
//             "type" ("frame", "connect", "invalid"); for frames "kind", "kind_name", "constant",
//             "argument", "class", "command", "target", "reserved", "length", "payload" (hex),
//             "check", "check_expected", "check_ok", "end_ok"; "errors"/"warnings" (texts such as
//             "check expected 0xa6, got 0xa7") when there are any.
//             In: "action" ("answer", "ignore", "drop", "no_answer", "vanish") and "reason" when
//             not answered. Out: "answer_to" (seq of the request), "fault" when one was applied.
// Events:     "event" ("listen", "connect", "refused", "disconnect", "restart", "connect_run",
//             "fault", "vanish", "flush", "exit", "error", "updated") with their own fields.
// A run of connect reports is logged once (its first report) plus a "connect_run" event with
// the run's "count" when it ends.
class SimLog
{
public:
    ~SimLog();
    bool open(const std::string &path);
    bool enabled() const { return m_file != nullptr; }
    void flush();
    void close();

    // Returns the entry's seq (0 when logging is off).
    long report(double tMs, const char *dir, const uint8_t *report, size_t len, const SimFrame &f,
                const char *action, const char *reason, long answerTo, const char *fault);
    // extra: further members, already JSON ("\"count\":3,\"x\":\"y\""), may be empty.
    long event(double tMs, const char *name, const std::string &extra = std::string());

    static std::string str(const char *key, const std::string &value);
    static std::string num(const char *key, long value);

private:
    void begin(double tMs);
    void end();

    FILE *m_file = nullptr;
    long m_seq = 0;
    std::string m_line;
};
