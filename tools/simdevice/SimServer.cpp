#include "SimServer.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Signals reach the loop as bytes in this pipe: onSignal writes the end at index 1, handleSignals
// reads the one at 0. It is global because a signal handler gets no object pointer.
int s_sigPipe[2] = {-1, -1};

void onSignal(int sig)
{
    const int saved = errno;
    const char c = char(sig);
    (void)!write(s_sigPipe[1], &c, 1);
    errno = saved;
}

int64_t monoNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

timespec toTimespec(int64_t ns)
{
    // A deadline already past becomes a zero timeout; ppoll would reject a negative one.
    if (ns < 0)
        ns = 0;
    timespec ts;
    ts.tv_sec = time_t(ns / 1000000000);
    ts.tv_nsec = long(ns % 1000000000);
    return ts;
}

bool fillAddress(const std::string &path, sockaddr_un *addr)
{
    std::memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    if (path.size() >= sizeof addr->sun_path)
        return false;
    std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
    return true;
}

std::string hex2(unsigned v)
{
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02x", v & 0xFF);
    return buf;
}

constexpr uint8_t kCmdSystemInfo = 0x04;
constexpr uint8_t kCmdSerial = 0x12;
constexpr uint8_t kCmdUpdateStart = 0x36;
constexpr uint8_t kCmdDspErase = 0x3A;
constexpr uint8_t kCmdUpdateEnd = 0x39;
constexpr uint8_t kKindRead = 0xA2;
constexpr uint8_t kKindWrite = 0xA1;
constexpr uint8_t kKindData = 0x53;
constexpr uint8_t kKindDone = 0x51;
constexpr uint8_t kKindReject = 0x52;

} // namespace

SimServer::SimServer(const SimOptions &options)
    : m_opt(options)
{
    setName(m_opt.name);
    m_frameNs = int64_t(m_opt.frameUs) * 1000;
}

void SimServer::setName(const std::string &name)
{
    m_name = name;
    m_sockPath = m_opt.dir + "/" + name + ".sock";
    m_sockTemp = m_opt.dir + "/." + name + ".sock.new";
    m_attrPath = m_opt.dir + "/" + name + ".attr";
}

SimServer::~SimServer()
{
    if (m_conn >= 0)
        ::close(m_conn);
    if (m_listen >= 0)
        ::close(m_listen);
}

void SimServer::fail(const std::string &what)
{
    std::fprintf(stderr, "kelvo-simdevice %s: %s\n", m_name.c_str(), what.c_str());
    m_log.event(ms(monoNs()), "error", SimLog::str("message", what));
    m_exitCode = 1;
}

