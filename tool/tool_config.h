#ifndef PLIX_TOOL_CONFIG_H
#define PLIX_TOOL_CONFIG_H
// The settings record of one plix run (ToolConfig) and the small records the
// driver hands to its callbacks: the URL list nodes, the output targets and
// the upload source. The entry function owns the ToolConfig; the option
// parser fills it, the driver and the callbacks read it. Strings in it are
// owned malloc copies, lists are library string lists; release_config frees
// them all.

#include <cstdint>
#include <cstdio>

#include "plix/plix.h"

// Bits of UrlNode::flags.
constexpr long kNodeOutputSet = 1;   // -o or -O given for this node
constexpr long kNodeUrlSet = 2;      // the node has its URL
constexpr long kNodeUseRemote = 4;   // name the output after the remote file
constexpr long kNodeUploadSet = 8;   // -T given for this node
constexpr long kNodeNoUpload = 16;   // -T with an empty argument

// One entry of the URL list: a URL with the output name and upload file that
// the n-th -o/-O/-T gave it.
struct UrlNode {
  UrlNode *next;
  char *url;
  char *outfile;
  char *infile;
  long flags;
};

// Request kinds kept in ToolConfig::request_kind.
constexpr long kRequestNone = 0;
constexpr long kRequestGet = 1;
constexpr long kRequestHead = 2;
constexpr long kRequestFormPost = 3;
constexpr long kRequestSimplePost = 4;

// Values of ToolConfig::trace_type.
constexpr long kTraceNone = 0;
constexpr long kTraceBinary = 1;  // --trace: hex dump
constexpr long kTraceAscii = 2;   // --trace-ascii: text dump
constexpr long kTracePlain = 3;   // -v

struct ToolConfig {
  PLIX *easy_handle;
  bool remote_time;
  char *random_file;
  char *egd_file;
  char *user_agent;
  char *cookie;
  char *cookie_jar;
  char *cookie_file;
  bool cookie_session;
  bool compressed;
  long http_auth;
  bool use_resume;
  bool resume_from_current;
  bool disable_epsv;
  bool disable_eprt;
  plix_off_t resume_from;
  char *post_fields;
  plix_off_t post_field_size;
  char *referer;
  long max_time;
  long connect_timeout;
  // The same limits in milliseconds when given with a fraction ("0.5");
  // 0 when given in whole seconds (the fields above are used then).
  long max_time_ms;
  long connect_timeout_ms;
  long max_redirs;
  plix_off_t max_filesize;
  char *header_file;
  char *ftp_port;
  char *interface_name;
  long local_port;
  long local_port_range;
  char *range;
  long low_speed_limit;
  long low_speed_time;
  bool show_error;
  char *user_password;
  char *proxy_user_password;
  char *proxy;
  long proxy_type;
  char *no_proxy;
  char *dns_servers;                // --dns-servers
  struct plix_slist *resolve;       // --resolve entries
  bool proxy_tunnel;
  bool ftp_append;
  bool mute;
  bool use_ascii;
  bool auto_referer;
  bool fail_on_error;
  bool include_headers;
  bool no_body;
  bool list_only;
  bool follow_location;
  bool unrestricted_auth;
  bool netrc_optional;
  bool netrc;
  bool no_progress;
  bool is_tty;
  UrlNode *url_list;
  UrlNode *url_last;
  UrlNode *url_get_cursor;
  UrlNode *url_out_cursor;
  char *cipher_list;
  char *cert;
  char *cert_type;
  char *ca_cert;
  char *ca_path;
  char *key;
  char *key_type;
  char *key_password;
  char *public_key;
  char *host_public_md5;
  char *engine;
  bool list_engines;
  bool crlf;
  char *custom_request;
  char *krb_level;
  char *trace_file;
  FILE *trace_stream;
  bool trace_fopened;
  long trace_type;
  bool trace_time;
  long http_version;
  uint8_t progress_mode;  // 0 the library's meter, 1 the "#" bar
  bool no_buffer;
  bool read_busy;
  bool glob_off;
  bool use_http_get;
  bool insecure;
  bool create_dirs;
  bool ftp_create_dirs;
  bool ftp_skip_pasv_ip;
  bool proxy_negotiate;
  bool proxy_ntlm;
  bool proxy_digest;
  bool proxy_basic;
  bool proxy_anyauth;
  char *write_out;
  FILE *error_stream;
  bool error_stream_fopened;
  struct plix_slist *quote;
  struct plix_slist *post_quote;
  struct plix_slist *pre_quote;
  long ssl_version;
  long ip_version;
  long time_condition;
  long time_value;
  struct plix_slist *headers;
  struct plix_httppost *form_post;  // multipart form parts (plix_formadd)
  struct plix_httppost *form_last;
  struct plix_slist *telnet_options;
  long request_kind;
  plix_off_t send_rate;
  plix_off_t recv_rate;
  bool ftp_ssl;
  bool ftp_ssl_required;
  bool ftp_ssl_control;
  bool ftp_ssl_ccc;
  long ftp_ssl_ccc_mode;
  char *socks_proxy;
  long socks_type;
  bool tcp_nodelay;
  long retry_count;
  long retry_delay;
  long retry_max_time;
  bool retry_connrefused;  // a refused connection is transient too
  char *ftp_account;
  char *ftp_alternative_to_user;
  long ftp_file_method;
  bool ignore_content_length;
  bool disable_sessionid;
  char *source_output_file;
  bool raw;
  bool post301;
  bool post302;
  bool no_keepalive;
  long keepalive_time;
  long default_node_flags;
  bool parallel;       // [-Z] run the URLs at the same time
  long parallel_max;   // [--parallel-max] most at once; 0 means the default
  // The SSH known-hosts path made from the home directory, looked up once
  // per run (null when there is no home directory).
  char *known_hosts;
  bool known_hosts_looked_up;
};

