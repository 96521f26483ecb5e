#include "AppSettings.h"

const QString g_settingsOrganization = QStringLiteral("_Kelvo");
