// TLS over OpenSSL: process start-up, seeding, contexts with client
// certificates and CA locations, the handshake driver with session reuse,
// reading and writing, shutdown, crypto engines and the protocol trace.

// Crypto engines and engine keys exist only in OpenSSL's deprecated
// interface; this file is their one user.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "tls/ssluse.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#ifndef OPENSSL_NO_ENGINE
#include <openssl/engine.h>
#include <openssl/ui.h>
#endif

#include <arpa/inet.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "core/connection.h"
#include "core/sendf.h"
#include "core/socket_connect.h"
#include "easy_handle.h"
#include "http/http2.h"
#include "plix/mprintf.h"
#include "support/memory.h"
#include "support/rand.h"
#include "support/strequal.h"
#include "tls/sslcert.h"

namespace {

// Seeding reads at most this much from a random file.
constexpr long kRandLoadSize = 1024;

// Whether the process's generator has been seeded. The first seeding runs
// once, whichever thread gets there first; the others wait for it.
std::atomic<bool> g_seeded{false};
std::once_flag g_first_seeding;

#ifndef OPENSSL_NO_ENGINE
void load_engines() {
  // The initialiser of a local static runs once and other threads wait for it, so the engines are
  // loaded a single time for the process. The comma expression lets the call serve as that
  // initialiser.
  static const bool loaded = (ENGINE_load_builtin_engines(), true);
  (void)loaded;
}
#endif

// OpenSSL's text for an error code. The buffer is a temporary of the
// caller's full expression: ERR_error_string without one writes into a
// static buffer shared by every thread.
struct ErrorText {
  char text[256];
};
// The default argument makes a fresh buffer for the call and the result points into it. The text
// lasts until the end of the caller's full expression, such as a whole Plix_failf call; a pointer
// kept in a variable would dangle. Code that needs the text for longer has an array of its own, as
// connect_step2 does.
const char* error_text(unsigned long code, ErrorText&& buffer = ErrorText{}) {
  ERR_error_string_n(code, buffer.text, sizeof buffer.text);
  return buffer.text;
}

// True for an IPv4 or IPv6 address literal (never sent as a server name).
bool is_address(const char* host) {
  // Sixteen bytes hold the larger of the two results, an IPv6 address. The bytes are not used;
  // what counts is that inet_pton returns 1 for a well-formed literal and 0 for a host name.
  unsigned char buf[16];
  return inet_pton(AF_INET, host, buf) == 1 || inet_pton(AF_INET6, host, buf) == 1;
}

// ---- socket transport ------------------------------------------------------

// The TLS records go over the connection's socket through a BIO of our own:
// OpenSSL's socket BIO writes with write(), which raises SIGPIPE when the
// peer has gone. Ours sends with MSG_NOSIGNAL, so the peer's reset is a
// send error like on a plain socket. The BIO never closes the socket: the
// connection owns it.
int socket_of(BIO* bio) {
  // The BIO's data pointer holds the descriptor number itself, widened through intptr_t. No memory
  // stands behind it, so it must not be dereferenced and transport_destroy has nothing to release.
  return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio)));
}

int transport_write(BIO* bio, const char* bytes, int length) {
  // The retry test below also reads errno when send returns 0, a case in which send has not set
  // it; a leftover EAGAIN would then look like a request to retry. Stale retry flags are cleared
  // before the new verdict is set, because SSL_get_error derives SSL_ERROR_WANT_WRITE from them.
  errno = 0;
  ssize_t sent = send(socket_of(bio), bytes, static_cast<std::size_t>(length),
                      MSG_NOSIGNAL);
  BIO_clear_retry_flags(bio);
  if (sent <= 0 && BIO_sock_non_fatal_error(errno)) BIO_set_retry_write(bio);
  return static_cast<int>(sent);
}

int transport_read(BIO* bio, char* buffer, int size) {
  if (!buffer) return 0;
  errno = 0;
  ssize_t got = recv(socket_of(bio), buffer, static_cast<std::size_t>(size), 0);
  BIO_clear_retry_flags(bio);
  // Unlike in transport_write, 0 is no candidate for a retry here, since it means that the peer
  // has closed. EAGAIN sets the flag and surfaces as SSL_ERROR_WANT_READ; a reset leaves it clear
  // and surfaces as an error.
  if (got < 0 && BIO_sock_non_fatal_error(errno)) BIO_set_retry_read(bio);
  // The end of the stream is remembered for BIO_eof: the TLS layer tells an
  // unexpected end from a failed read by it.
  if (got == 0) BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
  return static_cast<int>(got);
}

long transport_ctrl(BIO* bio, int command, long number, void* pointer) {
  switch (command) {
    // BIO_set_fd passes the descriptor as a pointer to int and the close flag in number. The flag
    // is ignored: BIO_CTRL_GET_CLOSE answers BIO_NOCLOSE whatever was asked. OpenSSL refuses to
    // read or write through a BIO until init is set, which transport_create leaves at 0.
    case BIO_C_SET_FD:
      BIO_set_data(bio, reinterpret_cast<void*>(
                            static_cast<std::intptr_t>(*static_cast<int*>(pointer))));
      BIO_set_init(bio, 1);
      return 1;
    case BIO_C_GET_FD:
      if (!BIO_get_init(bio)) return -1;
      if (pointer) *static_cast<int*>(pointer) = socket_of(bio);
      return socket_of(bio);
    case BIO_CTRL_GET_CLOSE:
      return BIO_NOCLOSE;
    case BIO_CTRL_SET_CLOSE:
    case BIO_CTRL_DUP:
    // Nothing is buffered here, so a flush has no work, but it must report success: the handshake
    // flushes its messages and takes 0 for a write that has not finished.
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) ? 1 : 0;
    default:
      (void)number;
      return 0;
  }
}

int transport_create(BIO* bio) {
  BIO_set_init(bio, 0);
  BIO_set_data(bio, nullptr);
  return 1;
}

int transport_destroy(BIO*) { return 1; }

// The method, made once for the process (and kept to its end).
const BIO_METHOD* transport_method() {
  // Built in the initialiser of a static, so threads that connect at once share one method.
  // BIO_TYPE_DESCRIPTOR lets SSL_get_fd find the BIO, which then answers through BIO_C_GET_FD. A
  // failed build is remembered as null too, and attach_socket then fails for the rest of the
  // process.
  static BIO_METHOD* const method = []() -> BIO_METHOD* {
    const int index = BIO_get_new_index();
    if (index == -1) return nullptr;
    BIO_METHOD* made = BIO_meth_new(
        index | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "plix socket");
    if (made && (!BIO_meth_set_write(made, transport_write) ||
                 !BIO_meth_set_read(made, transport_read) ||
                 !BIO_meth_set_ctrl(made, transport_ctrl) ||
                 !BIO_meth_set_create(made, transport_create) ||
                 !BIO_meth_set_destroy(made, transport_destroy))) {
      BIO_meth_free(made);
      made = nullptr;
    }
    return made;
  }();
  return method;
}

