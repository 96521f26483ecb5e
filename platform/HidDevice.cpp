/*
 * Picks the backend afresh on each call from the environment variable's current value, so
 * enumerate() and open() agree on what a path means while that value stays the same.
 */
#include "HidDevice.h"

#include "HidrawDevice.h"
#include "SimHidDevice.h"

namespace platform {

HidDevice::~HidDevice() = default;

QString HidDevice::simulatedDeviceFolder()
{
    return qEnvironmentVariable("KELVO_HID_SIM_DIR");
}

QList<HidDevice::Info> HidDevice::enumerate()
{
    const QString folder = simulatedDeviceFolder();
    return folder.isEmpty() ? HidrawDevice::enumerate() : SimHidDevice::enumerate(folder);
}

std::unique_ptr<HidDevice> HidDevice::open(const QString &path, QString *error)
{
    return simulatedDeviceFolder().isEmpty() ? HidrawDevice::open(path, error) : SimHidDevice::open(path, error);
}

} // namespace platform