int SimServer::run()
{
    m_t0 = monoNs();
    // The pipe must exist before the handlers are installed. Non-blocking lets handleSignals drain
    // it until it is empty, and keeps the handler from hanging on a full pipe.
    if (pipe2(s_sigPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::perror("pipe2");
        return 1;
    }
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2})
        sigaction(sig, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    if (!m_opt.logPath.empty() && !m_log.open(m_opt.logPath)) {
        std::fprintf(stderr, "kelvo-simdevice: cannot open log %s: %s\n", m_opt.logPath.c_str(),
                     std::strerror(errno));
        return 1;
    }
    // A live device of the same name keeps its files; attributes come before the socket,
    // since the HID layer may read them as soon as the socket shows up.
    if (!claimSocketPath())
        return 1;
    if (!writeAttr() || !openListener()) {
        m_log.flush();
        ::unlink(m_attrPath.c_str());
        return 1;
    }

    while (!m_quit) {
        pollfd fds[3];
        int nfds = 0;
        fds[nfds++] = {s_sigPipe[0], POLLIN, 0};
        if (m_vanished) {
            ppoll(fds, nfds, nullptr, nullptr);
            handleSignals();
            continue;
        }
        const int listenIdx = m_listen >= 0 ? nfds : -1;
        if (m_listen >= 0)
            fds[nfds++] = {m_listen, POLLIN, 0};
        // Paced: the holder's reports are taken only at frame boundaries.
        const bool watchConn = m_conn >= 0 && !(m_frameNs > 0 && m_boundary >= 0);
        // With a boundary pending, a waiting report would make ppoll return at once and spin until
        // the frame begins.
        const int connIdx = watchConn ? nfds : -1;
        if (watchConn)
            fds[nfds++] = {m_conn, POLLIN, 0};

        // -1 waits without limit. Unpaced, only the front of the queue counts: answers leave in
        // order, so a delayed erase answer holds back those behind it.
        int64_t wake = -1;
        if (m_frameNs > 0)
            wake = m_boundary;
        else if (!m_out.empty())
            wake = m_out.front().due;
        const int64_t now = monoNs();
        timespec ts = toTimespec(wake - now);
        const int rc = ppoll(fds, nfds, wake >= 0 ? &ts : nullptr, nullptr);
        if (rc < 0 && errno != EINTR) {
            fail(std::string("poll: ") + std::strerror(errno));
            break;
        }
        if (fds[0].revents) {
            handleSignals();
            if (m_quit || m_vanished)
                continue;
        }
        // handleSignals may have restarted and replaced the listener, so the flag can be stale;
        // accepting on the non-blocking socket then at worst finds no client.
        if (listenIdx >= 0 && m_listen >= 0 && fds[listenIdx].revents)
            acceptPending();
        const bool readable = connIdx >= 0 && m_conn >= 0 && fds[connIdx].revents;

        if (m_frameNs == 0) {
            const int64_t t = monoNs();
            // Both loops use the same t, so an undelayed answer, due at the time its report was
            // taken, goes out in this pass.
            while (!m_out.empty() && m_out.front().due <= t && !m_quit)
                sendFront();
            if (readable && m_conn >= 0) {
                readOne(t);
                while (!m_out.empty() && m_out.front().due <= t && !m_quit && m_conn >= 0)
                    sendFront();
            }
            continue;
        }

        const int64_t t = monoNs();
        if (m_boundary < 0) {
            if (readable || !m_out.empty())
                m_boundary = nextBoundary(t);
        } else if (t >= m_boundary) {
            frameStep(m_boundary);
            // A lost holder or a restart during the step leaves -1 here, which must not be
            // advanced.
            if (m_boundary >= 0) {
                m_boundary += m_frameNs;
                // After falling behind, missed frames are skipped instead of being run in a burst.
                if (m_boundary <= monoNs())
                    m_boundary = nextBoundary(monoNs());
                if (m_out.empty() && !connReadable())
                    m_boundary = -1;
            }
        }
    }

    // The run's count has to be logged before the exit event, and the flush comes last to include
    // both.
    endConnectRun();
    removeDevice();
    m_log.event(ms(monoNs()), "exit", SimLog::num("code", m_exitCode));
    m_log.flush();
    return m_exitCode;
}

bool SimServer::writeAttr()
{
    const std::string temp = m_opt.dir + "/." + m_name + ".attr.new";
    FILE *f = std::fopen(temp.c_str(), "w");
    if (!f) {
        fail("cannot write " + temp + ": " + std::strerror(errno));
        return false;
    }
    // Under a new name the device is still on its first name's port.
    std::string port = m_opt.port;
    if (port.empty() && m_opt.newNameOnRestart)
        port = m_opt.name;
    std::fprintf(f, "vendor=0x%04x product=0x%04x release=0x%04x%s%s\n", unsigned(m_opt.vendor),
                 unsigned(m_opt.product), unsigned(m_opt.release), port.empty() ? "" : " port=", port.c_str());
    const bool ok = std::fclose(f) == 0 && std::rename(temp.c_str(), m_attrPath.c_str()) == 0;
    if (!ok) {
        fail("cannot write " + m_attrPath + ": " + std::strerror(errno));
        ::unlink(temp.c_str());
    }
    return ok;
}