// Puts the TLS handle on the socket through the BIO above; false when the
// BIO cannot be made.
bool attach_socket(SSL* ssl, int sock) {
  const BIO_METHOD* method = transport_method();
  BIO* bio = method ? BIO_new(method) : nullptr;
  if (!bio) return false;
  // The descriptor goes in before the handle gets the BIO, so the handle does not see an
  // uninitialised one. From SSL_set_bio on, SSL_free releases the BIO, and the socket stays open.
  BIO_set_fd(bio, sock, BIO_NOCLOSE);
  // One BIO for both directions: the handle takes the one reference.
  SSL_set_bio(ssl, bio, bio);
  return true;
}

// ---- seeding -----------------------------------------------------------

void random_seed(EasyHandle* data) {
  // The first source is the configured file or the system's random device. The size limit is
  // needed because that device has no end. When this does not satisfy RAND_status, the loop below
  // adds at most 16 rounds of 32 bytes, 512 in total.
  const char* file = data->set.str[STRING_SSL_RANDOM_FILE];
  RAND_load_file(file ? file : "/dev/urandom", kRandLoadSize);
  if (RAND_status()) return;

  // Entropy-gathering daemons are no longer read by OpenSSL 3; its own
  // generator seeds itself from the system. What is left is the fallback.
  // Feed it from the system's generator while it asks for more.
  for (int round = 0; round < 16 && !RAND_status(); ++round) {
    unsigned char bytes[32];
    if (!Plix_random_bytes(bytes, sizeof bytes)) break;
    RAND_add(bytes, sizeof bytes, sizeof bytes);
  }

  // The handle's general buffer serves as scratch space for the file name and loses its contents,
  // so a caller must not need them across seeding.
  char* name = data->buffer;
  name[0] = '\0';
  if (RAND_file_name(name, kBufferSize) && name[0]) {
    RAND_load_file(name, kRandLoadSize);
    if (RAND_status()) return;
  }
  Plix_infof(data, "divavad is now using a weak random seed!\n");
}

// ---- client certificate and key ------------------------------------------

int passwd_callback(char* buf, int size, int encrypting, void* userdata) {
  // The user data is the pass phrase itself; use_client_cert registers this callback only when
  // there is one, so strlen has a string to read. The test keeps room for the terminator: a buffer
  // of 8 takes 7 characters, while 8 characters give 0. A pass phrase that is too long is thus
  // refused whole and not cut.
  const char* pass = static_cast<const char*>(userdata);
  if (!encrypting) {
    int len = static_cast<int>(std::strlen(pass));
    if (len < size) {
      std::memcpy(buf, pass, static_cast<std::size_t>(len) + 1);
      return len;
    }
    return 0;
  }
  // Asked to encrypt: never a case of ours; say so instead of prompting.
  std::fputs("Enter PEM pass phrase (not supported)\n", stderr);
  return 0;
}

const char* type_text_or_pem(const char* type) { return type ? type : "PEM"; }

// Moves the client certificate, its key and further certificates from one file into the context.
// PKCS12_parse hands over objects that belong to this function. The context takes references of
// its own to the certificate and the key, so the local ones are released at the end whether or not
// the steps succeeded.
bool use_pkcs12(EasyHandle* data, SSL_CTX* ctx, const char* cert_file,
                const char* pass) {
  FILE* f = std::fopen(cert_file, "rb");
  if (!f) {
    Plix_failf(data, "could not open PKCS12 file '%s'", cert_file);
    return false;
  }
  PKCS12* p12 = d2i_PKCS12_fp(f, nullptr);
  std::fclose(f);
  if (!p12) {
    Plix_failf(data, "error reading PKCS12 file '%s'", cert_file);
    return false;
  }
  PKCS12_PBE_add();
  EVP_PKEY* pri = nullptr;
  X509* x509 = nullptr;
  STACK_OF(X509)* ca = nullptr;
  if (!PKCS12_parse(p12, pass, &pri, &x509, &ca)) {
    Plix_failf(data, "could not parse PKCS12 file, check password, OpenSSL error %s",
               error_text(ERR_get_error()));
    PKCS12_free(p12);
    return false;
  }
  PKCS12_free(p12);

  bool ok = false;
  if (SSL_CTX_use_certificate(ctx, x509) != 1) {
    Plix_failf(data, "unable to use client certificate (no key found or wrong pass phrase?)");
  } else if (SSL_CTX_use_PrivateKey(ctx, pri) != 1) {
    Plix_failf(data, "unable to use private key from PKCS12 file '%s'", cert_file);
  } else if (!SSL_CTX_check_private_key(ctx)) {
    Plix_failf(data, "private key from PKCS12 file '%s' does not match certificate in same file",
               cert_file);
  } else {
    ok = true;
    // sk_X509_shift takes the certificate off the stack, so the final sk_X509_pop_free releases
    // just those the loop did not reach. Once SSL_CTX_add_extra_chain_cert succeeds, extra belongs
    // to the context. SSL_CTX_add_client_CA merely copies the subject name, so a failure there
    // must not free extra.
    while (ok && ca && sk_X509_num(ca) > 0) {
      X509* extra = sk_X509_shift(ca);
      // The context takes over the reference on success.
      if (SSL_CTX_add_extra_chain_cert(ctx, extra) != 1) {
        X509_free(extra);
        Plix_failf(data, "cannot add certificate to certificate chain");
        ok = false;
      } else if (SSL_CTX_add_client_CA(ctx, extra) != 1) {
        Plix_failf(data, "cannot add certificate to client CA list");
        ok = false;
      }
    }
  }
  EVP_PKEY_free(pri);
  X509_free(x509);
  sk_X509_pop_free(ca, X509_free);
  return ok;
}

