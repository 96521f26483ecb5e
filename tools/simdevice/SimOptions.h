#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Command line of kelvo-simdevice:
//
//   --dir DIR --name NAME          device files DIR/NAME.attr and DIR/NAME.sock (required)
//   --vendor N --product N --release N
//                                  ids written to NAME.attr (default 0x0483 0x5750 0x0200)
//   --version TEXT                 version text of the system information answer, up to 11 bytes
//                                  (default A1B2C3D4E5F)
//   --serial TEXT                  up to 40 bytes; answers 0x12 read requests and follows each
//                                  version answer with a serial answer in the next report
//   --frame-us N                   pacing: one report taken per N us frame, its answer put into
//                                  the next frame (1000 = full-speed USB); 0 = unpaced (default)
//   --erase-ms N                   the answer to 0x3A comes N ms later (default 0)
//   --restart-ms N                 how long the socket stays away on a restart (default 1000)
//   --refuse-ms N                  after each restart the socket is back N ms before it takes
//                                  connections; a connect meanwhile is refused, whoever makes it
//                                  (root too), as a new hidraw node is there a moment before udev
//                                  lets the user open it (default 0)
//   --port P                       written as port=P to NAME.attr (no blanks); without it the
//                                  port is NAME
//   --new-name-on-restart          come back from each restart under a new name, as a hidraw node
//                                  comes back under a new number: NAME-1, NAME-2, ... on the same
//                                  port (NAME.attr removed, NAME-1.attr written, then NAME-1.sock)
//   --updated-version TEXT         version text answered once an update end (0x39) was done
//   --log FILE                     JSON log, one object per line (default: no log)
//
// Faults. CMD is a command byte (0x3b); CMD@K applies to its K-th frame only (1-based).
//   --no-answer CMD[@K]            the frame is not answered
//   --reject CMD[@K]               answered with an 'R' frame
//   --bad-check CMD[@K]            the answer's check byte is wrong
//   --wrong-command CMD[@K]        the answer carries another command byte
//   --data-answer CMD[@K]          answered with an 'S' (data) frame instead of 'Q'
//   --no-answer-after N            frames after the N-th valid frame are not answered
//   --vanish-after N               after N valid frames, the next one makes the device vanish
//                                  unanswered (socket removed)
//   --vanish-mode exit|stay        vanish by exiting (default; .attr removed too) or by staying
//                                  away until SIGTERM
//
// Signals: SIGTERM/SIGINT remove the device and exit, SIGUSR1 restarts it, SIGUSR2 flushes the log.
struct SimOptions
{
    enum FaultKind { NoAnswer, Reject, BadCheck, WrongCommand, DataAnswer };
    struct Fault
    {
        FaultKind kind;
        int command;
        int occurrence;   // 0: every frame with that command
    };

    std::string dir;
    std::string name;
    int vendor = 0x0483;
    int product = 0x5750;
    int release = 0x0200;
    std::string version = "A1B2C3D4E5F";
    std::string serial;
    std::string updatedVersion;
    long frameUs = 0;
    long eraseMs = 0;
    long restartMs = 1000;
    long refuseMs = 0;
    std::string port;
    bool newNameOnRestart = false;
    std::string logPath;
    std::vector<Fault> faults;
    long noAnswerAfter = -1;
    long vanishAfter = -1;
    bool vanishExit = true;

    // False with a message in *error for a bad command line.
    bool parse(int argc, char **argv, std::string *error);

    static const char *faultName(FaultKind kind);
};
