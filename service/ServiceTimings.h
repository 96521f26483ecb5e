#pragma once

// Time constants of the service client. The program runs with these defaults; tests shorten
// them by changing g_serviceTimings before a request is sent.
struct ServiceTimings
{
    // A service request or a download that moves no byte for this long is aborted.
    int transferTimeoutMs = 10000;
};

extern ServiceTimings g_serviceTimings;
