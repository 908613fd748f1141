#ifndef PLIX_LIB_EASY_HANDLE_H
#define PLIX_LIB_EASY_HANDLE_H
// The session record behind a PLIX handle. It holds the option block, the
// per-request transfer state, the caches the handle uses (DNS, connections)
// and what one transfer leaves behind for the application (progress, error
// marks, held data). Created by Plix_open, destroyed by Plix_close; used by
// one thread at a time.

#include <csignal>

#include "core/progress.h"
#include "core/splay.h"
#include "core/transfer.h"
#include "http/content_encoding.h"
#include "http/digest.h"
#include "http/http_auth.h"
#include "options.h"
#include "plix/plix.h"
#include "tls/sslgen.h"

struct ConnectionCache;
struct HashTable;
struct MultiHandle;
struct ShareHandle;

// The validity mark of a live handle.
constexpr unsigned kEasyMagic = 0xc0dedbad;

// Interface modes: who drives the transfer.
enum InterfaceMode { MODE_NONE = 0, MODE_EASY = 1, MODE_MULTI = 2 };

// Kinds of DNS cache a handle can use.
enum DnsCacheKind {
  HCACHE_NONE = 0,
  HCACHE_PRIVATE = 1,
  HCACHE_GLOBAL = 2,
  HCACHE_MULTI = 3,
  HCACHE_SHARED = 4,
};

// Client-write types (bit set).
enum : int { WRITE_TO_BODY = 1, WRITE_TO_HEADER = 2 };

// The size of the message scratch buffer of failure texts.
constexpr std::size_t kMessageBufferSize = 16384;
// The size of the receive and upload buffers.
constexpr std::size_t kBufferSize = 16384;

// Per-transfer facts reported by plix_easy_getinfo.
struct TransferInfo {
  long httpcode;
  long httpversion;
  long httpproxycode;
  long filetime;              // -1 unknown
  char* contenttype;          // owned
  plix_off_t header_size;
  plix_off_t request_size;
  long proxyauthavail;
  long httpauthavail;
  long numconnects;
  char ip[46];
  bool timecond;              // the time condition was not met
  int last_os_errno;
};

struct EasyHandle {
  unsigned magic;             // kEasyMagic while the handle is valid

  // DNS cache link.
  HashTable* hostcache;
  int hostcache_kind;         // DnsCacheKind
  // The handle's own asynchronous resolver channel, for lookups outside a
  // multi handle (created on first lookup; a ResolverChannel of
  // hostip_ares.cc).
  void* resolver;

  // Multi and share links.
  MultiHandle* multi;
  int interface_mode;         // InterfaceMode
  ShareHandle* share;
  struct MultiEntry* multi_entry;   // this handle's entry in multi
  struct MultiEntry* spare_multi_entry;  // its entry kept after removal
  struct LinkedListElement* spare_pipe_node;  // its pipe record, kept likewise
  struct timeval expiretime;  // the handle's deadline, zero = none
  SplayTree timenode;         // its node in the multi handle's timer tree
  bool pipe_broke;            // its pipelined connection closed under it
  MultiHandle* multi_pos;     // multi handle still holding a connection of ours
  MultiHandle* socket_park;   // multi handle keeping sockets we left watched
  int parked_sockets;         // how many
  struct RequestBuffer* spare_request_buffer;  // kept from the last request
  std::size_t path_room;      // bytes allocated for path
  struct Connection* spare_conn;  // emptied record kept for the next connect
  // The last transfer's content-type text, kept for the next one's copy
  // when that fits (room: its length plus the NUL).
  char* spare_contenttype;
  std::size_t spare_contenttype_room;
  bool closed;                // closed by the application, freed later

  TransferState req;
  UserDefined set;

  // Connections.
  ConnectionCache* connc;     // private cache, or the multi handle's
  long lastconnect;           // slot of the last connection, -1 none
  struct Connection* current_conn;

