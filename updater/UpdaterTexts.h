#pragma once

#include <QString>

// What the updater window says, in the language of the updater's fifth argument (1 Chinese,
// 2 English, 4 Spanish; anything else Chinese). The updater is a program of its own and
// carries no translation files: its few texts live here.
struct UpdaterTexts
{
    QString title;
    QString downloading;
    QString waiting;
    QString installing;
    QString starting;
    QString done;
    QString failed;          // %1: one of the reasons below; the program is as it was
    QString failedRestored;  // %1: a reason; the old program was put back at its path
    QString failedNewKept;   // %1: a reason, %2: the path, where the new program stayed
    QString badArguments;
    QString downloadFailed;
    QString untrusted;
    QString damaged;
    QString wrongKind;
    QString stillRunning;
    QString notWritable;
    QString notStarted;
    QString anotherUpdate;
    QString noLock;
    QString diskFull;
    QString programIsLink;
    QString noProgramFile;

    static UpdaterTexts forLanguage(int language);
};
