#ifndef PLIX_LIB_TLS_SSLCERT_H
#define PLIX_LIB_TLS_SSLCERT_H
// Examination of the server certificate after a TLS handshake: the
// verification result, the host-name check against subjectAltName or the
// common name, the optional issuer check and the certificate-chain report.
// Belongs to the OpenSSL binding; reached through ssluse only.

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstddef>

#include "plix/plix.h"

struct Connection;

// Examines the peer certificate of socket `index` of the connection. In
// strict mode (verifypeer on) every failure is reported and returned; in
// lenient mode only the host-name check reports its failures, and the
// caller ignores the result. On success the socket's connect state
// becomes ssl_connect_done.
PLIXcode Plix_ossl_servercert(Connection* conn, int index, bool strict);

// True when the certificate name `pattern` covers `host` (both
// non-empty): equal ignoring case, or a wildcard "*." leftmost label that
// stands for exactly one label of a DNS name.
bool Plix_cert_hostcheck(const char* pattern, const char* host);

// The host-name check of the connection's target against the certificate.
PLIXcode Plix_ossl_verifyhost(Connection* conn, X509* cert);

// Renders a distinguished name ("C=SE; O=Org; CN=host", control bytes
// escaped as \XX) into buf (cut to size - 1 and terminated); false when
// nothing could be rendered.
bool Plix_ossl_name_render(X509_NAME* name, char* buf, std::size_t size);

// Renders an ASN.1 time as "YYYY-MM-DD HH:MM:SS GMT"; leaves buf unchanged
// when the time is malformed.
void Plix_ossl_date_render(const ASN1_TIME* time, char* buf, std::size_t size);

// Gathers the certificate-chain report of the handshake into the owner's
// certificate information (nothing when the handshake has no chain). On
// PLIXE_NO_MEMORY the certificate being reported has no list; the others
// stay until Plix_ssl_free_certinfo.
PLIXcode Plix_ossl_certchain(Connection* conn, SSL* ssl);

#endif  // PLIX_LIB_TLS_SSLCERT_H
