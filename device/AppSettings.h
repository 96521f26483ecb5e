#pragma once

#include <QString>

// Organization name under which every setting of the program is stored.
extern const QString g_settingsOrganization;
