/*
 * Opens per-user settings under one organization name; renaming it hides values already stored.
 */
#include "AppSettings.h"

const QString g_settingsOrganization = QStringLiteral("_Kelvo");

AppSettings::AppSettings(const QString &application)
    : QSettings(QSettings::NativeFormat, QSettings::UserScope, g_settingsOrganization, application)
{
}
