#include "SimDeviceFolder.h"

#include "SimDevice.h"

#include <QTemporaryDir>

SimDeviceFolder::SimDeviceFolder() = default;

SimDeviceFolder::~SimDeviceFolder()
{
    clear();
}

bool SimDeviceFolder::create(const QString &templatePath)
{
    clear();
    m_dir = std::make_unique<QTemporaryDir>(templatePath);
    if (!m_dir->isValid())
        return false;
    return qputenv("KELVO_HID_SIM_DIR", m_dir->path().toUtf8());
}

SimDevice *SimDeviceFolder::add(const QString &name)
{
    auto *device = new SimDevice(path(), name);
    m_devices.append(device);
    return device;
}

void SimDeviceFolder::clear()
{
    // The devices first: each removes its own files from the folder.
    qDeleteAll(m_devices);
    m_devices.clear();
    m_dir.reset();
}

QString SimDeviceFolder::path() const
{
    return m_dir ? m_dir->path() : QString();
}
