/*
 * Chooses the source of device arrival and removal events: a folder watch when a simulated device
 * folder is set, udev otherwise.
 */
#include "DeviceNotifier.h"

#include "HidDevice.h"
#include "SimDirNotifier.h"
#include "UdevNotifier.h"

namespace platform {

DeviceNotifier::DeviceNotifier(QObject *parent)
    : QObject(parent)
{
}

DeviceNotifier::~DeviceNotifier() = default;

DeviceNotifier *DeviceNotifier::create(QObject *parent)
{
    const QString folder = HidDevice::simulatedDeviceFolder();
    if (!folder.isEmpty())
        return new SimDirNotifier(folder, parent);
    return new UdevNotifier(parent);
}

} // namespace platform
