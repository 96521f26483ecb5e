#include "HID_UsbTool.h"

#include "AppSettings.h"
#include "DeviceState.h"
#include "HidFrame.h"

#include "DeviceNotifier.h"
#include "HidDevice.h"

#include <QDebug>
#include <QSettings>

#include <algorithm>

namespace {

const QString UsbGroup = QStringLiteral("USB");
const QString PathKey = QStringLiteral("Path");
const QString NameKey = QStringLiteral("Name");
const QString ProductWord = QStringLiteral("Kelvo");

bool isSupported(const platform::HidDevice::Info &info)
{
    return info.vendorId == g_usbVendorId && info.productId == g_usbProductId && info.release == g_usbVersion;
}

} // namespace

HID_UsbTool::HID_UsbTool(QObject *parent)
    : QObject(parent)
{
}

bool HID_UsbTool::FindUSBDevices()
{
    // Listing drops the current link, so callers must open a device again afterwards, even if the
    // list has not changed.
    g_usbReadHandle.close();
    g_usbPathList.clear();

    const QList<platform::HidDevice::Info> present = platform::HidDevice::enumerate();
    for (const auto &info : present) {
        if (isSupported(info))
            g_usbPathList.append(info.path);
    }
    if (!g_usbPathList.isEmpty())
        return true;

    ResetUSBSettings();
    g_usbConnected = false;
    return false;
}

// An arrival may name any HID device; only ours is ever opened and written to.
static bool findMatchingDevice(const QString &path, platform::HidDevice::Info *found)
{
    const QList<platform::HidDevice::Info> present = platform::HidDevice::enumerate();
    for (const auto &info : present) {
        if (info.path == path && isSupported(info)) {
            *found = info;
            return true;
        }
    }
    return false;
}

static bool openDevice(const platform::HidDevice::Info &info)
{
    QString error;
    std::unique_ptr<platform::HidDevice> device = platform::HidDevice::open(info.path, &error);
    if (!device) {
        qDebug().noquote() << "[open usb]" << info.path << "failed:" << error;
        return false;
    }
    device->purge();
    g_usbReadHandle.attach(std::move(device));
    g_usbPath = info.path;
    g_usbPort = info.port;
    g_usbConnected = true;
    return true;
}

bool HID_UsbTool::OpenUSB()
{
    platform::HidDevice::Info info;
    if (!findMatchingDevice(g_usbPath, &info)) {
        qDebug().noquote() << "[open usb]" << g_usbPath << "is no supported device";
        return false;
    }
    if (!openDevice(info))
        return false;
    SaveUSBPath();
    return true;
}

// The supported device on port, or nullptr. A port names one place: at most one device is there.
static const platform::HidDevice::Info *supportedOnPort(const QList<platform::HidDevice::Info> &present,
                                                        const QString &port)
{
    if (port.isEmpty())
        return nullptr;
    const auto at = std::find_if(present.cbegin(), present.cend(), [&port](const platform::HidDevice::Info &info) {
        return info.port == port && isSupported(info);
    });
    return at == present.cend() ? nullptr : &*at;
}

QString HID_UsbTool::PathOnPort(const QList<platform::HidDevice::Info> &present, const QString &port)
{
    const platform::HidDevice::Info *info = supportedOnPort(present, port);
    return info ? info->path : QString();
}

bool HID_UsbTool::OpenUSBOnPort()
{
    const QList<platform::HidDevice::Info> present = platform::HidDevice::enumerate();
    const platform::HidDevice::Info *info = supportedOnPort(present, g_usbPort);
    if (!info) {
        qDebug().noquote() << "[reopen usb] no supported device on port" << g_usbPort;
        return false;
    }
    if (!openDevice(*info))
        return false;
    qDebug().noquote() << "[reopen usb] port" << g_usbPort << "is now" << g_usbPath;
    SaveUSBPath();
    return true;
}

