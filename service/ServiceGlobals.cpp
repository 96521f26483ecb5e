/*
 * Holds the one definition of each variable the header declares extern.
 */
#include "ServiceGlobals.h"

QString g_latestAppVersion;
bool g_devMode = false;
bool g_shakeRunning = false;