bool load_private_key(EasyHandle* data, SSL_CTX* ctx, const char* cert_file,
                      const char* key_file, const char* key_type,
                      SslFileType cert_kind, bool key_from_pkcs12) {
  switch (Plix_ossl_filetype(key_type)) {
    case SSL_FILETYPE_IS_PEM:
      // A missing key type counts as PEM, so a PKCS12 certificate without a key type ends here:
      // use_pkcs12 has already put the key into the context, and reading the file as PEM would
      // fail.
      if (key_from_pkcs12) return true;
      [[fallthrough]];
    case SSL_FILETYPE_IS_DER: {
      // Without a key file the certificate file is read a second time, which serves a file that
      // holds both the certificate and the key.
      const char* file = key_file ? key_file : cert_file;
      int kind = Plix_ossl_filetype(key_type) == SSL_FILETYPE_IS_DER
                     ? SSL_FILETYPE_ASN1
                     : SSL_FILETYPE_PEM;
      if (SSL_CTX_use_PrivateKey_file(ctx, file, kind) != 1) {
        Plix_failf(data, "unable to set private key file: '%s' type %s", file,
                   type_text_or_pem(key_type));
        return false;
      }
      return true;
    }
    case SSL_FILETYPE_IS_ENGINE: {
#ifndef OPENSSL_NO_ENGINE
      if (!data->ssl_engine) {
        Plix_failf(data, "crypto engine not set, can't load private key");
        return false;
      }
      // For an engine this text is the engine's own identifier of the key and not a path, so there
      // is no falling back to the certificate file as above.
      if (!key_file || !key_file[0]) {
        Plix_failf(data, "no key set to load from crypto engine");
        return false;
      }
      EVP_PKEY* key = ENGINE_load_private_key(
          data->ssl_engine, key_file, UI_OpenSSL(),
          data->set.str[STRING_KEY_PASSWD]);
      if (!key) {
        Plix_failf(data, "failed to load private key from crypto engine");
        return false;
      }
      bool ok = SSL_CTX_use_PrivateKey(ctx, key) == 1;
      // The context holds its own reference after a successful call, so ours is released in both
      // outcomes.
      EVP_PKEY_free(key);
      if (!ok) Plix_failf(data, "unable to set private key");
      return ok;
#else
      Plix_failf(data, "crypto engine not set, can't load private key");
      return false;
#endif
    }
    case SSL_FILETYPE_IS_PKCS12:
      // A P12 key comes out of the same file as the certificate. It is therefore accepted beside a
      // P12 certificate alone, and then nothing is left to load.
      if (cert_kind != SSL_FILETYPE_IS_PKCS12) {
        Plix_failf(data, "file type P12 for private key not supported");
        return false;
      }
      return true;
    default:
      Plix_failf(data, "not supported file type for private key");
      return false;
  }
}

bool use_client_cert(EasyHandle* data, SSL_CTX* ctx) {
  const char* cert_file = data->set.str[STRING_CERT];
  const char* cert_type = data->set.str[STRING_CERT_TYPE];
  const char* key_file = data->set.str[STRING_KEY];
  const char* key_type = data->set.str[STRING_KEY_TYPE];
  const char* pass = data->set.str[STRING_KEY_PASSWD];

  // Must come before the files are read, because reading an encrypted PEM key is what calls
  // passwd_callback. The context stores the pointer and no copy, so the option text has to stay in
  // place while the context may still ask for it.
  if (pass) {
    SSL_CTX_set_default_passwd_cb_userdata(ctx, const_cast<char*>(pass));
    SSL_CTX_set_default_passwd_cb(ctx, passwd_callback);
  }

  const SslFileType cert_kind = Plix_ossl_filetype(cert_type);
  bool key_from_pkcs12 = false;
  switch (cert_kind) {
    case SSL_FILETYPE_IS_PEM:
    case SSL_FILETYPE_IS_DER: {
      // A PEM file may hold the client certificate followed by its intermediates, and the chain
      // loader takes those along to send them to the server. A DER file holds a single
      // certificate.
      int ok = cert_kind == SSL_FILETYPE_IS_PEM
                   ? SSL_CTX_use_certificate_chain_file(ctx, cert_file)
                   : SSL_CTX_use_certificate_file(ctx, cert_file, SSL_FILETYPE_ASN1);
      if (ok != 1) {
        Plix_failf(data, "unable to use client certificate (no key found or wrong pass phrase?)");
        return false;
      }
      break;
    }
    case SSL_FILETYPE_IS_ENGINE:
      Plix_failf(data, "file type ENG for certificate not implemented");
      return false;
    case SSL_FILETYPE_IS_PKCS12:
      if (!use_pkcs12(data, ctx, cert_file, pass)) return false;
      key_from_pkcs12 = true;
      break;
    default:
      Plix_failf(data, "not supported file type '%s' for certificate", cert_type);
      return false;
  }

  if (!load_private_key(data, ctx, cert_file, key_file, key_type, cert_kind,
                        key_from_pkcs12))
    return false;

  // A short-lived handle gives access to what the context has loaded. A public key can lack
  // parameters that the private key has; copying them over completes it before the final
  // comparison. SSL_get_certificate and SSL_get_privatekey lend their pointers, while
  // X509_get_pubkey adds a reference, which is why pub alone is freed.
  SSL* probe = SSL_new(ctx);
  if (!probe) {
    Plix_failf(data, "unable to create an SSL structure");
    return false;
  }
  if (X509* cert = SSL_get_certificate(probe)) {
    EVP_PKEY* pub = X509_get_pubkey(cert);
    EVP_PKEY_copy_parameters(pub, SSL_get_privatekey(probe));
    EVP_PKEY_free(pub);
  }
  SSL_free(probe);
  if (!SSL_CTX_check_private_key(ctx)) {
    Plix_failf(data, "Private key does not match the certificate public key");
    return false;
  }
  return true;
}

// ---- protocol trace -------------------------------------------------------

const char* ssl_msg_name(int version, int msg) {
  // SSL 2 numbers its messages 0 to 8 without gaps, so a table with a range test serves. Later
  // versions leave gaps and need the switch; a number without an entry, such as 4 for a new
  // session ticket, is shown as Unknown.
  if (version == SSL2_VERSION) {
    static const char* const kSsl2[] = {
        "Error",         "Client hello",   "Client key",
        "Client finished", "Server hello", "Server verify",
        "Server finished", "Request CERT", "Client CERT"};
    if (msg >= 0 && msg < 9) return kSsl2[msg];
    return "Unknown";
  }
  switch (msg) {
    case 0: return "Hello request";
    case 1: return "Client hello";
    case 2: return "Server hello";
    case 11: return "CERT";
    case 12: return "Server key exchange";
    case 13: return "Request CERT";
    case 14: return "Server finished";
    case 15: return "CERT verify";
    case 16: return "Client key exchange";
    case 20: return "Finished";
    default: return "Unknown";
  }
}

const char* tls_record_type(int content_type) {
  switch (content_type) {
    case 20: return "TLS change cipher, ";
    case 21: return "TLS alert, ";
    case 22: return "TLS handshake, ";
    case 23: return "TLS app data, ";
    default: return "TLS Unknown, ";
  }
}

void trace_callback(int direction, int version, int content_type,
                    const void* buf, std::size_t len, SSL*, void* userp) {
  auto* conn = static_cast<Connection*>(userp);
  EasyHandle* data = conn ? conn->owner : nullptr;
  // The length test protects the read of the first byte below, which supplies the message number.
  if (!data || !data->set.fdebug || !len) return;
  // OpenSSL also reports record headers and inner content types as
  // pseudo records; they carry no message of their own.
  if (content_type == SSL3_RT_HEADER || content_type == SSL3_RT_INNER_CONTENT_TYPE)
    return;
  // The high byte of the version is 3 for SSL 3.0 and for TLS: TLS 1.2 is 0x0303, and 0x0303 >> 8
  // gives 3. Such a record is therefore traced with the digit 3 and, when the content type is not
  // 0, with its record type.
  const bool v3 = version == SSL3_VERSION || (version >> 8) == 3;
  const char ver = version == SSL2_VERSION ? '2' : v3 ? '3' : '?';
  const char* record = (v3 && content_type) ? tls_record_type(content_type) : "";
  const int msg = static_cast<const unsigned char*>(buf)[0];
  char text[128];
  int n = plix_msnprintf(text, sizeof text, "SSLv%c, %s%s (%d):\n", ver, record,
                         ssl_msg_name(version, msg), msg);
  // The application gets two reports: the readable line first, then the raw bytes, marked as sent
  // when direction is nonzero and as received otherwise.
  Plix_debug(data, DEBUG_TEXT, text, static_cast<std::size_t>(n), conn);
  Plix_debug(data, direction ? DEBUG_SSL_DATA_OUT : DEBUG_SSL_DATA_IN,
             static_cast<const char*>(buf), len, conn);
}

