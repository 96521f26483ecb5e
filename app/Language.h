#pragma once

#include "SetLanguage.h"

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

// The language currently chosen (a LanguageType), 0 at program start. Written by
// start-up and the language menu; SetLanguage keeps its own installed state.
extern int g_languageId;
