#pragma once

#include <QObject>

class QTranslator;

// The one switch of the translation in force. GUI thread only.
class SetLanguage : public QObject
{
    Q_OBJECT

public:
    // Created on first use, never deleted.
    static SetLanguage *instance();

    // Installs the translation of type (or none for Chinese and unknown types)
    // and emits LanguageChaned. The same type as now does nothing; a translation
    // that cannot be loaded changes nothing and emits nothing.
    void setLanguage(int type);

signals:
    void LanguageChaned();

private:
    SetLanguage();

    QTranslator *m_translator;
    int m_type = 0; // LanguageType of the installed state
};
