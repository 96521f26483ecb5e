/*
 * Defines the shared frame template, report buffers and their lock.
 */
#include "HidFrame.h"


#include <cstring>

uchar g_frameHeader[HidFrame::HeaderSize] = {};
uchar g_outputReport[g_reportLength] = {};
uchar g_inputReport[g_reportLength] = {};
HidFrame g_recvHead;
std::mutex g_reportLock;

void clearReportBuffers()
{
    // One lock covers both buffers, so its holders never see only one cleared.
    std::lock_guard<std::mutex> lock(g_reportLock);
    std::memset(g_outputReport, 0, sizeof g_outputReport);
    std::memset(g_inputReport, 0, sizeof g_inputReport);
}
