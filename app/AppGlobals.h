#pragma once

#include <QString>
#include <QWindow>

#if __has_include("Language.h")
#include "Language.h"
#else
// Current LanguageType (1 English, 2 Chinese, 3 Spanish, 0 not chosen yet).
extern int g_languageId;
#define KELVO_LANGUAGE_FALLBACK 1
#endif

class MainWindow;

// Program version text, "V" major.minor.patch, fixed by the build.
extern const QString kAppVersion;
// "Kelvo（<version>）": the main window's title, also passed to the tuning application.
extern const QString g_windowTitle;
// Prefix of every picture resource; a picture is this prefix plus its base name.
extern const QString g_imagePrefix;

// Set by the main window's constructor.
extern MainWindow *g_mainWindow;
extern WId g_mainWindowHandle;
