#include "Language.h"

int g_languageId = LanguageType::NotChosen;
