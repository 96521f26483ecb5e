#pragma once

#include "SimLog.h"
#include "SimOptions.h"

#include <cstdint>
#include <deque>
#include <string>

// The simulated device: NAME.attr, then a SOCK_SEQPACKET listener on NAME.sock with one holder
// at a time; answers the launcher's requests, restarts after each start command, injects faults.
class SimServer
{
public:
    explicit SimServer(const SimOptions &options);
    ~SimServer();
    int run();

private:
    struct Out
    {
        uint8_t report[SimFrame::kReportSize];
        int64_t due;
        long answerTo;
        const char *fault;
        bool restartAfter;
    };

    void setName(const std::string &name);
    bool writeAttr();
    bool claimSocketPath();
    // Listens on the socket path; with refuseMs the socket is there that long before it listens.
    bool openListener(long refuseMs = 0);
    // Waits ns, handling signals meanwhile; false when the device is to quit.
    bool sleepServing(int64_t ns);
    void closeListener();
    void acceptPending();
    void dropHolder(const char *why);
    void readOne(int64_t takenNs);
    void handle(const uint8_t *report, size_t len, size_t realLen, int64_t takenNs);
    int64_t answerDue(int64_t takenNs, long delayMs) const;
    void queue(const uint8_t *report, int64_t due, long answerTo, const char *fault, bool restartAfter);
    void sendFront();
    void frameStep(int64_t boundary);
    int64_t nextBoundary(int64_t nowNs) const;
    void restart(const char *why);
    void vanish();
    void handleSignals();
    void endConnectRun();
    void removeDevice();
    bool connReadable() const;
    bool holderClosed() const;
    double ms(int64_t ns) const { return double(ns - m_t0) / 1e6; }
    void fail(const std::string &what);

    SimOptions m_opt;
    SimLog m_log;
    std::string m_name;            // the name the device is present under now
    long m_restarts = 0;
    std::string m_sockPath;
    std::string m_sockTemp;
    std::string m_attrPath;
    int m_listen = -1;
    int m_conn = -1;
    int64_t m_t0 = 0;
    int64_t m_frameNs = 0;
    int64_t m_boundary = -1;       // next frame boundary while stepping (paced mode)
    int64_t m_lastStep = -1;
    std::deque<Out> m_out;
    long m_frames = 0;             // valid request frames received
    long m_occurrences[256] = {};
    long m_connectRun = 0;
    long m_flushes = 0;
    bool m_quit = false;
    bool m_vanished = false;
    int m_exitCode = 0;
};