// --parallel-max: the default and the highest value accepted.
constexpr long kParallelMaxDefault = 50;
constexpr long kParallelMaxLimit = 300;

// Where received body data or headers go. The stream stays null until the
// first write when a file name is set, so an empty transfer leaves no file.
struct OutputTarget {
  const char *file_name;  // not owned
  FILE *stream;
  ToolConfig *config;
  plix_off_t bytes_written;
  plix_off_t initial_size;  // size of a resumed file when it was opened
  bool check_binary;  // refuse a first piece holding a NUL (a terminal)
  // Set by the driver: open_output examines the file it opens, and sets
  // keep_open when it is not a regular file (a device, a FIFO), which may
  // then stay open for the next URL that writes to the same name.
  bool examine;
  bool keep_open;
};

// The upload source handed to the read and seek callbacks.
struct InputSource {
  int fd;  // the upload file, or 0 for standard input
  ToolConfig *config;
};

// Frees *field and stores a malloc copy of text (or null for no text).
// Returns false when the copy cannot be made; *field is then null.
bool set_string(char **field, const char *text);

// Stores kind in *field unless it already holds another non-zero kind, in
// which case it warns "You can only select one HTTP request!" and returns
// false.
bool set_request_kind(ToolConfig *config, long kind, long *field);

// Creates a node with default_node_flags and appends it at url_last.
// Returns null when memory runs out.
UrlNode *append_url_node(ToolConfig *config);

// Returns the first node from *cursor on (the list head when the cursor is
// null) whose flags lack `flag`, leaving the cursor there; appends a new
// node when there is none. Returns null when memory runs out.
UrlNode *find_node_without(ToolConfig *config, UrlNode **cursor, long flag);

// Frees one node with its strings (not its successors).
void free_url_node(UrlNode *node);

// Frees the whole URL list and clears the list pointers and cursors.
void free_url_list(ToolConfig *config);

// Frees every owned string, list and form of the record and cleans up the
// easy handle if one is still held. user_agent is left to the driver.
void release_config(ToolConfig *config);

// True when a transfer is expected to produce output: there is no upload,
// or the URL is an HTTP or HTTPS one.
bool output_expected(const char *url, const char *upload_file);

#endif  // PLIX_TOOL_CONFIG_H