// The verdict of OpenSSL stands; the subject is rendered for nothing but
// the record of what was seen.
int verify_callback(int ok, X509_STORE_CTX* store) {
  char buf[256];
  X509* cert = X509_STORE_CTX_get_current_cert(store);
  if (cert) X509_NAME_oneline(X509_get_subject_name(cert), buf, sizeof buf);
  // Passing ok through unchanged is essential: returning 1 for a failed check would make OpenSSL
  // accept the chain.
  return ok;
}

// ---- context, handle and handshake -------------------------------------

// OpenSSL hands over every session the server makes resumable: with TLS
// 1.3 that happens after the handshake, when the server's ticket arrives.
// The newest one replaces what the cache held for this connection. Returns
// 1 when the cache took the reference.
int new_session_callback(SSL* ssl, SSL_SESSION* session) {
  // Runs inside SSL_connect or a later SSL_read. The application data is set by connect_step1 and
  // cleared by Plix_ossl_close. Without a connection or a cache the answer is 0, and OpenSSL then
  // drops the reference it had taken for this call.
  auto* conn = static_cast<Connection*>(SSL_get_app_data(ssl));
  if (!conn || !conn->owner || !conn->ssl_config.sessionid ||
      !conn->owner->ssl_sessions)
    return 0;
  ssl_session_st* cached = nullptr;
  // False means that a session was found. If it is this very one, the slot already has its
  // reference and must not take another. A different one is removed first, so that the old and the
  // new session do not occupy two slots for the same target; handles still using the old one keep
  // their own references.
  if (!Plix_ssl_getsessionid(conn, &cached, nullptr)) {
    if (cached == session) return 0;
    Plix_ssl_delsessionid(conn, cached);
  }
  // On a failed clone the slot keeps the session: taken either way, unless
  // not even the name could be kept.
  char* probe = plix::dup_text(conn->target.name);
  if (!probe) return 0;
  Plix_cfree(probe);
  Plix_ssl_addsessionid(conn, session, 0);
  return 1;
}

PLIXcode fail_timeout(EasyHandle* data) {
  Plix_failf(data, "SSL connection timeout");
  return PLIXE_TIMED_OUT;
}

// Offers h2 and http/1.1 through ALPN when the transfer asks for HTTP/2.
PLIXcode offer_alpn(Connection* conn, SSL* ssl) {
  // ALPN's wire format puts a length byte before each name: 2 before h2 and 8 before http/1.1, 12
  // bytes in all. The literal's terminator is not part of the list, hence sizeof minus 1 below.
  static const unsigned char kProtocols[] = "\x02h2\x08http/1.1";
  conn->alpn_offered = false;
  conn->alpn = ALPN_NONE;
  if (!Plix_h2_wanted(conn)) return PLIXE_OK;
  // SSL_set_alpn_protos returns 0 on success, the reverse of the usual OpenSSL convention.
  if (SSL_set_alpn_protos(ssl, kProtocols, sizeof kProtocols - 1) != 0)
    return PLIXE_NO_MEMORY;
  conn->alpn_offered = true;
  Plix_infof(conn->owner, "ALPN: offering h2, http/1.1\n");
  return PLIXE_OK;
}

// Records the protocol the server chose through ALPN.
void note_alpn(Connection* conn, SSL* ssl) {
  if (!conn->alpn_offered) return;
  const unsigned char* chosen = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(ssl, &chosen, &length);
  // The name comes without a terminator, so its length is compared before its bytes. If the server
  // chose nothing, length stays 0 and chosen is not read. The bytes belong to the TLS handle and
  // are not freed.
  if (length == 2 && std::memcmp(chosen, "h2", 2) == 0) {
    conn->alpn = ALPN_H2;
    Plix_infof(conn->owner, "ALPN: the server chose h2\n");
  } else if (length == 8 && std::memcmp(chosen, "http/1.1", 8) == 0) {
    conn->alpn = ALPN_HTTP11;
    Plix_infof(conn->owner, "ALPN: the server chose http/1.1\n");
  } else {
    conn->alpn = ALPN_NONE;
    Plix_infof(conn->owner, "ALPN: the server chose no protocol, using HTTP/1.1\n");
  }
}