bool SimServer::claimSocketPath()
{
    sockaddr_un addr, tempAddr;
    // Both lengths are settled here because openListener ignores fillAddress's result; the
    // temporary path is the longer by 5 bytes.
    if (!fillAddress(m_sockPath, &addr) || !fillAddress(m_sockTemp, &tempAddr)) {
        fail("socket path too long (a Unix socket path holds at most 107 bytes): " + m_sockTemp);
        return false;
    }
    struct stat st;
    // lstat does not follow links, so a symbolic link counts as no socket and is left alone.
    if (::lstat(m_sockPath.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            fail(m_sockPath + " exists and is no socket");
            return false;
        }
        // A leftover of a killed device is removed; a live one is not taken over.
        const int probe = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        const bool live = probe >= 0 && ::connect(probe, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
        if (probe >= 0)
            ::close(probe);
        if (live) {
            fail(m_sockPath + " is in use by another device");
            return false;
        }
        ::unlink(m_sockPath.c_str());
    }
    return true;
}

bool SimServer::openListener(long refuseMs)
{
    sockaddr_un tempAddr;
    fillAddress(m_sockTemp, &tempAddr);
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        fail(std::string("socket: ") + std::strerror(errno));
        return false;
    }
    // Bound and listening under a temporary name, then renamed: the socket never shows up
    // before it accepts connections. To refuse them for a while, it shows up bound only: a
    // connect to a socket that does not listen is refused.
    ::unlink(m_sockTemp.c_str());
    bool ok = ::bind(fd, reinterpret_cast<sockaddr *>(&tempAddr), sizeof tempAddr) == 0;
    bool shown = false;
    if (ok && refuseMs > 0) {
        ok = shown = std::rename(m_sockTemp.c_str(), m_sockPath.c_str()) == 0;
        if (shown) {
            m_log.event(ms(monoNs()), "present",
                        SimLog::str("path", m_sockPath) + "," + SimLog::num("refuse_ms", refuseMs));
            if (!sleepServing(int64_t(refuseMs) * 1000000)) {
                ::close(fd);
                ::unlink(m_sockPath.c_str());
                return false;
            }
        }
        ok = ok && ::listen(fd, 8) == 0;
    } else {
        ok = ok && ::listen(fd, 8) == 0 && std::rename(m_sockTemp.c_str(), m_sockPath.c_str()) == 0;
    }
    if (!ok) {
        fail("cannot listen on " + m_sockPath + ": " + std::strerror(errno));
        ::close(fd);
        ::unlink((shown ? m_sockPath : m_sockTemp).c_str());
        return false;
    }
    m_listen = fd;
    m_log.event(ms(monoNs()), "listen", SimLog::str("path", m_sockPath));
    return true;
}

bool SimServer::sleepServing(int64_t ns)
{
    const int64_t until = monoNs() + ns;
    for (;;) {
        const int64_t left = until - monoNs();
        if (left <= 0)
            return true;
        pollfd p{s_sigPipe[0], POLLIN, 0};
        timespec ts = toTimespec(left);
        if (ppoll(&p, 1, &ts, nullptr) > 0) {
            handleSignals();
            if (m_quit)
                return false;
        }
    }
}

void SimServer::closeListener()
{
    // Tied to an open listener, so a second call cannot unlink a socket file that another process
    // has since created.
    if (m_listen >= 0) {
        ::close(m_listen);
        m_listen = -1;
        ::unlink(m_sockPath.c_str());
    }
}

void SimServer::removeDevice()
{
    if (m_conn >= 0) {
        ::close(m_conn);
        m_conn = -1;
    }
    closeListener();
    ::unlink(m_attrPath.c_str());
}

void SimServer::acceptPending()
{
    for (;;) {
        const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return;
        // A holder that has closed no longer holds the device, even before its end was read.
        if (m_conn >= 0 && holderClosed())
            dropHolder("closed by the launcher");
        // One byte answers the client: 01 makes it the holder, 00 turns it away. A client gone
        // before it could be told does not become the holder.
        if (m_conn < 0) {
            const uint8_t yes = 0x01;
            if (::send(fd, &yes, 1, MSG_NOSIGNAL) != 1) {
                ::close(fd);
                continue;
            }
            m_conn = fd;
            m_boundary = -1;
            m_log.event(ms(monoNs()), "connect");
        } else {
            const uint8_t no = 0x00;
            (void)::send(fd, &no, 1, MSG_NOSIGNAL);
            ::close(fd);
            m_log.event(ms(monoNs()), "refused", SimLog::str("reason", "held by another connection"));
        }
    }
}

void SimServer::dropHolder(const char *why)
{
    endConnectRun();
    if (m_conn >= 0) {
        ::close(m_conn);
        m_conn = -1;
    }
    // Answers still queued were meant for the old holder and must not reach the next one.
    m_out.clear();
    m_boundary = -1;
    m_log.event(ms(monoNs()), "disconnect", SimLog::str("reason", why));
}

bool SimServer::holderClosed() const
{
    pollfd p{m_conn, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLRDHUP | POLLERR));
}

bool SimServer::connReadable() const
{
    if (m_conn < 0)
        return false;
    pollfd p{m_conn, POLLIN, 0};
    // A hangup or error counts too, so that readOne gets to see the end and drops the holder.
    return ::poll(&p, 1, 0) > 0 && p.revents;
}

