#ifndef PLIX_LIB_CORE_CONNECTION_H
#define PLIX_LIB_CORE_CONNECTION_H
// One connection to a server (or proxy): its sockets, the protocol handler
// it speaks, the target and credentials it was made for, and the flags the
// engine uses to decide whether it may be reused. Connections are created
// by Plix_connect, kept in a ConnectionCache between requests and released
// by Plix_disconnect.

#include <sys/time.h>

#include "core/llist.h"
#include "ftp/ftp_control.h"
#include "http/chunk.h"
#include "http/ntlm.h"
#include "plix/plix.h"
#include "tls/sslgen.h"

struct AddressInfo;
struct DnsEntry;
struct ResolverQuery;
struct Http2Session;
struct EasyHandle;
struct Plix_handler;

// A host name as written in the URL or the proxy option.
struct HostName {
  char* buffer;      // owned
  char* name;        // points into buffer
  char* display;     // always equal to name
  std::size_t room;  // bytes allocated for buffer, 0 = not known
};

enum : int { FIRSTSOCKET = 0, SECONDARYSOCKET = 1 };

struct Connection {
  EasyHandle* owner;            // the handle the connection serves now
  bool in_use;
  long connection_id;           // slot in the cache, -1 while not stored
  unsigned protocol_flags;
  DnsEntry* dns_entry;          // resolver entry, locked while in use
  ResolverQuery* resolver_query;  // pending asynchronous lookup, owned
  bool resolving_proxy;         // the pending main lookup is the proxy's
  const AddressInfo* connected_address;  // element the socket connected to
  char primary_ip[46];
  unsigned ipv6_scope_id;
  char scheme[16];
  int socket_type;
  HostName target;
  HostName proxy;
  long connect_port;
  unsigned short remote_port;
  char* login_user;
  char* login_password;
  // In an emptied record kept for the next connect: the last login's
  // texts, taken again when the next login is the same.
  char* kept_login_user;
  char* kept_login_password;
  char* proxy_user;
  char* proxy_password;
  long proxy_kind;
  struct timeval last_setup_time;
  struct timeval created_time;
  plix_socket_t sockets[2];     // main and secondary socket, -1 = none
  plix_socket_t read_socket;    // sockets of the data transfer, -1 = none
  plix_socket_t write_socket;
  bool close_after;
  bool reused;
  bool via_proxy;
  bool via_http_proxy;
  bool has_login;
  bool has_proxy_login;
  bool tunnel;                  // tunnel through the HTTP proxy (CONNECT)
  bool login_in_url;            // credentials were written in the URL
  bool netrc_used;              // credentials came from the netrc file
  bool ftp_use_epsv;
  bool ftp_use_eprt;
  bool ipv6_literal;
  bool over_ipv6;               // the main socket is an IPv6 socket
  bool bound_local_port;
  bool tcp_connected;
  bool protocol_connected;
  bool retrying_request;
  bool done_called;
  bool needs_do_more;
  bool rewind_after_send;       // rewind the upload source once sent
  // HTTP response facts (set by the response-header parser).
  int server_http_version;      // of the last response: 10 or 11, 0 none yet
  bool server_can_pipeline;     // the server may take pipelined requests
  // Received bytes must be looked at again before the socket is waited on
  // (surplus pushed back by the transfer step).
  bool read_ahead_pending;
  int socket_events;            // readiness bits handed in by the multi driver
  char transfertype;            // FTP transfer type: 'A' ASCII, 'I' binary
  const Plix_handler* handler;
  plix_read_callback fread_func;  // the upload source
  void* fread_in;
  plix_seek_callback seek_func;
  void* seek_client;
  char os_error_text[256];
  ChunkDecoder chunk;            // chunked-body decoder and its trailer buffer
  SslConnectData ssl[2];         // TLS state of the main and secondary socket
  SslConfig ssl_config;          // owned clone of the handle's TLS settings
  // Pipelining (multi interface): the handles whose requests are being
  // sent, whose responses are awaited in order, and those waiting for room;
  // the heads own the writing and reading sides while the busy flags are set.
  LinkedList send_pipe;
  LinkedList recv_pipe;
  LinkedList pend_pipe;
  bool read_pipe_busy;
  bool write_pipe_busy;
  // Read-ahead buffer of a pipelining connection: surplus bytes of one
  // response stay here for the next.
  char* read_ahead;              // owned, kBufferSize bytes, or null
  std::size_t read_pos;
  std::size_t buf_len;
  // HTTP proxy tunnel (http/proxy_tunnel): the CONNECT request went out
  // and its reply is awaited (the multi interface calls again); the proxy
  // closed the connection during authentication, so the connect step opens
  // a new one and repeats the request.
  bool tunnel_waiting;
  bool proxy_connect_closed;
  // NTLM exchange of the host side and of the proxy side (http/ntlm): the
  // exchange and its result are bound to this connection.
  NtlmState ntlm;
  NtlmState proxyntlm;
  // FTP control-connection state (ftp/ftp_control.h); its owned parts are
  // released by the FTP handler's disconnect.
  FtpConn ftpc;
  // HTTP/2 (http/http2): the session when the connection speaks HTTP/2
  // (owned), whether TLS offered h2 through ALPN and what it settled on.
  Http2Session* h2;
  bool alpn_offered;
  unsigned char alpn;            // AlpnChoice
};

#endif  // PLIX_LIB_CORE_CONNECTION_H
