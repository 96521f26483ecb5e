#pragma once

#include <QString>

#include "Language.h"

class MainWindow;

// The shell's process-wide state, in one place.

// Program version text, "V" major.minor.patch, fixed by the build.
extern const QString kAppVersion;
// "Kelvo（<version>）": the main window's title, also passed to the tuning application.
extern const QString g_windowTitle;
// Prefix of every picture resource; a picture is this prefix plus its base name.
extern const QString g_imagePrefix;

// UI scale factor; written once at start-up, read-only afterwards.
extern float g_uiScale;

// The language currently chosen (a LanguageType), 0 at program start. Written by
// start-up and the language menu; SetLanguage keeps its own installed state.
extern int g_languageId;

// Set by the main window's constructor.
extern MainWindow *g_mainWindow;
