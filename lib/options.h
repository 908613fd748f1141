#ifndef PLIX_LIB_OPTIONS_H
#define PLIX_LIB_OPTIONS_H
// The option block of an easy handle: every value set through
// plix_easy_setopt, with the defaults of a new handle. Plix_setopt stores
// values here; every other module only reads them. Text options are owned
// copies kept in the str[] slots; lists, streams and user pointers stay the
// application's.

#include <cstdio>

#include "plix/plix.h"


// The owned text slots, in their fixed index order.
enum StringSlot : int {
  STRING_CERT,
  STRING_CERT_TYPE,
  STRING_COOKIE,
  STRING_COOKIEJAR,
  STRING_CUSTOMREQUEST,
  STRING_DEVICE,  // local interface, address or host to bind
  STRING_ENCODING,
  STRING_FTP_ACCOUNT,
  STRING_FTP_ALTERNATIVE_TO_USER,
  STRING_FTPPORT,
  STRING_KEY,
  STRING_KEY_PASSWD,
  STRING_KEY_TYPE,
  STRING_KRB_LEVEL,
  STRING_NETRC_FILE,
  STRING_COPYPOSTFIELDS,
  STRING_PROXY,
  STRING_SET_RANGE,
  STRING_SET_REFERER,
  STRING_SET_URL,
  STRING_SSL_CAPATH,
  STRING_SSL_CAFILE,
  STRING_SSL_CIPHER_LIST,
  STRING_SSL_EGDSOCKET,
  STRING_SSL_RANDOM_FILE,
  STRING_USERAGENT,
  STRING_SSL_CRLFILE,
  STRING_SSL_ISSUERCERT,
  STRING_USERNAME,
  STRING_PASSWORD,
  STRING_PROXYUSERNAME,
  STRING_PROXYPASSWORD,
  STRING_NOPROXY,
  STRING_DNS_SERVERS,  // "host[:port],..." used instead of the system's
  STRING_LAST
};

// Request kinds (stored by several options, read by the HTTP code).
enum RequestKind : int {
  REQUEST_NONE = 0,
  REQUEST_GET = 1,
  REQUEST_POST = 2,
  REQUEST_POST_FORM = 3,
  REQUEST_PUT = 4,
  REQUEST_HEAD = 5,
};

// Authentication method bits.
enum : long {
  AUTH_BASIC = 1,
  AUTH_DIGEST = 2,
  AUTH_GSSNEGOTIATE = 4,
  AUTH_NTLM = 8,
  AUTH_DIGEST_IE = 0x10,
};

struct UserDefined {
  // Streams, callbacks and their arguments.
  FILE* err;                  // error and verbose stream
  void* out;                  // PLIXOPT_WRITEDATA
  void* in;                   // PLIXOPT_READDATA
  void* writeheader;          // PLIXOPT_WRITEHEADER
  char* errorbuffer;          // PLIXOPT_ERRORBUFFER, at least 256 bytes
  plix_write_callback fwrite_func;
  plix_write_callback fwrite_header;
  plix_read_callback fread_func;
  plix_seek_callback seek_func;
  void* seek_client;
  plix_progress_callback fprogress;
  void* progress_client;
  plix_debug_callback fdebug;
  void* debugdata;
  plix_ioctl_callback ioctl_func;
  void* ioctl_client;
  plix_sockopt_callback fsockopt;
  void* sockopt_client;
  plix_opensocket_callback fopensocket;
  void* opensocket_client;
  plix_tls_ctx_callback ssl_ctx_func;
  void* ssl_ctx_data;
  plix_conv_callback convfromnetwork;
  plix_conv_callback convtonetwork;
  plix_conv_callback convfromutf8;
  void* private_data;  // PLIXOPT_USER_POINTER

  // Lists (the application's).
  struct plix_slist* headers;
  struct plix_slist* quote;
  struct plix_slist* postquote;
  struct plix_slist* prequote;
  struct plix_slist* telnet_options;
  struct plix_slist* http200aliases;
  struct plix_slist* resolve;  // "host:port:address" and "-host:port" entries
  void* httppost;  // multipart form list

  // Transfer limits and sizes.
  long timeout;                  // ms, 0 = none
  long connecttimeout;           // ms, 0 = none
  long ftp_response_timeout;     // ms
  plix_off_t infilesize;         // -1 = unknown
  plix_off_t set_resume_from;
  plix_off_t max_filesize;       // 0 = none
  plix_off_t postfieldsize;      // -1 = not given
  plix_off_t max_send_speed;
  plix_off_t max_recv_speed;
  long low_speed_limit;
  long low_speed_time;
  long buffer_size;              // 0 = the default 16384
  long maxredirs;                // -1 = no limit
  long use_port;                 // PLIXOPT_REMOTE_PORT
  long proxyport;                // PLIXOPT_DEFAULT_PROXY_PORT
  long localport;                // stored as 16 bits
  long localportrange;
  long dns_cache_timeout;        // seconds, -1 = forever
  long tftp_blksize;

  // Request shape.
  const void* postfields;
  int httpreq;                   // RequestKind
  long httpversion;
  long timecondition;
  long timevalue;
  long httpauth;
  long proxyauth;
  bool host_digest_ie;           // host Digest in the old browser style
  bool proxy_digest_ie;
  bool post301;
  bool post302;
  long proxytype;
  long ipver;
  long scope;                    // IPv6 scope id
  long allowed_protocols;
  long redir_protocols;
  long new_file_perms;
  long new_directory_perms;
  long netrc;                    // 0 ignored, 1 optional, 2 required

  // TLS.
  long ssl_version;
  long ssl_verifypeer;
  long ssl_verifyhost;
  long max_ssl_sessions;
  bool ssl_sessionid;
  bool ssl_certinfo;

  // FTP.
  long ftp_filemethod;
  long ftp_create_missing_dirs;
  long use_ssl;
  long ftpsslauth;
  long ftp_ccc;
  long proxy_transfer_mode;      // PLIXOPT_PROXY_TYPECODE

  // Flags.
  bool verbose;
  bool include_header;
  bool hide_progress;
  bool opt_no_body;
  bool http_fail_on_error;
  bool upload;
  bool ftp_list_only;
  bool ftp_append;
  bool http_follow_location;
  bool prefer_ascii;             // PLIXOPT_TRANSFERTEXT
  bool http_auto_referer;
  bool tunnel_thru_httpproxy;
  bool get_filetime;
  bool reuse_fresh;              // PLIXOPT_NEW_CONNECTION
  bool reuse_forbid;             // PLIXOPT_NO_CONNECTION_REUSE
  bool ftp_use_epsv;
  bool ftp_use_eprt;
  bool ftp_use_port;             // active FTP: PLIXOPT_FTPPORT was given
  bool ftp_skip_ip;
  bool global_dns_cache;
  bool cookiesession;
  bool no_signal;
  bool unrestricted_auth;
  bool krb;                      // PLIXOPT_KRBLEVEL was given
  bool crlf;
  bool tcp_nodelay;
  bool ignorecl;
  bool connect_only;
  bool http_te_skip;             // do not decode transfer encoding
  bool http_ce_skip;             // do not decode content encoding

  char* str[STRING_LAST];
};

#endif  // PLIX_LIB_OPTIONS_H
