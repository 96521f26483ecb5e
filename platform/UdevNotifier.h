#pragma once

#include "DeviceNotifier.h"

struct udev;
struct udev_monitor;
class QSocketNotifier;

namespace platform {

// hidraw arrivals and removals from udev (source "udev": after the rules ran, so the
// permissions of the new node are in place).
class UdevNotifier : public DeviceNotifier
{
    Q_OBJECT

public:
    explicit UdevNotifier(QObject *parent);
    ~UdevNotifier() override;

private:
    void receive();

    udev *m_udev = nullptr;
    udev_monitor *m_monitor = nullptr;
    QSocketNotifier *m_notifier = nullptr;
};

} // namespace platform