void SimServer::readOne(int64_t takenNs)
{
    uint8_t buf[256];
    // With MSG_TRUNC recv returns the message's full size: a 300-byte message fills buf with 256
    // and gives n = 300. The socket type keeps messages apart, so one call takes one report.
    const ssize_t n = ::recv(m_conn, buf, sizeof buf, MSG_DONTWAIT | MSG_TRUNC);
    if (n == 0) {
        dropHolder("closed by the launcher");
        return;
    }
    if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            dropHolder(std::strerror(errno));
        return;
    }
    // The log keeps the first 256 bytes of an oversized message; its error names the real size.
    handle(buf, size_t(n) > sizeof buf ? sizeof buf : size_t(n), size_t(n), takenNs);
}

void SimServer::endConnectRun()
{
    if (m_connectRun > 0) {
        m_log.event(ms(monoNs()), "connect_run", SimLog::num("count", m_connectRun));
        m_connectRun = 0;
    }
}

int64_t SimServer::nextBoundary(int64_t nowNs) const
{
    const int64_t since = nowNs - m_t0;
    // Rounds up to the grid that starts at m_t0: with 1 ms frames, 2.3 ms after the start gives 3
    // ms, and exactly 3 ms stays 3 ms. If the frame at 3 ms was already run, the check below moves
    // on to 4 ms.
    int64_t b = m_t0 + ((since + m_frameNs - 1) / m_frameNs) * m_frameNs;
    if (b <= m_lastStep)
        b = m_lastStep + m_frameNs;
    return b;
}

int64_t SimServer::answerDue(int64_t takenNs, long delayMs) const
{
    const int64_t delay = int64_t(delayMs) * 1000000;
    if (m_frameNs == 0)
        return takenNs + delay;
    // Into the frame after the one that took the request, or the first frame after the delay.
    int64_t due = takenNs + m_frameNs;
    // Example with 1 ms frames: a request taken at 5 ms is answered at 6 ms, and with a 10 ms
    // delay at 16 ms.
    if (delay > 0)
        due = nextBoundary(takenNs + m_frameNs + delay);
    return due;
}

void SimServer::frameStep(int64_t boundary)
{
    // Recorded first, so that nextBoundary cannot pick this frame again during the calls below.
    m_lastStep = boundary;
    // At most one report each way per frame, like an interrupt endpoint. The report is taken
    // before the answer goes out, so a request written after that answer waits for the next frame.
    const bool take = connReadable();
    if (!m_out.empty() && m_out.front().due <= boundary)
        sendFront();
    // The send may have lost the holder or restarted the device. Both reset m_boundary, and the
    // readiness seen earlier no longer holds then.
    if (take && m_conn >= 0 && !m_quit && !m_vanished && m_boundary >= 0)
        readOne(boundary);
}