bool HID_UsbTool::SelectUSBPath()
{
    // This early return skips the listing, so g_usbPathList may be out of date when the method
    // succeeds.
    if (!g_usbPath.isEmpty() && IsUSBPathFree(g_usbPath))
        return true;
    if (!FindUSBDevices())
        return false;
    for (const QString &path : qAsConst(g_usbPathList)) {
        if (IsUSBPathFree(path)) {
            g_usbPath = path;
            return true;
        }
    }
    g_usbPath.clear();
    return false;
}

bool HID_UsbTool::IsUSBPathFree(const QString &path)
{
    AppSettings settings(UsbGroup);
    const QString recorded = settings.value(PathKey).toString();
    if (settings.status() != QSettings::NoError) {
        settings.setValue(PathKey, path);
        return true;
    }
    // Only the recorded path counts as taken. With nothing recorded, every non-empty path is free;
    // settings that report an error also give free.
    return path != recorded;
}

void HID_UsbTool::RemoveUSBPath()
{
    AppSettings settings(UsbGroup);
    if (!settings.value(PathKey).toString().isEmpty())
        settings.remove(PathKey);
}

bool HID_UsbTool::SaveUSBPath()
{
    AppSettings settings(UsbGroup);
    if (settings.status() == QSettings::NoError)
        settings.setValue(PathKey, g_usbPath);
    return true;
}

void HID_UsbTool::ResetUSBSettings()
{
    AppSettings settings(UsbGroup);
    settings.clear();
    settings.setValue(NameKey, ProductWord);
}

bool HID_UsbTool::ConnectUSB()
{
    if (SelectUSBPath()) {
        // With g_usbIndex = 0 the path just opened is kept. With g_usbIndex = 2 it is opened
        // first, then closed again by OpenUSBByIndex, which opens the third listed device instead.
        if (OpenUSB() && g_usbIndex == 0)
            return true;
        if (OpenUSBByIndex())
            return true;
    }
    // Reached when no path was free or the indexed device did not open. In the second case
    // OpenUSBByIndex has already removed the record, so a path recorded by the first OpenUSB is
    // not skipped here.
    for (const QString &path : QStringList(g_usbPathList)) {
        if (!IsUSBPathFree(path))
            continue;
        g_usbPath = path;
        if (OpenUSB())
            return true;
    }
    g_usbPath.clear();
    return false;
}

bool HID_UsbTool::OpenUSBByIndex()
{
    RemoveUSBPath();
    g_usbReadHandle.close();
    clearReportBuffers();
    // The list must be rebuilt before it is indexed, since SelectUSBPath may not have refreshed
    // it.
    FindUSBDevices();
    if (g_usbIndex < 0 || g_usbIndex >= g_usbPathList.size())
        return false;
    g_usbPath = g_usbPathList.at(g_usbIndex);
    return OpenUSB();
}

bool HID_UsbTool::CloseUSB()
{
    // Cleared first: a worker woken by the close below sees that the link was ended here and
    // does not report a lost device.
    g_commActive = false;
    g_usbConnected = false;
    // Both names are one object: one purge, one close. A worker waiting in a read on it
    // gets Closed at once.
    if (g_usbReadHandle.isOpen()) {
        const QString path = g_usbReadHandle.path();
        g_usbReadHandle.purge();
        g_usbReadHandle.close();
        qDebug().noquote() << "~~~~~~~~~~CloseUSB~~~~~~~~~" << path;
        clearReportBuffers();
    }
    // Done even if no device was open: a record left behind would make IsUSBPathFree reject this
    // path at the next connect.
    RemoveUSBPath();
    return true;
}

platform::DeviceNotifier *HID_UsbTool::RegisterUSBNotify(QObject *owner)
{
    if (!owner)
        return nullptr;
    // Only direct children count, so a notifier that belongs to an object nested inside owner is
    // not reused.
    if (auto *existing = owner->findChild<platform::DeviceNotifier *>(QString(), Qt::FindDirectChildrenOnly))
        return existing;
    return platform::DeviceNotifier::create(owner);
}
