#pragma once

#include <QList>
#include <QString>

#include <memory>

class QTemporaryDir;
class SimDevice;

// The folder of a test's simulated devices, named by KELVO_HID_SIM_DIR, and the devices in it.
//
//   QVERIFY(m_sim.create("/tmp/kfu-XXXXXX"));  // in init(): short, for the socket paths
//   SimDevice *dev = m_sim.add("dsp1");         // set its options, then dev->start()
//   m_sim.clear();                              // in cleanup(): devices stopped, folder removed
class SimDeviceFolder
{
public:
    SimDeviceFolder();
    ~SimDeviceFolder();
    SimDeviceFolder(const SimDeviceFolder &) = delete;
    SimDeviceFolder &operator=(const SimDeviceFolder &) = delete;

    // A new folder from a QTemporaryDir template, exported to KELVO_HID_SIM_DIR; clears first.
    bool create(const QString &templatePath);
    // A device of the folder, not started; the folder owns it.
    SimDevice *add(const QString &name);
    void clear();
    QString path() const;

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    QList<SimDevice *> m_devices;
};