// Prepares the context completely before the handle is made, because SSL_new takes over its
// options, verify mode and callbacks, and later changes to the context's settings would miss this
// handle. On failure the objects built so far stay in connssl, where Plix_ossl_close or the next
// attempt releases them. connecting_state moves on at the very end, so a failed attempt begins
// here again.
PLIXcode connect_step1(Connection* conn, int index) {
  EasyHandle* data = conn->owner;
  SslConnectData* connssl = &conn->ssl[index];
  const SslConfig& config = conn->ssl_config;

  Plix_ossl_seed(data);

  switch (config.version) {
    case PLIX_SSLVERSION_SSLv2:
      Plix_failf(data, "SSLv2 is not supported by this build's TLS library");
      return PLIXE_TLS_CONNECT_FAILED;
    case PLIX_SSLVERSION_SSLv3:
      Plix_failf(data, "SSLv3 is not supported by this build's TLS library");
      return PLIXE_TLS_CONNECT_FAILED;
    default:
      break;
  }

  // Releases what an earlier attempt left behind. A handle made from the old context has its own
  // reference to it, so the context may go before the old handle, which is freed further down.
  if (connssl->ctx) SSL_CTX_free(connssl->ctx);
  connssl->ctx = SSL_CTX_new(TLS_client_method());
  if (!connssl->ctx) {
    Plix_failf(data, "SSL: couldn't create a context!");
    return PLIXE_NO_MEMORY;
  }
  SSL_CTX* ctx = connssl->ctx;
  // TLSv1 asks for TLS: 1.0 or any later version.
  if (config.version == PLIX_SSLVERSION_TLSv1)
    SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);

  if (data->set.fdebug && data->set.verbose) {
    // Both setters are infallible in OpenSSL 3.
    SSL_CTX_set_msg_callback(ctx, trace_callback);
    SSL_CTX_set_msg_callback_arg(ctx, conn);
  }

  SSL_CTX_set_options(ctx, SSL_OP_ALL);
  // Sessions go to new_session_callback and are not stored inside the context. The context is
  // replaced with each new handshake, so a session stored there could not serve a later
  // connection, while the handle's cache can.
  SSL_CTX_set_session_cache_mode(
      ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx, new_session_callback);

  if (data->set.str[STRING_CERT] && !use_client_cert(data, ctx))
    return PLIXE_TLS_LOCAL_CERT;

  if (config.cipher_list && !SSL_CTX_set_cipher_list(ctx, config.cipher_list)) {
    Plix_failf(data, "failed setting cipher list");
    return PLIXE_TLS_CIPHER_REFUSED;
  }

  if (config.CAfile || config.CApath) {
    // Either location may be null, but OpenSSL rejects the call if both are, hence the outer test.
    // A failed load ends the connect when the peer must be verified; otherwise it is reported and
    // the handshake goes on without these locations.
    if (!SSL_CTX_load_verify_locations(ctx, config.CAfile, config.CApath)) {
      if (config.verifypeer) {
        Plix_failf(data,
                   "error setting certificate verify locations:\n"
                   "  CAfile: %s\n  CApath: %s\n",
                   config.CAfile ? config.CAfile : "none",
                   config.CApath ? config.CApath : "none");
        return PLIXE_TLS_CA_FILE;
      }
      Plix_infof(data, "error setting certificate verify locations, continuing anyway:\n");
    } else {
      Plix_infof(data, "successfully set certificate verify locations:\n");
    }
    Plix_infof(data, "  CAfile: %s\n  CApath: %s\n",
               config.CAfile ? config.CAfile : "none",
               config.CApath ? config.CApath : "none");
  } else if (config.verifypeer) {
    // Without locations of its own the handle trusts the system's CAs.
    SSL_CTX_set_default_verify_paths(ctx);
  }

  if (const char* crl = data->ssl_config.CRLfile) {
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    X509_LOOKUP* lookup = X509_STORE_add_lookup(store, X509_LOOKUP_file());
    // X509_load_crl_file returns the number of lists it loaded, so a file without a revocation
    // list fails like an unreadable one. This holds with verifypeer off as well.
    if (!lookup || !X509_load_crl_file(lookup, crl, X509_FILETYPE_PEM)) {
      Plix_failf(data, "error loading CRL file :\n  CRLfile: %s\n", crl);
      return PLIXE_TLS_CRL_FILE;
    }
    Plix_infof(data, "successfully load CRL file:\n");
    // The first flag alone would check the server's certificate; the second extends the check to
    // the rest of the chain. The file must then cover the issuers of the chain too, since a
    // missing list makes verification fail.
    X509_STORE_set_flags(store, X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
    Plix_infof(data, "  CRLfile: %s\n", crl);
  }

  // With SSL_VERIFY_PEER a bad chain ends SSL_connect, and connect_step2 reports
  // PLIXE_TLS_PEER_UNTRUSTED. With SSL_VERIFY_NONE the client's handshake goes on whatever the
  // chain check found, and connect_step3 deals with the result.
  SSL_CTX_set_verify(ctx, config.verifypeer ? SSL_VERIFY_PEER : SSL_VERIFY_NONE,
                     verify_callback);

  // The application's turn comes after the settings above, so that it can override them, and
  // before SSL_new, so that its changes reach the handle. Its error code becomes the result of the
  // connect.
  if (data->ssl_config.fsslctx) {
    PLIXcode result = data->ssl_config.fsslctx(easy_public(data), ctx,
                                               data->ssl_config.fsslctxp);
    if (result != PLIXE_OK) {
      Plix_failf(data, "error signaled by ssl ctx callback");
      return result;
    }
  }

  if (connssl->handle) SSL_free(connssl->handle);
  connssl->handle = SSL_new(ctx);
  if (!connssl->handle) {
    Plix_failf(data, "SSL: couldn't create a context (handle)!");
    return PLIXE_NO_MEMORY;
  }
  SSL_set_connect_state(connssl->handle);
  // new_session_callback finds the connection through this pointer, so it must be in place before
  // the handshake starts; without it sessions would be declined.
  SSL_set_app_data(connssl->handle, conn);
  // Partial writes let SSL_write return once some records are out instead of holding on for the
  // whole buffer. The other mode lets a write that would have blocked be repeated from a different
  // address, as long as the contents are the same.
  SSL_set_mode(connssl->handle,
               SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_ENABLE_PARTIAL_WRITE);
  connssl->server_cert = nullptr;

  // Server Name Indication for names (never for address literals).
  if (!is_address(conn->target.name))
    SSL_set_tlsext_host_name(connssl->handle, conn->target.name);

  // A session can be offered only before the handshake starts. SSL_set_session takes its own
  // reference, so the cache may drop the slot while this connection goes on. The server is free to
  // refuse the offer and to negotiate a new session, which connect_step3 then handles.
  ssl_session_st* session = nullptr;
  if (!Plix_ssl_getsessionid(conn, &session, nullptr)) {
    if (!SSL_set_session(connssl->handle, session)) {
      Plix_failf(data, "SSL: SSL_set_session failed: %s",
                 error_text(ERR_get_error()));
      return PLIXE_TLS_CONNECT_FAILED;
    }
    Plix_infof(data, "SSL re-using session ID\n");
  }

  // The secondary socket makes no ALPN offer; connect_step3 has the same test, so it does not
  // overwrite the main socket's result with an answer that was not asked for.
  if (index == FIRSTSOCKET) {
    PLIXcode result = offer_alpn(conn, connssl->handle);
    if (result != PLIXE_OK) return result;
  }

  if (!attach_socket(connssl->handle, conn->sockets[index])) {
    Plix_failf(data, "SSL: SSL_set_fd failed: %s",
               error_text(ERR_get_error()));
    return PLIXE_TLS_CONNECT_FAILED;
  }
  connssl->connecting_state = ssl_connect_2;
  return PLIXE_OK;
}

