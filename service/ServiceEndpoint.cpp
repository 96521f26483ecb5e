#include "ServiceEndpoint.h"

#include "CheckUpgrade.h"

#include <QFile>
#include <QSslCertificate>

QString serviceBaseUrl()
{
    const QString overridden = qEnvironmentVariable("KELVO_SERVICE_URL");
    return overridden.isEmpty() ? kServiceBaseUrl : overridden;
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
    if (caFile != cachedFile || cachedRoots.isEmpty()) {
        QFile file(caFile);
        if (!file.open(QIODevice::ReadOnly))
            return config;
        const QList<QSslCertificate> extra = QSslCertificate::fromData(file.readAll(), QSsl::Pem);
        // Setting a list replaces the system roots, so keep them in it.
        cachedRoots = QSslConfiguration::systemCaCertificates() + extra;
        cachedFile = caFile;
    }
    config.setCaCertificates(cachedRoots);
    return config;
}
