#pragma once

#include "MachineInfo.h"

#include <QList>
#include <QString>
#include <QtGlobal>

#include <atomic>

// The catalogue of device models, in the order of the service's list.
extern QList<MachineInfo> g_machineList;
// Row in use; written by device identification (worker) and by the tiles (GUI).
extern std::atomic<int> g_selectedModelIndex;
// The identified device's version text and whether it matched a row. The worker writes them
// before it emits readSysDataOver or USB_Closed.
extern QString g_deviceVersion;
extern std::atomic<bool> g_modelMatched;
// Serial block of the last serial answer; bytes 8..47 hold the serial text.
extern uchar g_deviceSerial[48];

QString removeSlashes(const QString &text);
// Drops every character a Windows file name cannot hold: \ / : * ? " < > |
QString removeIllegalFileChars(const QString &text);
// The selected catalogue row, or nullptr while the index is outside the list. GUI thread.
MachineInfo *selectedModel();
// Settings key of the selected model; empty when the index is outside the list.
QString selectedModelSettingsKey();
// The model name whose name without slashes equals exeName; exeName itself when none does.
QString findMachineName(const QString &exeName);
// Serial text of the device, empty until a serial answer arrived.
QString GetDeviceSerial();