  // Per-request URL state.
  char* path;                 // path of the current URL (owned)
  char* range;                // range to ask for (owned), when use_range
  bool use_range;
  plix_off_t resume_from;     // resume offset of the request

  // Per-request protocol record (FILE, FTP, ...) and the connection it
  // belongs to; released with its free function when another connection
  // takes over (Plix_reset_reqproto) and when the handle is closed.
  struct {
    void* data;
    struct Connection* conn;
    void (*release)(void* data);
  } proto;

  char buffer[kBufferSize + 1];       // receive buffer
  char uploadbuffer[kBufferSize];     // upload buffer
  char* scratch;              // upload line-end conversion, on first use
  plix_off_t ascii_removed;   // bytes dropped by ASCII line-end conversion
  bool prev_block_had_trailing_cr;  // the last ASCII block ended with CR

  // Session state.
  char* headerbuff;           // received-header buffer
  std::size_t headersize;
  char* header_end;           // end of the header line collected so far
  bool expect100;             // the request announced Expect: 100-continue
  bool http_sending_body;     // the HTTP request is in its body phase
  int lowest_http_version;    // lowest server HTTP version this transfer, 0 none
  bool authproblem;           // authentication cannot proceed
  int authrounds;             // authentication rounds in a row, bounded
  AuthState authhost;         // authentication towards the server
  AuthState authproxy;        // authentication towards the HTTP proxy
  DigestState digest;         // last Digest challenge of the server
  DigestState proxydigest;    // last Digest challenge of the proxy
  char* url;                  // current URL
  bool url_alloc;             // url was allocated by the library
  char* referer;
  bool referer_alloc;
  struct plix_slist* cookie_files;  // cookie files still to load
  struct CookieStore* cookies;      // own store, or the share's
  struct {
    char* data;               // owned
    std::size_t len;
    int type;                 // WRITE_TO_BODY / WRITE_TO_HEADER
  } paused;
  long followlocation;        // redirects followed in this transfer
  bool this_is_a_follow;
  bool errorbuf_written;      // the error buffer holds this transfer's text
  bool allow_port;            // the port option applies to the current URL
  char* redirect_record;      // target of a redirect that was not followed
  // The scheme, host and port of the transfer's first URL, which the
  // credentials (login options, Authorization and Cookie header lines)
  // were given for, and whether the current request goes there or may
  // carry them anyway (PLIXOPT_UNRESTRICTED_AUTH).
  char auth_scheme[16];
  char* auth_host;            // owned
  unsigned short auth_port;
  bool auth_scope_ok;

  ContentCodingState unencode;  // content decoding of the current response

  ProgressState progress;
  struct timeval keeps_speed; // low-speed mark, zero = none
  TransferInfo info;
  // TLS: the settings of the next connection (texts borrowed from the
  // options), the session cache with its age counter, the selected crypto
  // engine and the certificate-chain report of the last handshake.
  SslConfig ssl_config;
  SessionCacheEntry* ssl_sessions;
  long ssl_session_slots;     // fixed by the first transfer
  long ssl_session_age;
  engine_st* ssl_engine;
  struct plix_certinfo certs;
  char* ftp_entry_path;       // the most recent FTP entry path (owned)

  char message[kMessageBufferSize];  // scratch buffer of failure texts
};

// Conversions between the public handle type and the record.
inline EasyHandle* easy_from(PLIX* handle) {
  return reinterpret_cast<EasyHandle*>(handle);
}
inline PLIX* easy_public(EasyHandle* data) {
  return reinterpret_cast<PLIX*>(data);
}

// Allocates a handle with every option at its default.
PLIXcode Plix_open(EasyHandle** out);

// Closes a handle with everything it owns.
PLIXcode Plix_close(EasyHandle* data);

// Zeroes the per-request state; the expected size becomes -1.
void Plix_easy_initHandleData(EasyHandle* data);

// Links the handle to a multi handle, or unlinks it (nullptr).
void Plix_easy_addmulti(EasyHandle* data, MultiHandle* multi);

#endif  // PLIX_LIB_EASY_HANDLE_H