PLIXcode connect_step2(Connection* conn, int index) {
  EasyHandle* data = conn->owner;
  SslConnectData* connssl = &conn->ssl[index];
  // SSL_get_error also consults the thread's error queue. An entry left by an earlier call would
  // turn a plain wait for the socket into a failure.
  ERR_clear_error();
  int err = SSL_connect(connssl->handle);
  if (err == 1) {
    connssl->connecting_state = ssl_connect_3;
    Plix_infof(data, "SSL connection using %s\n",
               SSL_CIPHER_get_name(SSL_get_current_cipher(connssl->handle)));
    return PLIXE_OK;
  }
  int detail = SSL_get_error(connssl->handle, err);
  // The direction is what OpenSSL lacks at this moment. connect_common waits for exactly that and
  // then calls this step again, and SSL_connect resumes where it stopped. PLIXE_OK here thus means
  // progress, not completion.
  if (detail == SSL_ERROR_WANT_READ) {
    connssl->connecting_state = ssl_connect_2_reading;
    return PLIXE_OK;
  }
  if (detail == SSL_ERROR_WANT_WRITE) {
    connssl->connecting_state = ssl_connect_2_writing;
    return PLIXE_OK;
  }
  connssl->connecting_state = ssl_connect_2;
  unsigned long code = ERR_get_error();
  // An empty queue points to a failure below TLS, such as a socket error. There is no OpenSSL text
  // for it, so the message names the host and port instead.
  if (!code) {
    Plix_failf(data, "Unknown SSL protocol error in connection to %s:%ld ",
               conn->target.name, static_cast<long>(conn->remote_port));
    return PLIXE_TLS_CONNECT_FAILED;
  }
  PLIXcode result = PLIXE_TLS_CONNECT_FAILED;
  const char* prefix = "";
  // Reason codes are numbered per library, so the library has to match as well before the reason
  // is compared.
  if (ERR_GET_LIB(code) == ERR_LIB_SSL &&
      ERR_GET_REASON(code) == SSL_R_CERTIFICATE_VERIFY_FAILED) {
    result = PLIXE_TLS_PEER_UNTRUSTED;
    prefix = "SSL certificate problem, verify that the CA cert is OK. Details:\n";
  }
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  Plix_failf(data, "%s%s", prefix, text);
  return result;
}

// Keeps the handshake's session for later connections, then examines the
// server certificate.
PLIXcode connect_step3(Connection* conn, int index) {
  EasyHandle* data = conn->owner;
  SslConnectData* connssl = &conn->ssl[index];
  if (index == FIRSTSOCKET) note_alpn(conn, connssl->handle);
  // This call adds a reference, which must be either handed to the cache or freed on the ways out
  // below.
  SSL_SESSION* ours = SSL_get1_session(connssl->handle);
  // A TLS 1.3 session becomes resumable only with the server's ticket,
  // which the new-session callback stores when it arrives.
  if (ours && !SSL_SESSION_is_resumable(ours)) {
    SSL_SESSION_free(ours);
    ours = nullptr;
  }
  // new_session_callback may have stored this very session during SSL_connect. Then cached equals
  // ours and the extra reference is freed. A different cached session gives way to the new one.
  // With the cache switched off the lookup reports a miss, the test of sessionid keeps the session
  // out, and its reference is freed too.
  if (ours) {
    ssl_session_st* cached = nullptr;
    bool absent = Plix_ssl_getsessionid(conn, &cached, nullptr);
    if (!absent && cached != ours) {
      Plix_infof(data, "old SSL session ID is stale, removing\n");
      Plix_ssl_delsessionid(conn, cached);
      absent = true;
    }
    if (absent && conn->ssl_config.sessionid) {
      PLIXcode result = Plix_ssl_addsessionid(conn, ours, 0);
      if (result != PLIXE_OK) {
        Plix_failf(data, "failed to store ssl session");
        return result;
      }
    } else {
      SSL_SESSION_free(ours);
    }
  }
  const bool strict = conn->ssl_config.verifypeer != 0;
  PLIXcode result = Plix_ossl_servercert(conn, index, strict);
  // Without verification the checks only inform; running out of memory
  // while gathering them still fails the connect.
  if (!strict && result != PLIXE_NO_MEMORY) {
    result = PLIXE_OK;
    connssl->connecting_state = ssl_connect_done;
  }
  return result;
}

PLIXcode connect_common(Connection* conn, int index, bool nonblocking,
                        bool* done) {
  EasyHandle* data = conn->owner;
  SslConnectData* connssl = &conn->ssl[index];
  *done = false;

  // The position is kept in the connection and not in this function, so a non-blocking caller can
  // leave and come back. A call that finds one of the waiting states skips the set-up and resumes
  // the handshake.
  if (connssl->connecting_state == ssl_connect_1) {
    if (Plix_timeleft(conn, nullptr, true) < 0) return fail_timeout(data);
    PLIXcode result = connect_step1(conn, index);
    if (result != PLIXE_OK) return result;
  }

  while (connssl->connecting_state == ssl_connect_2 ||
         connssl->connecting_state == ssl_connect_2_reading ||
         connssl->connecting_state == ssl_connect_2_writing) {
    // The remaining time is computed afresh in each round, so that several waits together stay
    // within the connect's limit.
    long left = Plix_timeleft(conn, nullptr, true);
    if (left < 0) return fail_timeout(data);
    // In ssl_connect_2 there is nothing to wait for yet: SSL_connect is called at once, sends the
    // first message and then tells which direction it needs.
    if (connssl->connecting_state != ssl_connect_2) {
      const plix_socket_t sock = conn->sockets[index];
      const bool reading = connssl->connecting_state == ssl_connect_2_reading;
      // A wait of 0 just asks for the socket's state. For a blocking connect the remaining time is
      // capped, because it is a long and the wait is an int.
      const int wait = nonblocking ? 0 : static_cast<int>(left > INT_MAX ? INT_MAX : left);
      int ready = Plix_socket_ready(reading ? sock : PLIX_SOCKET_BAD,
                                    reading ? PLIX_SOCKET_BAD : sock, wait);
      if (ready == -1) {
        Plix_failf(data, "select/poll on SSL socket, errno: %d", errno);
        return PLIXE_TLS_CONNECT_FAILED;
      }
      if (ready == 0) {
        if (nonblocking) return PLIXE_OK;
        return fail_timeout(data);
      }
    }
    PLIXcode result = connect_step2(conn, index);
    if (result != PLIXE_OK) return result;
    // A non-blocking call makes at most one handshake step and leaves the waiting state in place
    // for the next call. After the step that completes the handshake it goes on, so the
    // certificate checks run in the same call.
    if (nonblocking && connssl->connecting_state != ssl_connect_3) return PLIXE_OK;
  }

  if (connssl->connecting_state == ssl_connect_3) {
    PLIXcode result = connect_step3(conn, index);
    if (result != PLIXE_OK) return result;
  }

  if (connssl->connecting_state == ssl_connect_done) {
    connssl->state = ssl_connection_complete;
    *done = true;
  }
  // Makes the record ready for another handshake. The waiting cases returned earlier and kept
  // their state, so an unfinished handshake is not reset here.
  connssl->connecting_state = ssl_connect_1;
  return PLIXE_OK;
}

}  // namespace

SslFileType Plix_ossl_filetype(const char* type) {
  // An absent or empty type selects PEM, for certificates and keys alike. Unknown names yield a
  // value of their own, which lets each caller report them in its own words.
  if (!type || !type[0] || Plix_raw_equal(type, "PEM")) return SSL_FILETYPE_IS_PEM;
  if (Plix_raw_equal(type, "DER")) return SSL_FILETYPE_IS_DER;
  if (Plix_raw_equal(type, "ENG")) return SSL_FILETYPE_IS_ENGINE;
  if (Plix_raw_equal(type, "P12")) return SSL_FILETYPE_IS_PKCS12;
  return SSL_FILETYPE_UNSUPPORTED;
}

