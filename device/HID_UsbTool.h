#pragma once

#include <QObject>
#include <QString>

namespace platform {
class DeviceNotifier;
}

// Finds the supported devices, chooses one, opens and closes it. Keeps no state of its own:
// everything lives in the process-wide variables of DeviceState.h and in the USB settings
// group ("Path" = the device this program has open, "Name"). GUI thread only.
class HID_UsbTool : public QObject
{
    Q_OBJECT

public:
    explicit HID_UsbTool(QObject *parent = nullptr);

    // Closes the device; g_usbPathList = every present matching device, in enumeration
    // order. None found: the USB group is reset to "Name" only and g_usbConnected cleared.
    bool FindUSBDevices();
    // Opens g_usbPath exclusively and records it as "Path"; on failure nothing changes.
    bool OpenUSB();
    // Keeps g_usbPath when it is set and free, else takes the first free listed path.
    bool SelectUSBPath();
    bool IsUSBPathFree(const QString &path);
    void RemoveUSBPath();
    bool SaveUSBPath();
    void ResetUSBSettings();
    // The detection step: the device at g_usbIndex, else the first free one that opens.
    bool ConnectUSB();
    bool OpenUSBByIndex();
    bool CloseUSB();

    // Starts device arrival/removal notifications for owner (the main window): the notifier
    // becomes a child of owner, so they stop when owner is destroyed. Connect its
    // deviceArrived(QString)/deviceRemoved(QString) to the window's handlers. A second call
    // for the same owner returns the notifier made by the first.
    platform::DeviceNotifier *RegisterUSBNotify(QObject *owner);
};
