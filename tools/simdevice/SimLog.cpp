/*
 * Builds one JSON object per log line in a reused string and writes it to a fully buffered
 * append-mode file. report and event both put their members between begin, which opens the object
 * with the sequence number and time, and end, which closes it and writes it out. begin and end do
 * not test the file, so both callers check m_file first. str and num build members for event's
 * extra text.
 */
#include "SimLog.h"

#include <charconv>
#include <cstdlib>

namespace {

const char kHex[] = "0123456789abcdef";

void appendHex(std::string &s, const uint8_t *p, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        s += kHex[p[i] >> 4];
        s += kHex[p[i] & 0xF];
    }
}

void appendEscaped(std::string &s, const std::string &v)
{
    s += '"';
    // The unsigned type matters: as signed chars, UTF-8 bytes from 0x80 up would be negative and
    // fall into the control character branch.
    for (unsigned char c : v) {
        if (c == '"' || c == '\\') {
            s += '\\';
            s += char(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            s += buf;
        } else {
            s += char(c);
        }
    }
    s += '"';
}

void appendNumber(std::string &s, long v)
{
    // A 64-bit long needs at most 20 characters with its sign, so to_chars cannot run out of room
    // here.
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    s.append(buf, size_t(r.ptr - buf));
}

void appendInt(std::string &s, const char *key, long v)
{
    s += ",\"";
    s += key;
    s += "\":";
    appendNumber(s, v);
}

void appendBool(std::string &s, const char *key, bool v)
{
    s += ",\"";
    s += key;
    s += v ? "\":true" : "\":false";
}

void appendList(std::string &s, const char *key, const std::vector<std::string> &items)
{
    // An empty list leaves the key out altogether.
    if (items.empty())
        return;
    s += ",\"";
    s += key;
    s += "\":[";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i)
            s += ',';
        appendEscaped(s, items[i]);
    }
    s += ']';
}

} // namespace

SimLog::~SimLog()
{
    close();
}

bool SimLog::open(const std::string &path)
{
    close();
    m_file = std::fopen(path.c_str(), "a");
    if (!m_file)
        return false;
    // setvbuf has to come before the first write to the stream.
    std::setvbuf(m_file, nullptr, _IOFBF, 1 << 20);
    m_line.reserve(1024);
    return true;
}

void SimLog::flush()
{
    if (m_file)
        std::fflush(m_file);
}

void SimLog::close()
{
    if (m_file) {
        std::fclose(m_file);
        // With the pointer cleared, a second close, such as the destructor's, does nothing.
        m_file = nullptr;
    }
}

void SimLog::begin(double tMs)
{
    // Formatting without printf: the log is written for every report.
    m_line.assign("{\"seq\":");
    appendNumber(m_line, ++m_seq);
    m_line += ",\"t_ms\":";
    // Rounded to whole microseconds: 12.0056 ms becomes 12006, written as 12 and then the three
    // digits 006, whose zeros must stay.
    const long us = long(tMs * 1000.0 + 0.5);
    appendNumber(m_line, us / 1000);
    char frac[4] = {char('0' + us % 1000 / 100), char('0' + us % 100 / 10), char('0' + us % 10), 0};
    m_line += '.';
    m_line += frac;
}

void SimLog::end()
{
    m_line += "}\n";
    std::fwrite(m_line.data(), 1, m_line.size(), m_file);
}

long SimLog::report(double tMs, const char *dir, const uint8_t *report, size_t len, const SimFrame &f,
                    const char *action, const char *reason, long answerTo, const char *fault)
{
    if (!m_file)
        return 0;
    begin(tMs);
    m_line += ",\"dir\":\"";
    // dir, action and fault are written unescaped and so must be plain text without quotes or
    // backslashes; reason is escaped.
    m_line += dir;
    m_line += '"';
    appendInt(m_line, "len", long(len));
    m_line += ",\"hex\":\"";
    appendHex(m_line, report, len);
    m_line += "\",\"type\":\"";
    m_line += f.type == SimFrame::Frame ? "frame" : f.type == SimFrame::Connect ? "connect" : "invalid";
    m_line += '"';
    // Other types have a null payload and default fields, so there is nothing to write for them.
    if (f.type == SimFrame::Frame) {
        appendInt(m_line, "kind", f.kind);
        m_line += ",\"kind_name\":\"";
        m_line += SimFrame::kindName(f.kind);
        m_line += '"';
        appendInt(m_line, "constant", f.constant);
        appendInt(m_line, "argument", f.argument);
        appendInt(m_line, "class", f.cls);
        appendInt(m_line, "command", f.command);
        appendInt(m_line, "target", f.target);
        appendInt(m_line, "reserved", f.reserved);
        appendInt(m_line, "length", f.length);
        m_line += ",\"payload\":\"";
        appendHex(m_line, f.payload, f.length);
        m_line += '"';
        appendInt(m_line, "check", f.check);
        appendInt(m_line, "check_expected", f.checkExpected);
        appendBool(m_line, "check_ok", f.checkOk);
        appendBool(m_line, "end_ok", f.endOk);
    }
    appendList(m_line, "errors", f.errors);
    appendList(m_line, "warnings", f.warnings);
    if (action) {
        m_line += ",\"action\":\"";
        m_line += action;
        m_line += '"';
    }
    if (reason) {
        m_line += ",\"reason\":";
        appendEscaped(m_line, reason);
    }
    // Sequence numbers start at 1, so 0 stands for no request, which is also what a disabled log
    // returns.
    if (answerTo > 0)
        appendInt(m_line, "answer_to", answerTo);
    if (fault) {
        m_line += ",\"fault\":\"";
        m_line += fault;
        m_line += '"';
    }
    end();
    return m_seq;
}

long SimLog::event(double tMs, const char *name, const std::string &extra)
{
    if (!m_file)
        return 0;
    begin(tMs);
    m_line += ",\"event\":\"";
    m_line += name;
    m_line += '"';
    if (!extra.empty()) {
        m_line += ',';
        m_line += extra;
    }
    end();
    return m_seq;
}

std::string SimLog::str(const char *key, const std::string &value)
{
    // No leading comma: event adds the first one, and callers join further members with their own.
    std::string s = "\"";
    s += key;
    s += "\":";
    appendEscaped(s, value);
    return s;
}

std::string SimLog::num(const char *key, long value)
{
    return "\"" + std::string(key) + "\":" + std::to_string(value);
}