bool Plix_ossl_init() {
  // The built-in engines are loaded when an engine is first asked for:
  // most processes never use one and need not carry them.
  return OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS |
                              OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                          nullptr) == 1;
}

void Plix_ossl_cleanup() {
  // OpenSSL 3 releases its global state at process exit by itself; its
  // clean-up calls are no-ops now.
}

void Plix_ossl_seed(EasyHandle* data) {
  if (data->set.str[STRING_SSL_RANDOM_FILE] || data->set.str[STRING_SSL_EGDSOCKET]) {
    // Asked for: seeds every time (OpenSSL's generator takes its own lock).
    random_seed(data);
    g_seeded.store(true, std::memory_order_release);
    return;
  }
  if (g_seeded.load(std::memory_order_acquire)) return;
  std::call_once(g_first_seeding, [data] {
    // A thread with seeding options may have set the flag since the test above, and the work is
    // then spared. Threads that arrive during the first seeding wait in call_once, so they do not
    // go on to a handshake before it has finished.
    if (!g_seeded.load(std::memory_order_acquire)) random_seed(data);
    g_seeded.store(true, std::memory_order_release);
  });
}

PLIXcode Plix_ossl_connect(Connection* conn, int index) {
  bool done = false;
  PLIXcode result = connect_common(conn, index, false, &done);
  if (result != PLIXE_OK) return result;
  // A blocking connect that returns without completion has not passed the certificate step, so it
  // counts as a failure and not as a usable connection.
  return done ? PLIXE_OK : PLIXE_TLS_CONNECT_FAILED;
}

PLIXcode Plix_ossl_connect_nonblocking(Connection* conn, int index, bool* done) {
  return connect_common(conn, index, true, done);
}

ssize_t Plix_ossl_send(Connection* conn, int index, const void* data,
                       std::size_t length) {
  SSL* ssl = conn->ssl[index].handle;
  // SSL_write takes an int. A request for 3000000000 bytes becomes one for 2147483647, and the
  // caller continues from the returned count. The handle must exist, as it is used without a test.
  const int len = length > INT_MAX ? INT_MAX : static_cast<int>(length);
  ERR_clear_error();
  int rc = SSL_write(ssl, data, len);
  if (rc >= 0) return rc;
  switch (SSL_get_error(ssl, rc)) {
    // A write can need a read first when TLS has to take in a protocol message. In both cases the
    // caller gets 0 and has to repeat the call with the same data; the mode set in connect_step1
    // allows that data to have moved.
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      return 0;
    case SSL_ERROR_SYSCALL:
      Plix_failf(conn->owner, "SSL_write() returned SYSCALL, errno = %d", errno);
      return -1;
    case SSL_ERROR_SSL:
      Plix_failf(conn->owner, "SSL_write() error: %s",
                 error_text(ERR_get_error()));
      return -1;
    default:
      Plix_failf(conn->owner, "SSL_write() return error %d",
                 SSL_get_error(ssl, rc));
      return -1;
  }
}

ssize_t Plix_ossl_recv(Connection* conn, int index, char* buffer,
                       std::size_t size, bool* wouldblock) {
  SSL* ssl = conn->ssl[index].handle;
  const int len = size > INT_MAX ? INT_MAX : static_cast<int>(size);
  *wouldblock = false;
  ERR_clear_error();
  int rc = SSL_read(ssl, buffer, len);
  if (rc > 0) return rc;
  // A result of 0 is not always the end: OpenSSL also reports a fatal
  // alert from the peer that way. The error kind tells them apart.
  int detail = SSL_get_error(ssl, rc);
  switch (detail) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      *wouldblock = true;
      return -1;
    case SSL_ERROR_NONE:
    case SSL_ERROR_ZERO_RETURN:
      return 0;
    default: {
      // errno is saved before further library calls can change it. The error is first looked at
      // without being removed, so that ERR_get_error below still finds it for the message; the
      // end-of-stream case clears the queue instead.
      int err = errno;
      unsigned long code = ERR_peek_error();
      // A peer that closes TCP without a close notification ends the
      // stream as a plain connection would; sizes announced by the
      // protocol still catch a cut body.
      if (ERR_GET_LIB(code) == ERR_LIB_SSL &&
          ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        ERR_clear_error();
        return 0;
      }
      code = ERR_get_error();
      Plix_failf(conn->owner, "SSL read: %s, errno %d",
                 code ? error_text(code) : "I/O error", err);
      return -1;
    }
  }
}

bool Plix_ossl_data_pending(const Connection* conn, int index) {
  const SSL* ssl = conn->ssl[index].handle;
  // These bytes have already left the socket, so polling it does not show them. A caller that
  // waits for the socket without asking here could stall with data at hand.
  return ssl && SSL_pending(ssl) != 0;
}

int Plix_ossl_check_cxn(Connection* conn) {
  SSL* ssl = conn->ssl[FIRSTSOCKET].handle;
  if (!ssl) return -1;
  // A peek on a blocking socket would wait: look without waiting first.
  if (Plix_socket_ready(conn->sockets[FIRSTSOCKET], PLIX_SOCKET_BAD, 0) == 0)
    return 1;
  // Peeking leaves an application byte in place for the next Plix_ossl_recv. A readable socket may
  // also carry a mere protocol message, such as a session ticket; SSL_peek then asks for more
  // input, and the connection counts as alive.
  char buf;
  ERR_clear_error();
  int rc = SSL_peek(ssl, &buf, 1);
  if (rc > 0) return 1;
  if (rc == 0) return 0;
  int detail = SSL_get_error(ssl, rc);
  if (detail == SSL_ERROR_WANT_READ || detail == SSL_ERROR_WANT_WRITE) return 1;
  if (detail == SSL_ERROR_ZERO_RETURN) return 0;
  return -1;
}

void Plix_ossl_close(SslConnectData* connssl) {
  if (connssl->handle) {
    // A close notification, never waited for. The connection may outlive
    // the handle it served: no callback may reach for it now.
    SSL_set_msg_callback(connssl->handle, nullptr);
    SSL_set_app_data(connssl->handle, nullptr);
    SSL_shutdown(connssl->handle);
    SSL_set_connect_state(connssl->handle);
    SSL_free(connssl->handle);
    connssl->handle = nullptr;
  }
  if (connssl->ctx) {
    SSL_CTX_free(connssl->ctx);
    connssl->ctx = nullptr;
  }
  // The record returns to its initial state and can serve a new connect. With use cleared,
  // Plix_ssl_data_pending answers false without looking for a handle.
  connssl->use = false;
  connssl->state = ssl_connection_none;
  connssl->connecting_state = ssl_connect_1;
}

void Plix_ossl_close_all(EasyHandle* data) {
#ifndef OPENSSL_NO_ENGINE
  if (data->ssl_engine) {
    // The handle holds two references from Plix_ossl_set_engine: ENGINE_finish gives back the one
    // from ENGINE_init, and ENGINE_free the one from ENGINE_by_id.
    ENGINE_finish(data->ssl_engine);
    ENGINE_free(data->ssl_engine);
    data->ssl_engine = nullptr;
  }
#else
  (void)data;
#endif
}

