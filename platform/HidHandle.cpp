/*
 * Forwards device calls through a shared pointer guarded by a mutex. Each call copies the pointer
 * under the lock and does its work on the copy with the lock released, so a long read does not
 * hold up close() on another thread.
 */
#include "HidHandle.h"

namespace platform {

HidHandle::~HidHandle()
{
    close();
}

std::shared_ptr<HidDevice> HidHandle::current() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_device;
}

void HidHandle::attach(std::unique_ptr<HidDevice> device)
{
    std::shared_ptr<HidDevice> previous;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        previous = std::move(m_device);
        m_device = std::move(device);
    }
    // The new device is already in the slot and the lock is free: calls that took the old
    // reference end as Closed, later ones reach the new device.
    if (previous)
        previous->close();
}

bool HidHandle::close()
{
    std::shared_ptr<HidDevice> device;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // Swapping under the lock lets one of two racing close() calls get the device; the other
        // finds null and returns false.
        device.swap(m_device);
    }
    if (!device)
        return false;
    // Wakes a read waiting on another thread; that call still holds a reference, so the
    // descriptor goes away when it returns, not under it.
    device->close();
    return true;
}

bool HidHandle::isOpen() const
{
    const auto device = current();
    return device && device->isOpen();
}

QString HidHandle::path() const
{
    const auto device = current();
    return device ? device->path() : QString();
}

HidDevice::Status HidHandle::write(const uchar *report, int timeoutMs)
{
    const auto device = current();
    return device ? device->write(report, timeoutMs) : HidDevice::Status::Closed;
}

HidDevice::Status HidHandle::read(uchar *report, int timeoutMs)
{
    const auto device = current();
    return device ? device->read(report, timeoutMs) : HidDevice::Status::Closed;
}

void HidHandle::cancel()
{
    if (const auto device = current())
        device->cancel();
}

void HidHandle::purge()
{
    if (const auto device = current())
        device->purge();
}

} // namespace platform
