#pragma once

#include "SetLanguage.h"

#include <QString>

// Languages of the user interface. The program's own texts are Chinese, so
// Chinese needs no translator.
namespace LanguageType {
enum Value : int {
    NotChosen = 0, // only until start-up has decided
    English = 1,
    Chinese = 2,
    Spanish = 3,
};
}

// The service's code of a LanguageType in its per-language lists: "zh", "es", else "en".
QString languageCode(int languageType);

// The language in force is g_languageId (AppGlobals.h).
