#include "HidFrame.h"

#include <QMutex>
#include <QMutexLocker>

#include <cstring>

uchar g_frameHeader[HidFrame::HeaderSize] = {};
uchar g_outputReport[g_reportLength] = {};
uchar g_inputReport[g_reportLength] = {};
HidFrame g_recvHead;
QMutex g_reportLock;

void clearReportBuffers()
{
    QMutexLocker lock(&g_reportLock);
    std::memset(g_outputReport, 0, sizeof g_outputReport);
    std::memset(g_inputReport, 0, sizeof g_inputReport);
}
