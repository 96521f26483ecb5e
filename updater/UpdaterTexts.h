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
    QString failed;          // %1: one of the reasons below
    QString badArguments;
    QString downloadFailed;
    QString untrusted;
    QString damaged;
    QString wrongKind;
    QString stillRunning;
    QString notWritable;
    QString notStarted;

    static UpdaterTexts forLanguage(int language);
};
