#pragma once

#include <QSettings>
#include <QString>

// Organization name under which every setting of the program is stored.
extern const QString g_settingsOrganization;

// One settings group of the program: the native per-user store, organization
// g_settingsOrganization, application name application ("setting", "USB", "jsondata",
// "upgrade_app", "upgrade_fireware").
class AppSettings : public QSettings
{
public:
    explicit AppSettings(const QString &application);
};
