#pragma once

// Every time constant of the device worker. The program runs with these defaults; tests shorten
// them by changing g_deviceTimings before a worker is constructed (each worker takes a copy).
struct DeviceTimings
{
    int readTimeoutMs = 5000;     // one normal-mode read
    double stepLimitS = 5.0;      // normal-mode step without an accepted answer
    double handshakeS = 1.0;      // connect reports are written for this long
    int writeWaitMs = 20;         // first wait for a write before it counts as pending
    int writeLimitMs = 1000;      // a write still pending after this is an I/O failure
    int stepSleepMs = 20;         // after each normal-mode step
    int idleSleepMs = 50;         // firmware mode with nothing left to send
    int answerPeriodMs = 1000;    // firmware answer limits are counted in these periods
    int restartPauseMs = 13500;   // the device restarts after an update-start command
    int reopenLimitMs = 10000;    // after that pause, the device is looked for on its port this long
    int reopenPollMs = 100;       // between two looks
    int giveUpSleepMs = 10;       // before the final USB_Closed of a failed firmware answer
};

extern DeviceTimings g_deviceTimings;
