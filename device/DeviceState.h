#pragma once

#include "HidHandle.h"

#include <QString>
#include <QStringList>

#include <atomic>

// Process-wide state of the device connection, shared by the window (GUI thread) and the
// device worker.

// GUI thread only.
extern QString g_usbPath;         // interface path of the current device
extern QString g_usbPort;         // port of the device opened last: it is found there after a restart
extern QStringList g_usbPathList; // paths of all matching devices of the last enumeration
extern int g_usbIndex;            // which found device to try next

// The devices we talk to: all three must match.
extern const int g_usbVendorId;  // 0x0483
extern const int g_usbProductId; // 0x5750
extern const int g_usbVersion;   // 0x0200

// The one open device. Both names are the same object: closing through either closes it
// once, and a read waiting on the worker thread then fails at once (see HidHandle).
extern platform::HidHandle &g_usbReadHandle;
extern platform::HidHandle &g_usbWriteHandle;

// Written by the GUI thread, polled by the worker.
extern std::atomic<bool> g_usbConnected; // the handle is open and I/O loops may go on
extern std::atomic<bool> g_commActive;   // a device connection is active; the worker works only then
