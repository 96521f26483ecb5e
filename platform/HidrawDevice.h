#pragma once

#include "FdDevice.h"

#include <atomic>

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

    // The write system call itself blocks until the USB transfer ends, bounded by the kernel's
    // own 5 s; a report the device did not take by then fails with ETIMEDOUT, reported here
    // as Status::Timeout.
    Status write(const uchar *report, int timeoutMs) override;
    Status read(uchar *report, int timeoutMs) override;
    void purge() override;

private:
    ssize_t writeOnce(const uchar *report) override;
    ssize_t readOnce(uchar *raw) override;
    using FdDevice::FdDevice;

    std::atomic<bool> m_writeTimedOut{false};
};

} // namespace platform
