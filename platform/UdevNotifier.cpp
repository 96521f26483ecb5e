/*
 * Turns hidraw events of the udev daemon into the deviceArrived and deviceRemoved signals of the
 * base class. The constructor opens a netlink monitor and hands its descriptor to a
 * QSocketNotifier, so the event loop calls receive() when an event is waiting.
 */
#include "UdevNotifier.h"

#include <QDebug>
#include <QSocketNotifier>

#include <libudev.h>

#include <cstring>

namespace platform {

UdevNotifier::UdevNotifier(QObject *parent)
    : DeviceNotifier(parent)
{
    m_udev = udev_new();
    if (m_udev)
        m_monitor = udev_monitor_new_from_netlink(m_udev, "udev");
    // A null devtype matches each hidraw device. On failure m_notifier stays null, and the
    // destructor copes with that.
    if (!m_monitor || udev_monitor_filter_add_match_subsystem_devtype(m_monitor, "hidraw", nullptr) < 0
        || udev_monitor_enable_receiving(m_monitor) < 0) {
        qWarning() << "[usb notify] no udev monitor, device arrivals will not be seen";
        return;
    }
    m_notifier = new QSocketNotifier(udev_monitor_get_fd(m_monitor), QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &UdevNotifier::receive);
}

UdevNotifier::~UdevNotifier()
{
    // The notifier goes first because it watches the monitor's descriptor.
    delete m_notifier;
    if (m_monitor)
        udev_monitor_unref(m_monitor);
    if (m_udev)
        udev_unref(m_udev);
}

void UdevNotifier::receive()
{
    udev_device *dev = udev_monitor_receive_device(m_monitor);
    if (!dev)
        return;
    // Both strings belong to dev, hence the copy into path before the unref.
    const char *action = udev_device_get_action(dev);
    const char *node = udev_device_get_devnode(dev);
    if (action && node) {
        const QString path = QString::fromLocal8Bit(node);
        if (std::strcmp(action, "add") == 0)
            emit deviceArrived(path);
        else if (std::strcmp(action, "remove") == 0)
            emit deviceRemoved(path);
    }
    udev_device_unref(dev);
}

} // namespace platform
