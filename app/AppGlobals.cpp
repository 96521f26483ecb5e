/*
 * Defines the shell's shared globals; kAppVersion comes before g_windowTitle because the title is
 * built from it during initialisation.
 */
#include "AppGlobals.h"

#include "BuildConfig.h"

const QString kAppVersion = QStringLiteral(KELVO_APP_VERSION);
const QString g_windowTitle = QStringLiteral("Kelvo") + QChar(0xFF08) + kAppVersion + QChar(0xFF09);
const QString g_imagePrefix = QStringLiteral(":/Images/");

float g_uiScale = 1.0f;
int g_languageId = LanguageType::NotChosen;
MainWindow *g_mainWindow = nullptr;
