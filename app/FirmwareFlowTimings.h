#pragma once

// Time constants of the window's firmware update flow. The program runs with these defaults;
// tests shorten them by changing g_firmwareFlowTimings.
struct FirmwareFlowTimings
{
    int linkWaitMs = 500;       // between tries while the previous worker finishes
    int deviceWaitMs = 400;     // between tries while no device is present
    int downloadLimitMs = 10000; // the whole firmware file download
    int modeEndMs = 1000;       // firmware mode is left this long after the last answer
    int detectMs = 5000;        // detection starts again this long after the last answer
};

extern FirmwareFlowTimings g_firmwareFlowTimings;

// Tries of MainWindow::StartFirmwareUpdate while waiting for the previous worker to end and
// for a device; back to 0 when the wait ends either way.
extern int g_linkWaitRetries;
extern int g_deviceWaitRetries;
