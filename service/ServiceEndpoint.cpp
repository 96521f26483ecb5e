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
    QFile file(caFile);
    if (!file.open(QIODevice::ReadOnly))
        return config;
    const QList<QSslCertificate> extra = QSslCertificate::fromData(file.readAll(), QSsl::Pem);
    // Setting a list replaces the system roots, so keep them in it.
    config.setCaCertificates(QSslConfiguration::systemCaCertificates() + extra);
    return config;
}
