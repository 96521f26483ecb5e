#pragma once

#include <QString>

#include "Language.h"

class MainWindow;

// Program version text, "V" major.minor.patch, fixed by the build.
extern const QString kAppVersion;
// "Kelvo（<version>）": the main window's title, also passed to the tuning application.
extern const QString g_windowTitle;
// Prefix of every picture resource; a picture is this prefix plus its base name.
extern const QString g_imagePrefix;

// Set by the main window's constructor.
extern MainWindow *g_mainWindow;
