#pragma once

#include <QSslConfiguration>
#include <QString>
#include <QStringList>

// Where the web service is and whom it is trusted as. Both read the environment on every
// call, so a test can point them elsewhere between requests.

// KELVO_SERVICE_URL when it is a usable base address (isServiceBaseUrl), else kServiceBaseUrl.
QString serviceBaseUrl();

// "https://", a host, and a final "/": the request paths are appended as they stand.
bool isServiceBaseUrl(const QString &url);

// The default TLS configuration whose trusted roots are the system's plus the certificates of
// the PEM file named by KELVO_CA_FILE (none when unset or unreadable).
QSslConfiguration serviceSslConfiguration();

// One line for each of KELVO_SERVICE_URL and KELVO_CA_FILE that is set: taken, or refused and why.
QStringList serviceSeamReport();
