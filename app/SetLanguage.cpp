#include "SetLanguage.h"

#include "Language.h"

#include <QCoreApplication>
#include <QDebug>
#include <QTranslator>

SetLanguage::SetLanguage()
    : m_translator(new QTranslator) // no parent: lives as long as the program
{
}

SetLanguage *SetLanguage::instance()
{
    static SetLanguage *const s_instance = new SetLanguage;
    return s_instance;
}

void SetLanguage::setLanguage(int type)
{
    if (type == m_type)
        return;

    if (type == LanguageType::English || type == LanguageType::Spanish) {
        const QString file = type == LanguageType::English ? QStringLiteral(":/QT_English.qm")
                                                           : QStringLiteral(":/QT_Spain.qm");
        // Loading replaces the translator's content even when it fails, so try
        // the file on its own first: a broken resource must not leave the old
        // language half removed while m_type still names it.
        QTranslator probe;
        if (!probe.load(file)) {
            qWarning() << "[language] cannot load" << file;
            return;
        }
        QCoreApplication::removeTranslator(m_translator);
        m_translator->load(file);
        QCoreApplication::installTranslator(m_translator);
    } else {
        QCoreApplication::removeTranslator(m_translator);
    }
    m_type = type;
    emit LanguageChaned();
}
