#pragma once

#include "FdDevice.h"

namespace platform {

// hidraw backend: /dev/hidrawN, attributes from sysfs.
class HidrawDevice : public FdDevice
{
public:
    // Every USB HID device under sysfsRoot/class/hidraw: vendor and product from the HID id,
    // the release from the nearest USB device's bcdDevice. Devices on other buses (no USB
    // release number) are left out. The path is /dev/ and the node name.
    static QList<Info> enumerate(const QString &sysfsRoot = QStringLiteral("/sys"));

    // Read-write, with flock(LOCK_EX | LOCK_NB) for exclusive use.
    static std::unique_ptr<HidDevice> open(const QString &path, QString *error);

    Status read(uchar *report, int timeoutMs) override;
    void purge() override;

private:
    ssize_t writeOnce(const uchar *report) override;
    ssize_t readOnce(uchar *raw) override;
    using FdDevice::FdDevice;
};

} // namespace platform
