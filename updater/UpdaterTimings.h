#pragma once

// Time constants of the updater. The program runs with these defaults; tests shorten them by
// changing g_updaterTimings before the update starts.
struct UpdaterTimings
{
    // The program at the path still runs after this long, before the update or before it is
    // started again after a failure: nothing is started.
    int exitWaitMs = 30000;
};

extern UpdaterTimings g_updaterTimings;
