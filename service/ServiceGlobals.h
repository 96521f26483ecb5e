#pragma once

#include <QString>

// The service client's process-wide state, in one place. GUI thread only.

// Newest program version named by the catalogue; empty until a reply with an "appList" came.
extern QString g_latestAppVersion;
// Developer mode: off at start, switched on by the developer dialog, never saved.
extern bool g_devMode;
// Set while a shake of the firmware confirmation box runs; at most one runs at a time.
extern bool g_shakeRunning;
