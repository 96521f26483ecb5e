/*
 * Defines the one shared instance, which starts with the struct's defaults.
 */
#include "ServiceTimings.h"

ServiceTimings g_serviceTimings;
