/*
 * Defines the single shared set of timings, starting from the header's defaults.
 */
#include "FirmwareFlowTimings.h"

FirmwareFlowTimings g_firmwareFlowTimings;