void SimServer::handle(const uint8_t *report, size_t len, size_t realLen, int64_t takenNs)
{
    const double t = ms(takenNs);
    // realLen differs from len only above 65 bytes, where parse reads nothing.
    SimFrame f = SimFrame::parse(report, realLen);
    if (f.type == SimFrame::Connect && f.errors.empty()) {
        // The connect handshake expects no answer; a run is logged once.
        if (m_connectRun++ == 0)
            m_log.report(t, "in", report, len, f, "ignore", "connect report, not answered", 0, nullptr);
        return;
    }
    endConnectRun();
    if (f.type == SimFrame::Frame && f.cls != 0x09)
        f.warnings.push_back("class expected 0x09, got " + hex2(f.cls));
    if (!f.valid()) {
        m_log.report(t, "in", report, len, f, "drop",
                     f.type == SimFrame::Frame ? "bad frame, not answered" : "unparseable report, not answered",
                     0, nullptr);
        return;
    }

    // Dropped reports do not count. The totals rise before the fault tests, so frames left
    // unanswered still advance them and K counts from 1.
    ++m_frames;
    const long occurrence = ++m_occurrences[f.command];
    // With a limit of 3, frames 1 to 3 pass and the 4th vanishes.
    if (m_opt.vanishAfter >= 0 && m_frames > m_opt.vanishAfter) {
        m_log.report(t, "in", report, len, f, "vanish", "vanish after frame count", 0, nullptr);
        vanish();
        return;
    }
    if (m_opt.noAnswerAfter >= 0 && m_frames > m_opt.noAnswerAfter) {
        m_log.report(t, "in", report, len, f, "no_answer", "no answer after frame count", 0, nullptr);
        return;
    }
    const SimOptions::Fault *fault = nullptr;
    for (const SimOptions::Fault &x : m_opt.faults) {
        if (x.command == f.command && (x.occurrence == 0 || x.occurrence == occurrence)) {
            fault = &x;
            break;
        }
    }
    if (fault && fault->kind == SimOptions::NoAnswer) {
        m_log.report(t, "in", report, len, f, "no_answer", "fault", 0, nullptr);
        m_log.event(t, "fault", SimLog::str("fault", "no_answer") + "," + SimLog::num("command", f.command)
                                     + "," + SimLog::num("occurrence", occurrence));
        return;
    }

    uint8_t answer[SimFrame::kReportSize];
    // Zeroed so that text shorter than the sent length is padded with zero bytes.
    uint8_t payload[SimFrame::kMaxPayload] = {};
    bool withSerial = false;
    long delayMs = 0;
    bool restartAfter = false;
    if (f.kind == kKindRead && f.command == kCmdSystemInfo) {
        std::memcpy(payload, m_opt.version.data(), m_opt.version.size());
        SimFrame::build(answer, kKindData, f.cls, f.command, f.target, payload, 16);
        withSerial = !m_opt.serial.empty();
    } else if (f.kind == kKindRead && f.command == kCmdSerial && !m_opt.serial.empty()) {
        std::memcpy(payload + 8, m_opt.serial.data(), m_opt.serial.size());
        SimFrame::build(answer, kKindData, f.cls, f.command, f.target, payload, 48);
    } else if (f.kind == kKindWrite) {
        SimFrame::build(answer, kKindDone, f.cls, f.command, f.target, payload, 1);
        if (f.command == kCmdDspErase)
            delayMs = m_opt.eraseMs;
        restartAfter = f.command == kCmdUpdateStart;
    } else {
        m_log.report(t, "in", report, len, f, "drop",
                     f.kind == kKindRead ? "unknown read command, not answered" : "not a request kind, not answered",
                     0, nullptr);
        return;
    }

    // Logged before the answer is queued, since the answer's own entry refers to this number.
    const long seq = m_log.report(t, "in", report, len, f, "answer", nullptr, 0, nullptr);
    const char *faultName = nullptr;
    if (fault) {
        faultName = SimOptions::faultName(fault->kind);
        // Report offsets are frame offsets plus one: the length at 13 and 14, the payload at 15,
        // the check at 15 + alen.
        const uint8_t *ap = answer + 15;
        const uint16_t alen = uint16_t(answer[13] | (answer[14] << 8));
        switch (fault->kind) {
        case SimOptions::Reject:
            SimFrame::build(answer, kKindReject, f.cls, f.command, f.target, payload, 1);
            restartAfter = false;   // a rejected start command does not restart the device
            withSerial = false;
            break;
        case SimOptions::BadCheck:
            // Flipping every bit guarantees a mismatch, and the end byte stays right.
            answer[15 + alen] ^= 0xFF;
            break;
        case SimOptions::WrongCommand: {
            // build clears answer, which ap points into, so the payload is saved first. Command
            // 0xff wraps to 0x00.
            uint8_t copy[SimFrame::kMaxPayload];
            std::memcpy(copy, ap, alen);
            SimFrame::build(answer, answer[5], f.cls, uint8_t(f.command + 1), f.target, copy, alen);
            break;
        }
        case SimOptions::DataAnswer:
            SimFrame::build(answer, kKindData, f.cls, f.command, f.target, payload, 1);
            restartAfter = false;
            withSerial = false;
            break;
        case SimOptions::NoAnswer:
            break;
        }
        m_log.event(t, "fault", SimLog::str("fault", faultName) + "," + SimLog::num("command", f.command) + ","
                                     + SimLog::num("occurrence", occurrence));
    }
    // A fault on this command, of whatever kind, keeps the old version.
    if (!fault && f.kind == kKindWrite && f.command == kCmdUpdateEnd && !m_opt.updatedVersion.empty()) {
        // The update is done: from now on the device runs the new firmware.
        m_opt.version = m_opt.updatedVersion;
        m_log.event(t, "updated", SimLog::str("version", m_opt.version));
    }
    const int64_t due = answerDue(takenNs, delayMs);
    queue(answer, due, seq, faultName, restartAfter);
    if (withSerial) {
        uint8_t serialPayload[SimFrame::kMaxPayload] = {};
        std::memcpy(serialPayload + 8, m_opt.serial.data(), m_opt.serial.size());
        // queue copies the report, so answer can be reused. Paced, the serial goes one frame
        // later; unpaced it has the same due time and queue order keeps it second. The fault
        // affects the first answer only.
        SimFrame::build(answer, kKindData, f.cls, kCmdSerial, f.target, serialPayload, 48);
        queue(answer, m_frameNs ? due + m_frameNs : due, seq, nullptr, false);
    }
}

