#pragma once

#include <QPair>
#include <QString>

// The program: scale, style sheet, language, single-instance lock, main window, event loop.
// Returns the event loop's exit code, or 0 when another instance holds the lock.
int qMain(int argc, char *argv[]);

// Index of the start screen: saved when 0 <= saved < count, else the first index that is not
// the primary's, else the primary's.
int startScreenIndex(int saved, int count, int primaryIndex);

// ":/Images/MainStyle.qss" (Latin-1, up to a NUL) with its pixel sizes scaled by s; empty when
// the resource cannot be opened.
QString loadScaledStyleSheet(float s);

// LanguageType for a locale language when none is saved: Chinese 2, Spanish 3, otherwise 1.
int languageForLocale(int qlocaleLanguage);

// Title and text of the box shown in place of the main window: another instance holds the lock
// (folderError empty), or the private folder that holds the lock was refused for folderError.
// Chinese for language 2, English otherwise.
QPair<QString, QString> startupRefusal(const QString &folderError, int languageId);
