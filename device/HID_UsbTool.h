#pragma once

#include <QObject>
#include <QString>

#include "HidDevice.h"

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
    // Opens g_usbPath exclusively, records it as "Path" and its port in g_usbPort; on failure
    // nothing changes.
    bool OpenUSB();
    // The reopen after a restart: the device came back on g_usbPort, under whatever path it
    // has now. Opens it as OpenUSB does and makes its path g_usbPath. A device on another port
    // is never taken, even when it is the only one; none on the port, or one that does not
    // open (a new hidraw node before udev lets us open it): false, nothing changes. One try,
    // never waits: the worker asks again (DataCommunication::ReOpenUSB).
    bool OpenUSBOnPort();
    // The path of the supported device on port among present; empty when there is none.
    static QString PathOnPort(const QList<platform::HidDevice::Info> &present, const QString &port);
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
