#include "DeviceState.h"

QString g_usbPath;
QString g_usbPort;
QStringList g_usbPathList;
int g_usbIndex = 0;

const int g_usbVendorId = 0x0483;
const int g_usbProductId = 0x5750;
const int g_usbVersion = 0x0200;

namespace {
platform::HidHandle s_usbHandle;
}

platform::HidHandle &g_usbReadHandle = s_usbHandle;
platform::HidHandle &g_usbWriteHandle = s_usbHandle;

std::atomic<bool> g_usbConnected{false};
std::atomic<bool> g_commActive{false};
