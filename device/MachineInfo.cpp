#include "MachineInfo.h"

#include <QJsonValue>

MachineInfo MachineInfo::fromEntry(const QJsonObject &entry)
{
    MachineInfo row;
    row.macName = entry.value(QLatin1String("macName")).toString();
    row.pcUrl = entry.value(QLatin1String("pcUrl")).toString();
    row.mcuVersion = entry.value(QLatin1String("mcuVersion")).toString();
    row.entry = entry;
    // A boolean true is no number and reads as 0.
    row.isA2b = entry.value(QLatin1String("isA2b")).toInt(0) != 0;
    return row;
}
