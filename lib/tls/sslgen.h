#ifndef PLIX_LIB_TLS_SSLGEN_H
#define PLIX_LIB_TLS_SSLGEN_H
// The library's only door to TLS: the TLS configuration record with its
// compare, clone and free operations, the per-handle cache of TLS sessions
// that lets a later connection to the same host, port and configuration
// resume a session, and thin dispatchers to the OpenSSL binding (ssluse).

#include <sys/types.h>

#include <cstddef>

#include "plix/plix.h"

struct Connection;
struct EasyHandle;
// OpenSSL's object types, kept opaque here so that only the binding
// includes OpenSSL's headers.
struct ssl_ctx_st;
struct ssl_st;
struct ssl_session_st;
struct x509_st;
struct engine_st;

// The TLS settings of a handle (filled from its options before each
// connection) and of each connection (a private clone).
struct SslConfig {
  long version;               // PLIX_SSLVERSION_*
  long certverifyresult;      // last peer-certificate verification result
  long verifypeer;            // verify the peer's certificate chain
  long verifyhost;            // 0 no name check, 1 report, 2 fail on mismatch
  char* CApath;               // the handle's: borrowed; a clone's: owned
  char* CAfile;
  char* CRLfile;
  char* issuercert;
  char* random_file;
  char* egdsocket;
  char* cipher_list;
  long numsessions;           // slots of the session cache
  plix_tls_ctx_callback fsslctx;  // application's context callback
  void* fsslctxp;
  bool sessionid;             // use the session cache
  bool certinfo;              // gather the certificate-chain report
  // The client's identity: a connection or session made with one
  // certificate and key never serves a transfer that asks for another.
  char* clientcert;
  char* clientkey;
};

enum SslConnectionState {
  ssl_connection_none = 0,
  ssl_connection_negotiating = 1,
  ssl_connection_complete = 2,
};

// Handshake progress of one socket.
enum SslConnectState {
  ssl_connect_1 = 0,          // nothing done; next step builds context and handle
  ssl_connect_2 = 1,          // handshake in progress, no direction known
  ssl_connect_2_reading = 2,  // waits until the socket is readable
  ssl_connect_2_writing = 3,  // waits until the socket is writable
  ssl_connect_3 = 4,          // certificate checks and session storing follow
  ssl_connect_done = 5,
};

// The TLS state of one socket of a connection (index 0 main, 1 secondary).
struct SslConnectData {
  bool use;                   // TLS is active on this socket
  SslConnectionState state;
  ssl_ctx_st* ctx;
  ssl_st* handle;
  x509_st* server_cert;       // the peer certificate while it is examined
  SslConnectState connecting_state;
};

// One slot of the session cache.
struct SessionCacheEntry {
  char* name;                 // host name (owned)
  ssl_session_st* sessionid;  // one reference owned by the slot; null = free
  std::size_t idsize;         // always 0
  long age;                   // age counter when stored or last hit
  unsigned short remote_port;
  SslConfig ssl_config;       // owned clone
};

// True when the two configurations may share sessions and connections:
// the same protocol, verification, trust (CA, revocation list, issuer) and
// client identity.
bool Plix_ssl_config_matches(const SslConfig* a, const SslConfig* b);
// Copies source into dest, duplicating its texts; false when a duplicate
// cannot be allocated (what was duplicated so far stays in dest).
bool Plix_clone_ssl_config(const SslConfig* source, SslConfig* dest);
// Releases the texts a clone owns.
void Plix_free_ssl_config(SslConfig* config);

// Process-wide start-up and clean-up of the TLS library. The start-up runs
// at global initialisation when the application asks for TLS there, else
// at the first TLS connect; later calls return at once. Thread-safe.
bool Plix_ssl_init();
void Plix_ssl_cleanup();

// Blocking handshake on socket `index`.
PLIXcode Plix_ssl_connect(Connection* conn, int index);
// One non-blocking handshake step; *done is true once it is complete.
PLIXcode Plix_ssl_connect_nonblocking(Connection* conn, int index, bool* done);
// Frees the TLS objects of socket `index`.
void Plix_ssl_close(Connection* conn, int index);
// Empties the session cache and releases the crypto engine.
void Plix_ssl_close_all(EasyHandle* data);
// Orderly TLS shutdown (FTP's CCC); TLS is off on the socket afterwards.
PLIXcode Plix_ssl_shutdown(Connection* conn, int index);
// Count sent, 0 when it would block, -1 on an error already reported.
ssize_t Plix_ssl_send(Connection* conn, int index, const void* data,
                      std::size_t length);
// Count read (0 at the end of the stream), -1 when it would block, -2 on
// an error already reported: a broken TLS stream is never taken for its
// regular end.
ssize_t Plix_ssl_recv(Connection* conn, int index, char* buffer,
                      std::size_t size);
// Decrypted bytes are already buffered for socket `index`.
bool Plix_ssl_data_pending(const Connection* conn, int index);
// 1 alive, 0 closed by the peer, -1 cannot tell.
int Plix_ssl_check_cxn(Connection* conn);
// Writes the TLS library's version text; returns its length.
std::size_t Plix_ssl_version(char* buffer, std::size_t size);
// Crypto engines.
PLIXcode Plix_ssl_set_engine(EasyHandle* data, const char* name);
PLIXcode Plix_ssl_set_engine_default(EasyHandle* data);
struct plix_slist* Plix_ssl_engines_list();

// Creates the session cache with `amount` slots unless it exists.
PLIXcode Plix_ssl_initsessions(EasyHandle* data, long amount);
// Looks up a session for the connection: true means that none was found.
bool Plix_ssl_getsessionid(Connection* conn, ssl_session_st** session,
                           std::size_t* size);
// Stores a session (the slot takes over the caller's reference).
PLIXcode Plix_ssl_addsessionid(Connection* conn, ssl_session_st* session,
                               std::size_t size);
// Removes the slot that holds exactly this session.
void Plix_ssl_delsessionid(Connection* conn, ssl_session_st* session);
// Releases the handle's certificate-chain report.
void Plix_ssl_free_certinfo(EasyHandle* data);

#endif  // PLIX_LIB_TLS_SSLGEN_H