void SimServer::queue(const uint8_t *report, int64_t due, long answerTo, const char *fault, bool restartAfter)
{
    Out o;
    std::memcpy(o.report, report, sizeof o.report);
    o.due = due;
    o.answerTo = answerTo;
    // Kept as a pointer, so it must outlive the queue entry; faultName returns string literals.
    o.fault = fault;
    o.restartAfter = restartAfter;
    m_out.push_back(o);
}

void SimServer::sendFront()
{
    // Copied and removed first, because dropHolder and restart clear the queue.
    const Out o = m_out.front();
    m_out.pop_front();
    if (m_conn < 0)
        return;
    const int64_t now = monoNs();
    const ssize_t n = ::send(m_conn, o.report, sizeof o.report, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (m_log.enabled()) {
        // Parsed back from the bytes sent, so the log shows a damaged check as a receiver would
        // see it.
        const SimFrame f = SimFrame::parse(o.report, sizeof o.report);
        m_log.report(ms(now), "out", o.report, sizeof o.report, f, nullptr, nullptr, o.answerTo, o.fault);
    }
    if (n != ssize_t(sizeof o.report)) {
        const std::string why = n < 0 ? std::strerror(errno) : "short send";
        m_log.event(ms(now), "error", SimLog::str("message", "answer not delivered: " + why));
        // A full socket buffer costs this answer but keeps the holder; other errors end the
        // connection.
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            dropHolder(why.c_str());
        return;
    }
    // Reached only when the whole answer was sent, so it goes out before the restart closes the
    // connection.
    if (o.restartAfter)
        restart("after update start");
}

void SimServer::restart(const char *why)
{
    endConnectRun();
    m_log.event(ms(monoNs()), "restart",
                SimLog::str("reason", why) + "," + SimLog::num("restart_ms", m_opt.restartMs));
    m_log.flush();
    if (m_conn >= 0) {
        ::close(m_conn);
        m_conn = -1;
    }
    closeListener();
    m_out.clear();
    m_boundary = -1;
    if (m_opt.newNameOnRestart)
        ::unlink(m_attrPath.c_str());

    if (!sleepServing(int64_t(m_opt.restartMs) * 1000000))
        return;
    if (m_opt.newNameOnRestart) {
        setName(m_opt.name + "-" + std::to_string(++m_restarts));
        if (!claimSocketPath() || !writeAttr()) {
            m_quit = true;
            return;
        }
    }
    if (!openListener(m_opt.refuseMs))
        m_quit = true;
}

void SimServer::vanish()
{
    endConnectRun();
    m_log.event(ms(monoNs()), "vanish", SimLog::str("mode", m_opt.vanishExit ? "exit" : "stay"));
    if (m_conn >= 0) {
        ::close(m_conn);
        m_conn = -1;
    }
    closeListener();
    m_out.clear();
    m_boundary = -1;
    m_log.flush();
    // Exit mode removes the attribute file on the way out of run; stay mode leaves it until a
    // signal ends the process.
    if (m_opt.vanishExit)
        m_quit = true;
    else
        m_vanished = true;
}

void SimServer::handleSignals()
{
    char sigs[32];
    ssize_t n;
    bool doRestart = false;
    // Several restart requests found together make one restart, done after the pipe is empty so
    // that a quit among them wins.
    while ((n = ::read(s_sigPipe[0], sigs, sizeof sigs)) > 0) {
        for (ssize_t i = 0; i < n; ++i) {
            switch (sigs[i]) {
            case SIGUSR1:
                doRestart = true;
                break;
            case SIGUSR2:
                m_log.event(ms(monoNs()), "flush", SimLog::num("id", ++m_flushes));
                m_log.flush();
                break;
            default:
                m_quit = true;
                break;
            }
        }
    }
    if (doRestart && !m_quit && !m_vanished && m_listen >= 0)
        restart("requested");
}
