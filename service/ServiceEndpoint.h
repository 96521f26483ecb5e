#pragma once

#include <QSslConfiguration>
#include <QString>

// Where the web service is and whom it is trusted as. Both read the environment on every
// call, so a test can point them elsewhere between requests.

// KELVO_SERVICE_URL when set (it must end in "/"), else kServiceBaseUrl.
QString serviceBaseUrl();

// The default TLS configuration whose trusted roots are the system's plus the certificates of
// the PEM file named by KELVO_CA_FILE (none when unset or unreadable).
QSslConfiguration serviceSslConfiguration();
