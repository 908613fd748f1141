#ifndef PLIX_LIB_TLS_SSLUSE_H
#define PLIX_LIB_TLS_SSLUSE_H
// The binding of the generic TLS layer to OpenSSL. Reached only through
// sslgen's Plix_ssl_ operations.

#include <sys/types.h>

#include <cstddef>

#include "plix/plix.h"
#include "tls/sslgen.h"

struct Connection;
struct EasyHandle;

bool Plix_ossl_init();
void Plix_ossl_cleanup();
// Seeds OpenSSL's random generator when it was never seeded or the handle
// names a random file or an entropy socket.
void Plix_ossl_seed(EasyHandle* data);
PLIXcode Plix_ossl_connect(Connection* conn, int index);
PLIXcode Plix_ossl_connect_nonblocking(Connection* conn, int index, bool* done);
ssize_t Plix_ossl_send(Connection* conn, int index, const void* data,
                       std::size_t length);
ssize_t Plix_ossl_recv(Connection* conn, int index, char* buffer,
                       std::size_t size, bool* wouldblock);
bool Plix_ossl_data_pending(const Connection* conn, int index);
int Plix_ossl_check_cxn(Connection* conn);
void Plix_ossl_close(SslConnectData* connssl);
void Plix_ossl_close_all(EasyHandle* data);
// 0 on success, -1 when waiting for the peer's close notification failed.
int Plix_ossl_shutdown(Connection* conn, int index);
void Plix_ossl_session_free(ssl_session_st* session);
PLIXcode Plix_ossl_set_engine(EasyHandle* data, const char* name);
PLIXcode Plix_ossl_set_engine_default(EasyHandle* data);
struct plix_slist* Plix_ossl_engines_list();
std::size_t Plix_ossl_version(char* buffer, std::size_t size);

// The key and certificate file types.
enum SslFileType {
  SSL_FILETYPE_UNSUPPORTED = -1,
  SSL_FILETYPE_IS_PEM = 1,
  SSL_FILETYPE_IS_DER = 2,
  SSL_FILETYPE_IS_ENGINE = 42,
  SSL_FILETYPE_IS_PKCS12 = 43,
};
// Maps a type text (none, "PEM", "DER", "ENG", "P12", any case).
SslFileType Plix_ossl_filetype(const char* type);

#endif  // PLIX_LIB_TLS_SSLUSE_H
