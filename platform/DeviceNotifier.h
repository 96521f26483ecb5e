#pragma once

#include <QObject>
#include <QString>

namespace platform {

// Arrival and removal of HID devices, with the same paths HidDevice::enumerate() gives.
// The backend follows HidDevice's choice: udev (hidraw) or a watch on KELVO_HID_SIM_DIR.
// Signals are emitted on the thread that owns the notifier, from its event loop.
class DeviceNotifier : public QObject
{
    Q_OBJECT

public:
    // The notifier for the backend in use, child of parent. Never nullptr; when the system
    // gives no notifications (no udev, missing folder) it logs why and stays silent.
    static DeviceNotifier *create(QObject *parent);

    ~DeviceNotifier() override;

signals:
    void deviceArrived(const QString &path);
    void deviceRemoved(const QString &path);

protected:
    explicit DeviceNotifier(QObject *parent);
};

} // namespace platform
