/*
 * Works out from two environment variables which address requests go to and which certificate
 * roots TLS accepts. An override that fails its check is dropped in favour of the built-in
 * default. The report applies the same checks, but reads the CA file afresh, so it neither uses
 * nor fills the cached root list.
 */
#include "ServiceEndpoint.h"

#include "CheckUpgrade.h"

#include <QFile>
#include <QSslCertificate>
#include <QUrl>

namespace {

// Sets why only when the returned list is empty, so callers test the list and not the text. why
// must not be null.
QList<QSslCertificate> readCaFile(const QString &path, QString *why)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *why = file.errorString();
        return {};
    }
    const QList<QSslCertificate> certificates = QSslCertificate::fromData(file.readAll(), QSsl::Pem);
    if (certificates.isEmpty())
        *why = QStringLiteral("no PEM certificate in it");
    return certificates;
}

} // namespace

bool isServiceBaseUrl(const QString &url)
{
    if (!url.startsWith(QLatin1String("https://")) || !url.endsWith(QLatin1Char('/')))
        return false;
    const QUrl parsed(url, QUrl::StrictMode);
    return parsed.isValid() && !parsed.host().isEmpty() && !parsed.hasQuery() && !parsed.hasFragment();
}

QString serviceBaseUrl()
{
    const QString overridden = qEnvironmentVariable("KELVO_SERVICE_URL");
    return isServiceBaseUrl(overridden) ? overridden : kServiceBaseUrl;
}

QSslConfiguration serviceSslConfiguration()
{
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    const QString caFile = qEnvironmentVariable("KELVO_CA_FILE");
    if (caFile.isEmpty())
        return config;

    // Reading the system roots takes a while; keep them per file (GUI thread only).
    static QString cachedFile;
    static QList<QSslCertificate> cachedRoots;
    // A failed read leaves the cache as it was and returns the default configuration, so the next
    // call tries the file again. After a success, the file is not reread until the variable names
    // another one.
    if (caFile != cachedFile || cachedRoots.isEmpty()) {
        QString why;
        const QList<QSslCertificate> extra = readCaFile(caFile, &why);
        if (extra.isEmpty())
            return config;
        // Setting a list replaces the system roots, so keep them in it.
        cachedRoots = QSslConfiguration::systemCaCertificates() + extra;
        cachedFile = caFile;
    }
    config.setCaCertificates(cachedRoots);
    return config;
}

QStringList serviceSeamReport()
{
    QStringList lines;
    // A variable that is set but empty still counts as set here and gets a refusal line, while the
    // functions above treat it like an unset one.
    if (qEnvironmentVariableIsSet("KELVO_SERVICE_URL")) {
        const QString url = qEnvironmentVariable("KELVO_SERVICE_URL");
        if (isServiceBaseUrl(url))
            lines << QStringLiteral("[seam] KELVO_SERVICE_URL: service at %1").arg(url);
        else
            lines << QStringLiteral("[seam] KELVO_SERVICE_URL refused, not https://host/ ending in \"/\": \"%1\"; service at %2")
                         .arg(url, kServiceBaseUrl);
    }
    if (qEnvironmentVariableIsSet("KELVO_CA_FILE")) {
        const QString path = qEnvironmentVariable("KELVO_CA_FILE");
        QString why;
        const QList<QSslCertificate> extra = readCaFile(path, &why);
        if (extra.isEmpty())
            lines << QStringLiteral("[seam] KELVO_CA_FILE refused, %1: \"%2\"").arg(why, path);
        else
            lines << QStringLiteral("[seam] KELVO_CA_FILE: %1 certificate(s) of %2 trusted besides the system's")
                         .arg(extra.size())
                         .arg(path);
    }
    return lines;
}
