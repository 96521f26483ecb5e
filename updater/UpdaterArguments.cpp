/*
 * Turns the command line into an UpdaterArguments, or into false and a one-line reason. The values
 * that still serve a refused update are read before the count is checked; after that the first
 * unusable value ends the parse, and what was read so far stays in *out.
 */
#include "UpdaterArguments.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

bool UpdaterArguments::parse(const QStringList &arguments, UpdaterArguments *out, QString *error)
{
    *out = UpdaterArguments();
    // Text that is not a number gives 0; with fewer than five arguments the default 1 stays.
    if (arguments.size() >= 5)
        out->language = arguments.at(4).toInt();
    // Also read when the rest is refused: the program at that path is started again.
    if (arguments.size() >= 2) {
        // "/opt/a/../kelvo" becomes "/opt/kelvo". A relative path leaves programPath empty, which
        // the check further down turns into a refusal.
        const QString path = QDir::cleanPath(QDir::fromNativeSeparators(arguments.at(1)));
        if (QFileInfo(path).isAbsolute())
            out->programPath = path;
    }
    if (arguments.size() != 5) {
        *error = QStringLiteral("expected 5 arguments, got %1").arg(arguments.size());
        return false;
    }
    const QJsonDocument update = QJsonDocument::fromJson(arguments.at(0).toUtf8());
    const QString url = update.object().value(QStringLiteral("pcUrl")).toString();
    out->packageUrl = QUrl(url, QUrl::StrictMode);
    // Broken JSON gives an empty object and a missing or non-string pcUrl an empty text, so both
    // end here as an invalid address.
    if (!update.isObject() || !out->packageUrl.isValid() || out->packageUrl.scheme() != QLatin1String("https")
        || out->packageUrl.host().isEmpty()) {
        *error = QStringLiteral("no HTTPS package address in %1").arg(arguments.at(0));
        return false;
    }
    if (out->programPath.isEmpty()) {
        *error = QStringLiteral("program path %1 is not absolute").arg(arguments.at(1));
        return false;
    }
    out->logUrl = QUrl(arguments.at(2), QUrl::StrictMode);
    if (!out->logUrl.isValid() || out->logUrl.scheme() != QLatin1String("https")) {
        *error = QStringLiteral("download-log address %1 is not HTTPS").arg(arguments.at(2));
        return false;
    }
    out->logForm = arguments.at(3).toUtf8();
    return true;
}
