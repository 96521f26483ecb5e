#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QUrl>

// The updater's five arguments, as the launcher passes them:
//   1 {"macName":"Kelvo","pcUrl":<package address>}   compact JSON
//   2 the program file to replace (absolute, "/" separators)
//   3 the address that takes the download log
//   4 the download log's form body, sent as it is
//   5 the language: 1 Chinese, 2 English, 4 Spanish
struct UpdaterArguments
{
    QUrl packageUrl;
    QString programPath;
    QUrl logUrl;
    QByteArray logForm;
    int language = 1;

    // The language and an absolute program path are read first, so that a refusal can be shown
    // in that language and the program started again. Only HTTPS addresses
    // are taken: the package is a program that will be started.
    static bool parse(const QStringList &arguments, UpdaterArguments *out, QString *error);
};
