/*
 * Gives the flag declared in DevMode.h its one definition and storage.
 */
#include "DevMode.h"

bool g_devMode = false;
