#pragma once

#include <QJsonObject>
#include <QString>

// One model of the catalogue.
class MachineInfo
{
public:
    // A row built from one catalogue entry; keys of the wrong JSON type read as their default.
    static MachineInfo fromEntry(const QJsonObject &entry);

    QString macName;
    QString mcuVersion;      // contains the version prefix of every device of this model
    QString pcUrl;
    QString appMd5;
    QJsonObject entry;
    bool isDemo = false;
    bool isA2b = false;
    QString firmwareVersion;
    QString firmwareUrl;     // empty: no firmware update pending
    bool firmwarePrompted = false;
    QJsonObject firmwareInfo;
};
