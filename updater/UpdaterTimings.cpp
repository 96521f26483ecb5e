/*
 * Defines the one shared instance that the header declares extern.
 */
#include "UpdaterTimings.h"

UpdaterTimings g_updaterTimings;
