/*
 * Defines the single set of time limits that workers copy, with its default values.
 */
#include "DeviceTimings.h"

DeviceTimings g_deviceTimings;
