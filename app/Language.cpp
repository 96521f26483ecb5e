/*
 * Maps a LanguageType to the service's code; NotChosen and unknown values become "en".
 */
#include "Language.h"

QString languageCode(int languageType)
{
    switch (languageType) {
    case LanguageType::Chinese:
        return QStringLiteral("zh");
    case LanguageType::Spanish:
        return QStringLiteral("es");
    default:
        return QStringLiteral("en");
    }
}
