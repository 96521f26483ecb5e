#pragma once

#include "HidDevice.h"

#include <memory>
#include <mutex>

namespace platform {

// The one shared slot for an open device, used by the GUI thread (open, close) and the
// device worker (read, write) at the same time.
//
// Every call is safe from any thread. An I/O call takes its own reference to the device for
// its duration, so close() never pulls the device out from under a waiting read: the read
// returns HidDevice::Status::Closed at once and the device is released after it. With no
// device attached, read() and write() return HidDevice::Status::Closed.
class HidHandle
{
public:
    HidHandle() = default;
    ~HidHandle();

    // Takes over device (which must be open). A device held before is closed first.
    void attach(std::unique_ptr<HidDevice> device);

    // Closes the attached device exactly once and empties the slot; false when it was empty.
    bool close();

    bool isOpen() const;
    QString path() const;

    HidDevice::Status write(const uchar *report, int timeoutMs);
    HidDevice::Status read(uchar *report, int timeoutMs);
    void cancel();
    void purge();

    HidHandle(const HidHandle &) = delete;
    HidHandle &operator=(const HidHandle &) = delete;

private:
    std::shared_ptr<HidDevice> current() const;

    mutable std::mutex m_lock; // guards m_device only, never held during I/O
    std::shared_ptr<HidDevice> m_device;
};

} // namespace platform