int Plix_ossl_shutdown(Connection* conn, int index) {
  EasyHandle* data = conn->owner;
  SslConnectData* connssl = &conn->ssl[index];
  int result = 0;
  // In active mode this side sends its close notification first; in the other modes the loop below
  // just waits for the peer's.
  if (data->set.ftp_ccc == PLIXFTPSSL_CCC_ACTIVE && connssl->handle)
    SSL_shutdown(connssl->handle);
  if (!connssl->handle) return 0;

  // A single successful read ends the wait, and its bytes, up to 120, are dropped.
  // SSL_ERROR_WANT_READ means that no full record has arrived, so the loop polls again with a
  // fresh limit of 10 seconds. A timeout or read error is reported but leaves the result at 0; a
  // failed poll gives -1, which Plix_ssl_shutdown turns into PLIXE_TLS_SHUTDOWN_FAILED.
  for (bool waiting = true; waiting;) {
    int ready = Plix_socket_ready(conn->sockets[index], PLIX_SOCKET_BAD, 10000);
    if (ready > 0) {
      char buf[120];
      ERR_clear_error();
      int nread = SSL_read(connssl->handle, buf, sizeof buf);
      switch (SSL_get_error(connssl->handle, nread)) {
        case SSL_ERROR_NONE:
        case SSL_ERROR_ZERO_RETURN:
          waiting = false;
          break;
        case SSL_ERROR_WANT_READ:
          Plix_infof(data, "SSL_ERROR_WANT_READ\n");
          break;
        case SSL_ERROR_WANT_WRITE:
          Plix_infof(data, "SSL_ERROR_WANT_WRITE\n");
          waiting = false;
          break;
        default: {
          int err = errno;
          unsigned long code = ERR_get_error();
          Plix_failf(data, "SSL read: %s, errno %d",
                     code ? error_text(code) : "I/O error", err);
          waiting = false;
          break;
        }
      }
    } else if (ready == 0) {
      Plix_failf(data, "SSL shutdown timeout");
      waiting = false;
    } else {
      Plix_failf(data, "select/poll on SSL socket, errno: %d", errno);
      result = -1;
      waiting = false;
    }
  }

  if (data->set.verbose) {
    switch (SSL_get_shutdown(connssl->handle)) {
      case SSL_SENT_SHUTDOWN:
        Plix_infof(data, "SSL_get_shutdown() returned SSL_SENT_SHUTDOWN\n");
        break;
      case SSL_RECEIVED_SHUTDOWN:
        Plix_infof(data, "SSL_get_shutdown() returned SSL_RECEIVED_SHUTDOWN\n");
        break;
      case SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN:
        Plix_infof(data, "SSL_get_shutdown() returned SSL_SENT_SHUTDOWN|SSL_RECEIVED__SHUTDOWN\n");
        break;
      default:
        break;
    }
  }
  // The handle goes even after a failed wait, and the null pointer keeps Plix_ossl_close from
  // freeing it again. The context stays for that function to release.
  SSL_free(connssl->handle);
  connssl->handle = nullptr;
  return result;
}

void Plix_ossl_session_free(ssl_session_st* session) { SSL_SESSION_free(session); }

PLIXcode Plix_ossl_set_engine(EasyHandle* data, const char* name) {
#ifndef OPENSSL_NO_ENGINE
  load_engines();
  // The new engine is looked up before the old one is given up, so an unknown name leaves the
  // current engine in use. Once the name is found the old engine is released, and if ENGINE_init
  // then fails the handle has no engine at all.
  ENGINE* engine = ENGINE_by_id(name);
  if (!engine) {
    Plix_failf(data, "SSL Engine '%s' not found", name);
    return PLIXE_TLS_ENGINE_MISSING;
  }
  if (data->ssl_engine) {
    ENGINE_finish(data->ssl_engine);
    ENGINE_free(data->ssl_engine);
    data->ssl_engine = nullptr;
  }
  if (!ENGINE_init(engine)) {
    char text[256];
    ENGINE_free(engine);
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    Plix_failf(data, "Failed to initialise SSL Engine '%s':\n%s", name, text);
    return PLIXE_TLS_ENGINE_INIT_FAILED;
  }
  data->ssl_engine = engine;
  return PLIXE_OK;
#else
  Plix_failf(data, "SSL Engine '%s' not found", name);
  return PLIXE_TLS_ENGINE_MISSING;
#endif
}

PLIXcode Plix_ossl_set_engine_default(EasyHandle* data) {
#ifndef OPENSSL_NO_ENGINE
  // Without a chosen engine there is nothing to make the default, and that counts as success.
  // Otherwise the engine is registered for every kind of operation it offers, and this applies to
  // the whole process, not just to this handle.
  if (!data->ssl_engine) return PLIXE_OK;
  if (ENGINE_set_default(data->ssl_engine, ENGINE_METHOD_ALL) > 0) {
    Plix_infof(data, "set default crypto engine '%s'\n", ENGINE_get_id(data->ssl_engine));
    return PLIXE_OK;
  }
  Plix_failf(data, "set default crypto engine '%s' failed",
             ENGINE_get_id(data->ssl_engine));
  return PLIXE_TLS_ENGINE_DEFAULT_FAILED;
#else
  (void)data;
  return PLIXE_OK;
#endif
}

struct plix_slist* Plix_ossl_engines_list() {
  struct plix_slist* list = nullptr;
#ifndef OPENSSL_NO_ENGINE
  load_engines();
  // ENGINE_get_next releases the engine it is given and returns the next one with a reference. A
  // full walk therefore leaves nothing to free, but leaving the loop early must free e. Null is
  // returned both for an empty list and when memory runs out.
  for (ENGINE* e = ENGINE_get_first(); e; e = ENGINE_get_next(e)) {
    struct plix_slist* grown = plix_slist_append(list, ENGINE_get_id(e));
    if (!grown) {
      ENGINE_free(e);
      plix_slist_free_all(list);
      return nullptr;
    }
    list = grown;
  }
#endif
  return list;
}

std::size_t Plix_ossl_version(char* buffer, std::size_t size) {
  // OpenSSL reports "OpenSSL 3.0.19 27 Jan 2026": keep the name and the
  // version number, joined by a slash.
  const char* text = OpenSSL_version(OPENSSL_VERSION);
  // Each array holds 31 characters and the terminator, matching the widths in the format. The text
  // quoted above gives "OpenSSL" and "3.0.19", joined to "OpenSSL/3.0.19"; the date is not read. A
  // text with fewer than two words is passed on unchanged.
  char name[32] = "";
  char number[32] = "";
  if (std::sscanf(text, "%31s %31s", name, number) != 2)
    return static_cast<std::size_t>(plix_msnprintf(buffer, size, "%s", text));
  return static_cast<std::size_t>(
      plix_msnprintf(buffer, size, "%s/%s", name, number));
}
