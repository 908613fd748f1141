// The driver: start-up, the loop over URL nodes and URLs, the option
// settings of every transfer, the retry loop, reporting and the end of the
// run.

#include "tool_driver.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <clocale>
#include <cstdlib>
#include <cstring>

#include "plix/plix.h"
#include "tool_callbacks.h"
#include "tool_config.h"
#include "tool_config_file.h"
#include "tool_dirs.h"
#include "tool_getparam.h"
#include "tool_help.h"
#include "tool_homedir.h"
#include "tool_msgs.h"
#include "tool_parallel.h"
#include "tool_setopt.h"
#include "tool_text.h"
#include "tool_transfer.h"
#include "tool_urlglob.h"
#include "tool_writeout.h"

namespace {

constexpr long kMaxRetrySleepMs = 600000;  // back-off stops doubling here

constexpr char kSeparator[] = "--_plix_--";

// ToolConfig::progress_mode of -#: the "#" bar instead of the library's meter.
constexpr uint8_t kProgressBar = 1;

constexpr char kCertAdviceDetails[] =
    "More details here: https://plix.example.org/docs/tls-certificates.html\n"
    "\n"
    "plix performs SSL certificate verification by default, using a "
    "\"bundle\"\n"
    " of Certificate Authority (CA) public keys (CA certs). If the default\n"
    " bundle file isn't adequate, you can specify an alternate file\n"
    " using the --cacert option.\n";
constexpr char kCertAdviceServer[] =
    "If this HTTPS server uses a certificate signed by a CA represented in\n"
    " the bundle, the certificate verification probably failed due to a\n"
    " problem with the certificate (it might be expired, or the name might\n"
    " not match the domain name in the URL).\n"
    "If you'd like to turn off plix's verification of the certificate, use\n"
    " the -k (or --insecure) option.\n";

// How processing goes on after one URL.
enum class UrlOutcome {
  kNext,     // go on with the next URL
  kEndPass,  // skip the remaining URLs of this upload pass
  kEndNode,  // nothing more of this node runs
};

FILE *error_stream(const ToolConfig *config) {
  return config->error_stream ? config->error_stream : stderr;
}

// Takes a text the library allocated and returns a malloc copy, so that the
// program frees all of its URL strings the same way.
char *adopt_library_text(char *text) {
  if (!text) return nullptr;
  char *copy = strdup(text);
  plix_free(text);
  return copy;
}

bool is_dash(const char *name) { return name && strcmp(name, "-") == 0; }

// The part of a URL after its "://", or the whole URL without one.
const char *after_scheme(const char *url) {
  const char *p = strstr(url, "://");
  return p ? p + 3 : url;
}

// The texts one pattern stands for: every expansion of its {a,b} sets and
// [1-9] ranges, or the pattern itself with -g. Used for a node's URL and
// for its -T upload name; owns the parsed glob.
class UrlExpansion {
 public:
  UrlExpansion() = default;
  UrlExpansion(const UrlExpansion &) = delete;
  UrlExpansion &operator=(const UrlExpansion &) = delete;
  ~UrlExpansion() { glob_cleanup(glob_); }

  // Prepares the expansion of pattern; returns 0 or the result of a bad
  // pattern, whose message goes to errors (none when errors is null).
  int start(const char *pattern, bool glob_off, FILE *errors) {
    pattern_ = pattern;
    taken_ = 0;
    count_ = 1;
    if (glob_off) return 0;
    return glob_url(&glob_, pattern, &count_, errors);
  }
  int count() const { return count_; }
  // True when the texts come from expanding the pattern.
  bool expanded() const { return glob_ != nullptr; }
  // Returns the next text (malloc), or null at the end. *out_of_memory is
  // set when it could not be made.
  char *next(bool *out_of_memory) {
    *out_of_memory = false;
    if (taken_ >= count_) return nullptr;
    char *text = glob_ ? glob_next_url(glob_) : strdup(pattern_);
    if (!text) *out_of_memory = true;
    taken_++;
    return text;
  }
  // Fills the "#n" references of an output template from the last text.
  char *fill_template(const char *output_template) {
    return glob_match_url(output_template, glob_);
  }

 private:
  const char *pattern_ = nullptr;
  UrlGlob *glob_ = nullptr;
  int count_ = 0;
  int taken_ = 0;
};

// The upload files of one node's -T pattern.
using UploadExpansion = UrlExpansion;

void report_late_failure(Driver &d, const char *name, int error);

// Replaces the malloc text *field by a copy of text unless it holds that
// text already. False when the copy cannot be made (*field is then null).
bool keep_name(char **field, const char *text) {
  if (*field && strcmp(*field, text) == 0) return true;
  free(*field);
  *field = strdup(text);
  return *field != nullptr;
}

// Closes the output file kept open since an earlier URL; a failure to
// store what was written to it is reported now.
void close_kept_output(Driver &d) {
  if (!d.kept_stream) return;
  OutputTarget kept{};
  kept.stream = d.kept_stream;
  d.kept_stream = nullptr;
  errno = 0;
  if (!close_output(&kept)) report_late_failure(d, d.kept_name, errno);
}

// The output stream kept open for name, taken over for this URL, or null;
// a stream kept for another name is closed.
FILE *take_kept_output(Driver &d, const char *name) {
  if (!d.kept_stream) return nullptr;
  if (strcmp(name, d.kept_name) != 0) {
    close_kept_output(d);
    return nullptr;
  }
  FILE *stream = d.kept_stream;
  d.kept_stream = nullptr;
  return stream;
}

// Sets SO_KEEPALIVE on the main connection's socket. A failure is only
// warned about: it must not cost the transfer.
int keepalive_callback(void *userdata, plix_socket_t socket,
                       plix_sockpurpose purpose) {
  ToolConfig *config = static_cast<ToolConfig *>(userdata);
  if (purpose != PLIXSOCKTYPE_IPCXN) return 0;
  int on = 1;
  if (setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on)) < 0)
    warn(config, "Could not set SO_KEEPALIVE!\n");
  return 0;
}

// ---- start-up -----------------------------------------------------------

// Steps of the start-up that follow the handle creation. Returns -1 to go
// on with the transfers, else the exit status.
int parse_command_line(Driver &d, int argc, char *argv[]) {
  ToolConfig *config = d.config;

  if (!skips_default_config(argc > 1 ? argv[1] : nullptr))
    read_config_file(nullptr, config);

  if (argc < 2 && !config->url_list) {
    help_hint(error_stream(config), nullptr);
    return 2;
  }

  bool options_allowed = true;
  for (int i = 1; i < argc; i++) {
    // Writable: the parser blanks secret arguments where they stand.
    char *word = argv[i];
    if (options_allowed && strcmp(word, "--") == 0) {
      options_allowed = false;
      continue;
    }
    bool used_next = false;
    if (options_allowed && word[0] == '-') {
      char *next_word = i + 1 < argc ? argv[i + 1] : nullptr;
      OptionError err =
          parse_option_in_place(word, next_word, &used_next, config);
      if (err == OPTERR_HELP_SHOWN) {
        free_url_list(config);
        return 0;
      }
      if (err != OPTERR_OK) {
        help_hint(error_stream(config), "option %s: %s\n", word,
                  option_error_text(err));
        free_url_list(config);
        return 2;
      }
      if (used_next) i++;
    } else {
      OptionError err = parse_option("--url", word, &used_next, config);
      if (err != OPTERR_OK) return err;
    }
  }
  return -1;
}

// Checks and defaults after parsing. Returns -1 to go on, else the exit
// status.
int prepare_run(Driver &d) {
  ToolConfig *config = d.config;

  // A delay too long to count in milliseconds waits as long as can be
  // counted.
  long delay_ms = 1000L;
  if (config->retry_delay &&
      __builtin_mul_overflow(config->retry_delay, 1000L, &delay_ms))
    delay_ms = LONG_MAX;
  d.retry_sleep_default = delay_ms;
  d.retry_sleep = d.retry_sleep_default;

  if ((!config->url_list || !config->url_list->url) &&
      !config->list_engines) {
    free_url_list(config);
    help_hint(error_stream(config), "no URL specified!\n");
    return 2;
  }

  if (!config->user_agent) {
    plix_msnprintf(d.user_agent, sizeof(d.user_agent), "plix/7.19.6 (%s) %s",
                   build_host(), plix_version());
    config->user_agent = d.user_agent;
    d.user_agent_built = true;
  }

  // Without a CA choice of the user's, the environment may name one; the
  // first variable found wins.
  if (!config->ca_cert && !config->ca_path && !config->insecure) {
    struct {
      const char *name;
      char **field;
    } const kCaVariables[] = {
        {"PLIX_CA_BUNDLE", &config->ca_cert},
        {"SSL_CERT_DIR", &config->ca_path},
        {"SSL_CERT_FILE", &config->ca_cert},
    };
    for (const auto &variable : kCaVariables) {
      char *value = plix_getenv(variable.name);
      if (!value) continue;
      bool stored = set_string(variable.field, value);
      plix_free(value);
      if (!stored) return PLIXE_NO_MEMORY;
      break;
    }
  }

  if (config->post_fields) {
    if (config->use_http_get) {
      d.query_fields = config->post_fields;
      config->post_fields = nullptr;
      long kind = config->no_body ? kRequestHead : kRequestGet;
      if (!set_request_kind(config, kind, &config->request_kind)) return 4;
    } else if (!set_request_kind(config, kRequestSimplePost,
                                 &config->request_kind)) {
      return 4;
    }
  }

  if (record_source_line(config, "PLIX *hnd = plix_easy_init();"))
    return PLIXE_NO_MEMORY;
  return -1;
}

// --engine list: prints the crypto engines the library knows.
int list_engines(Driver &d) {
  struct plix_slist *engines = nullptr;
  plix_easy_getinfo(d.config->easy_handle, PLIXINFO_SSL_ENGINES, &engines);
  plix_mprintf("Build-time engines:\n");
  if (!engines) plix_mprintf("  <none>\n");
  for (struct plix_slist *e = engines; e; e = e->next)
    plix_mprintf("  %s\n", e->data);
  plix_slist_free_all(engines);
  return 0;
}

// ---- one transfer -------------------------------------------------------

// The output file named after the remote file: the text after the last "/"
// of the URL. Null when there is no such text (or no memory).
char *remote_file_name(const char *url) {
  const char *slash = strrchr(after_scheme(url), '/');
  if (!slash || !slash[1]) return nullptr;
  return strdup(slash + 1);
}

// Sets the options of one transfer, in their fixed order. Each value that
// is not set per URL (setopt_per_url) comes from the ToolConfig or is the
// address of one of the Driver's own records: when neither changed since
// the last transfer, those settings are passed over (tool_setopt.h).
// Returns 0, or the result that skips the transfer (a crypto engine that
// cannot be used), or PLIXE_NO_MEMORY when the known-hosts path cannot be
// built (*end_node is then set).
PLIXcode set_options_in_order(Driver &d, const char *url, bool uploading,
                              plix_off_t upload_size, bool *end_node) {
  ToolConfig *c = d.config;
  *end_node = false;

  if (c->tcp_nodelay) SETOPT_LONG(c, PLIXOPT_TCP_NODELAY, 1L);
  SETOPT_OBJECT(c, PLIXOPT_WRITEDATA, &d.outs);
  SETOPT_FUNCTION(c, PLIXOPT_WRITEFUNCTION, tool_write_callback);
  SETOPT_OBJECT(c, PLIXOPT_READDATA, &d.input);
  SETOPT_FUNCTION(c, PLIXOPT_READFUNCTION, tool_read_callback);
  SETOPT_OBJECT(c, PLIXOPT_SEEKDATA, &d.input);
  SETOPT_FUNCTION(c, PLIXOPT_SEEKFUNCTION, tool_seek_callback);
  if (c->recv_rate)
    SETOPT_LONG(c, PLIXOPT_BUFFERSIZE, static_cast<long>(c->recv_rate));
  SETOPT_OFFSET(c, PLIXOPT_INFILESIZE_LARGE, upload_size);
  SETOPT_TEXT(c, PLIXOPT_URL, url);
  SETOPT_TEXT(c, PLIXOPT_PROXY, c->proxy);
  if (c->proxy) SETOPT_LONG(c, PLIXOPT_PROXYTYPE, c->proxy_type);
  SETOPT_LONG(c, PLIXOPT_NOPROGRESS, c->no_progress);
  if (c->no_body) {
    SETOPT_LONG(c, PLIXOPT_NOBODY, 1L);
    SETOPT_LONG(c, PLIXOPT_HEADER, 1L);
  } else {
    SETOPT_LONG(c, PLIXOPT_HEADER, c->include_headers);
  }
  SETOPT_LONG(c, PLIXOPT_FAILONERROR, c->fail_on_error);
  SETOPT_LONG(c, PLIXOPT_UPLOAD, uploading ? 1L : 0L);
  SETOPT_LONG(c, PLIXOPT_DIRLISTONLY, c->list_only);
  SETOPT_LONG(c, PLIXOPT_APPEND, c->ftp_append);
  long netrc = c->netrc_optional ? PLIX_NETRC_OPTIONAL
               : c->netrc        ? PLIX_NETRC_REQUIRED
                                 : PLIX_NETRC_IGNORED;
  SETOPT_LONG(c, PLIXOPT_NETRC, netrc);
  SETOPT_LONG(c, PLIXOPT_FOLLOWLOCATION, c->follow_location);
  SETOPT_LONG(c, PLIXOPT_UNRESTRICTED_AUTH, c->unrestricted_auth);
  SETOPT_LONG(c, PLIXOPT_TRANSFERTEXT, c->use_ascii);
  SETOPT_TEXT(c, PLIXOPT_USERPWD, c->user_password);
  SETOPT_TEXT(c, PLIXOPT_PROXYUSERPWD, c->proxy_user_password);
  SETOPT_OBJECT(c, PLIXOPT_NOPROXY, c->no_proxy);
  SETOPT_TEXT(c, PLIXOPT_RANGE, c->range);
  SETOPT_OBJECT(c, PLIXOPT_ERRORBUFFER, d.error_buffer);
  if (c->max_time_ms)
    SETOPT_LONG(c, PLIXOPT_TIMEOUT_MILLIS, c->max_time_ms);
  else
    SETOPT_LONG(c, PLIXOPT_TIMEOUT, c->max_time);
  if (c->request_kind == kRequestSimplePost) {
    SETOPT_TEXT(c, PLIXOPT_POSTFIELDS, c->post_fields);
    SETOPT_OFFSET(c, PLIXOPT_POSTFIELDSIZE_LARGE, c->post_field_size);
  } else if (c->request_kind == kRequestFormPost) {
    SETOPT_OBJECT(c, PLIXOPT_HTTPPOST, c->form_post);
  }
  SETOPT_TEXT(c, PLIXOPT_REFERER, c->referer);
  SETOPT_LONG(c, PLIXOPT_AUTOREFERER, c->auto_referer);
  SETOPT_TEXT(c, PLIXOPT_USERAGENT, c->user_agent);
  SETOPT_TEXT(c, PLIXOPT_FTPPORT, c->ftp_port);
  SETOPT_LONG(c, PLIXOPT_LOW_SPEED_LIMIT, c->low_speed_limit);
  SETOPT_LONG(c, PLIXOPT_LOW_SPEED_TIME, c->low_speed_time);
  SETOPT_OFFSET(c, PLIXOPT_MAX_SEND_SPEED_LARGE, c->send_rate);
  SETOPT_OFFSET(c, PLIXOPT_MAX_RECV_SPEED_LARGE, c->recv_rate);
  SETOPT_OFFSET(c, PLIXOPT_RESUME_FROM_LARGE,
                c->use_resume ? c->resume_from : 0);
  SETOPT_TEXT(c, PLIXOPT_COOKIE, c->cookie);
  SETOPT_OBJECT(c, PLIXOPT_HTTPHEADER, c->headers);
  SETOPT_OBJECT(c, PLIXOPT_SSLCERT, c->cert);
  SETOPT_TEXT(c, PLIXOPT_SSLCERTTYPE, c->cert_type);
  SETOPT_OBJECT(c, PLIXOPT_SSLKEY, c->key);
  SETOPT_TEXT(c, PLIXOPT_SSLKEYTYPE, c->key_type);
  SETOPT_TEXT(c, PLIXOPT_KEYPASSWD, c->key_password);
  SETOPT_TEXT(c, PLIXOPT_SSH_PRIVATE_KEYFILE, c->key);
  SETOPT_TEXT(c, PLIXOPT_SSH_PUBLIC_KEYFILE, c->public_key);
  SETOPT_TEXT(c, PLIXOPT_SSH_HOST_PUBLIC_KEY_MD5, c->host_public_md5);
  SETOPT_LONG(c, PLIXOPT_SSL_VERIFYHOST, 2L);
  if (c->ca_cert) SETOPT_TEXT(c, PLIXOPT_CAINFO, c->ca_cert);
  if (c->ca_path) SETOPT_TEXT(c, PLIXOPT_CAPATH, c->ca_path);
  if (c->ca_cert || c->ca_path) SETOPT_LONG(c, PLIXOPT_SSL_VERIFYPEER, 1L);
  if (c->insecure) {
    SETOPT_LONG(c, PLIXOPT_SSL_VERIFYPEER, 0L);
    SETOPT_LONG(c, PLIXOPT_SSL_VERIFYHOST, 1L);
  } else {
    // The home directory comes from the environment, which stays the same
    // for the whole run: the path is made once.
    if (!c->known_hosts_looked_up) {
      char *home = home_directory();
      if (home) {
        char *made = plix_maprintf("%s/%sssh/known_hosts", home, ".");
        free(home);
        c->known_hosts = made ? strdup(made) : nullptr;
        plix_free(made);
        if (!c->known_hosts) {
          *end_node = true;
          return PLIXE_NO_MEMORY;
        }
      }
      c->known_hosts_looked_up = true;
    }
    if (c->known_hosts) SETOPT_TEXT(c, PLIXOPT_SSH_KNOWNHOSTS, c->known_hosts);
  }
  if (c->no_body || c->remote_time) SETOPT_LONG(c, PLIXOPT_FILETIME, 1L);
  SETOPT_LONG(c, PLIXOPT_MAXREDIRS, c->max_redirs);
  SETOPT_LONG(c, PLIXOPT_CRLF, c->crlf);
  SETOPT_OBJECT(c, PLIXOPT_QUOTE, c->quote);
  SETOPT_OBJECT(c, PLIXOPT_POSTQUOTE, c->post_quote);
  SETOPT_OBJECT(c, PLIXOPT_PREQUOTE, c->pre_quote);
  SETOPT_OBJECT(c, PLIXOPT_WRITEHEADER, c->header_file ? &d.heads : nullptr);
  SETOPT_TEXT(c, PLIXOPT_COOKIEFILE, c->cookie_file);
  if (c->cookie_jar) SETOPT_TEXT(c, PLIXOPT_COOKIEJAR, c->cookie_jar);
  SETOPT_LONG(c, PLIXOPT_COOKIESESSION, c->cookie_session);
  SETOPT_LONG(c, PLIXOPT_SSLVERSION, c->ssl_version);
  SETOPT_LONG(c, PLIXOPT_TIMECONDITION, c->time_condition);
  SETOPT_LONG(c, PLIXOPT_TIMEVALUE, c->time_value);
  SETOPT_TEXT(c, PLIXOPT_CUSTOMREQUEST, c->custom_request);
  SETOPT_OBJECT(c, PLIXOPT_STDERR, c->error_stream);
  SETOPT_LONG(c, PLIXOPT_HTTPPROXYTUNNEL, c->proxy_tunnel);
  SETOPT_TEXT(c, PLIXOPT_INTERFACE, c->interface_name);
  SETOPT_TEXT(c, PLIXOPT_KRBLEVEL, c->krb_level);
  // The bar's width is looked up only for a transfer that draws it.
  const bool draws_bar =
      c->progress_mode == kProgressBar && !c->no_progress && !c->mute;
  if (draws_bar)
    progress_bar_init(&d.bar, c);
  else
    progress_bar_reset(&d.bar, c);
  if (draws_bar) {
    SETOPT_FUNCTION(c, PLIXOPT_PROGRESSFUNCTION, tool_progress_callback);
    SETOPT_OBJECT(c, PLIXOPT_PROGRESSDATA, &d.bar);
  }
  SETOPT_OBJECT(c, PLIXOPT_TELNETOPTIONS, c->telnet_options);
  SETOPT_TEXT(c, PLIXOPT_RANDOM_FILE, c->random_file);
  SETOPT_OBJECT(c, PLIXOPT_EGDSOCKET, c->egd_file);
  if (c->connect_timeout_ms)
    SETOPT_LONG(c, PLIXOPT_CONNECTTIMEOUT_MILLIS, c->connect_timeout_ms);
  else
    SETOPT_LONG(c, PLIXOPT_CONNECTTIMEOUT, c->connect_timeout);
  if (c->dns_servers) {
    // Never fall back on the system's servers when these cannot be used.
    PLIXcode result = SETOPT_TEXT(c, PLIXOPT_DNS_SERVERS, c->dns_servers);
    if (result != PLIXE_OK) return result;
  }
  if (c->resolve) SETOPT_OBJECT(c, PLIXOPT_RESOLVE, c->resolve);
  if (c->cipher_list) SETOPT_TEXT(c, PLIXOPT_SSL_CIPHER_LIST, c->cipher_list);
  if (c->http_version) SETOPT_LONG(c, PLIXOPT_HTTP_VERSION, c->http_version);
  if (c->disable_epsv) SETOPT_LONG(c, PLIXOPT_FTP_USE_EPSV, 0L);
  if (c->disable_eprt) SETOPT_LONG(c, PLIXOPT_FTP_USE_EPRT, 0L);
  if (c->http_auth) SETOPT_LONG(c, PLIXOPT_HTTPAUTH, c->http_auth);
  if (c->trace_type != kTraceNone) {
    SETOPT_FUNCTION(c, PLIXOPT_DEBUGFUNCTION, tool_debug_callback);
    SETOPT_OBJECT(c, PLIXOPT_DEBUGDATA, c);
    SETOPT_LONG(c, PLIXOPT_VERBOSE, 1L);
  }
  if (c->engine) {
    PLIXcode engine_result = SETOPT_TEXT(c, PLIXOPT_SSLENGINE, c->engine);
    if (engine_result) return engine_result;
    SETOPT_LONG(c, PLIXOPT_SSLENGINE_DEFAULT, 1L);
  }
  SETOPT_TEXT(c, PLIXOPT_ENCODING, c->compressed ? "" : nullptr);
  SETOPT_LONG(c, PLIXOPT_FTP_CREATE_MISSING_DIRS, c->ftp_create_dirs);
  if (c->proxy_anyauth)
    SETOPT_LONG(c, PLIXOPT_PROXYAUTH, PLIXAUTH_ANY);
  else if (c->proxy_negotiate)
    SETOPT_LONG(c, PLIXOPT_PROXYAUTH, PLIXAUTH_GSSNEGOTIATE);
  else if (c->proxy_ntlm)
    SETOPT_LONG(c, PLIXOPT_PROXYAUTH, PLIXAUTH_NTLM);
  else if (c->proxy_digest)
    SETOPT_LONG(c, PLIXOPT_PROXYAUTH, PLIXAUTH_DIGEST);
  else if (c->proxy_basic)
    SETOPT_LONG(c, PLIXOPT_PROXYAUTH, PLIXAUTH_BASIC);
  if (c->max_filesize)
    SETOPT_OFFSET(c, PLIXOPT_MAXFILESIZE_LARGE, c->max_filesize);
  long ip_resolve = c->ip_version == 4   ? PLIX_IPRESOLVE_V4
                    : c->ip_version == 6 ? PLIX_IPRESOLVE_V6
                                         : PLIX_IPRESOLVE_WHATEVER;
  SETOPT_LONG(c, PLIXOPT_IPRESOLVE, ip_resolve);
  if (c->ftp_ssl_required)
    SETOPT_LONG(c, PLIXOPT_USE_SSL, static_cast<long>(PLIXUSESSL_ALL));
  else if (c->ftp_ssl)
    SETOPT_LONG(c, PLIXOPT_USE_SSL, static_cast<long>(PLIXUSESSL_TRY));
  else if (c->ftp_ssl_control)
    SETOPT_LONG(c, PLIXOPT_USE_SSL, static_cast<long>(PLIXUSESSL_CONTROL));
  if (c->ftp_ssl_ccc) SETOPT_LONG(c, PLIXOPT_FTP_SSL_CCC, c->ftp_ssl_ccc_mode);
  if (c->socks_proxy) {
    // Replaces the HTTP proxy set above.
    SETOPT_TEXT(c, PLIXOPT_PROXY, c->socks_proxy);
    SETOPT_LONG(c, PLIXOPT_PROXYTYPE, c->socks_type);
  }
  SETOPT_TEXT(c, PLIXOPT_FTP_ACCOUNT, c->ftp_account);
  SETOPT_LONG(c, PLIXOPT_IGNORE_CONTENT_LENGTH, c->ignore_content_length);
  SETOPT_LONG(c, PLIXOPT_FTP_SKIP_PASV_IP, c->ftp_skip_pasv_ip);
  SETOPT_LONG(c, PLIXOPT_FTP_FILEMETHOD, c->ftp_file_method);
  if (c->local_port) {
    SETOPT_LONG(c, PLIXOPT_LOCALPORT, c->local_port);
    SETOPT_LONG(c, PLIXOPT_LOCALPORTRANGE, c->local_port_range);
  }
  SETOPT_TEXT(c, PLIXOPT_FTP_ALTERNATIVE_TO_USER, c->ftp_alternative_to_user);
  SETOPT_LONG(c, PLIXOPT_SSL_SESSIONID_CACHE, c->disable_sessionid ? 0L : 1L);
  if (c->raw) {
    SETOPT_LONG(c, PLIXOPT_HTTP_CONTENT_DECODING, 0L);
    SETOPT_LONG(c, PLIXOPT_HTTP_TRANSFER_DECODING, 0L);
  }
  if (!c->no_keepalive) {
    SETOPT_FUNCTION(c, PLIXOPT_SOCKOPTFUNCTION, keepalive_callback);
    SETOPT_OBJECT(c, PLIXOPT_SOCKOPTDATA, c);
  }
  SETOPT_LONG(c, PLIXOPT_POSTREDIR,
              (c->post301 ? PLIX_REDIR_POST_301 : 0L) |
                  (c->post302 ? PLIX_REDIR_POST_302 : 0L));
  return PLIXE_OK;
}

// Sets the options of one transfer (set_options_in_order). On the handle
// that a serial run keeps, a setting the handle holds already from the
// last transfer is not made again.
PLIXcode set_transfer_options(Driver &d, const char *url, bool uploading,
                              plix_off_t upload_size, bool *end_node) {
  setopt_begin_transfer(d.config);
  PLIXcode result =
      set_options_in_order(d, url, uploading, upload_size, end_node);
  setopt_end_transfer(d.config, result == PLIXE_OK);
  return result;
}

// Sleeps ms milliseconds, in steps that poll can take.
void sleep_ms(long ms) {
  const long start = now_ms();
  for (long left = ms; left > 0; left = ms - (now_ms() - start))
    poll(nullptr, 0, left > INT_MAX ? INT_MAX : static_cast<int>(left));
}

// Which failures are worth another try: a time-out, an HTTP 5xx that
// suggests a passing overload, an FTP login refused with a 5xx reply.
const char *transient_kind(const ToolConfig *config, PLIX *handle,
                           int result) {
  long code = 0;
  if (result == PLIXE_TIMED_OUT) return "timeout";
  // With --retry-connrefused a closed port is taken as a server that is
  // still starting.
  if (result == PLIXE_CONNECT_FAILED && config->retry_connrefused) {
    plix_easy_getinfo(handle, PLIXINFO_OS_ERRNO, &code);
    if (code == ECONNREFUSED) return "connection refused";
  }
  if (result == PLIXE_OK) {
    char *effective = nullptr;
    plix_easy_getinfo(handle, PLIXINFO_URL_EFFECTIVE, &effective);
    if (effective && ascii_nequal(effective, "http", 4)) {
      plix_easy_getinfo(handle, PLIXINFO_HTTP_CODE, &code);
      if (code == 500 || code == 502 || code == 503 || code == 504)
        return "HTTP error";
    }
    return nullptr;
  }
  if (result == PLIXE_LOGIN_REFUSED) {
    plix_easy_getinfo(handle, PLIXINFO_HTTP_CODE, &code);
    if (code / 100 == 5) return "FTP error";
  }
  return nullptr;
}

}  // namespace

long now_ms() {
  using namespace std::chrono;
  return static_cast<long>(
      duration_cast<milliseconds>(steady_clock::now().time_since_epoch())
          .count());
}

long retry_after(Driver &d, PLIX *handle, RetryBudget &budget, int result) {
  ToolConfig *config = d.config;
  if (!budget.retries_left) return -1;
  // Whole seconds compared, so that no limit is too large to convert.
  if (config->retry_max_time &&
      (now_ms() - budget.start_ms) / 1000L >= config->retry_max_time)
    return -1;
  const char *kind = transient_kind(config, handle, result);
  if (!kind) return -1;

  warn(config,
       "Transient problem: %s Will retry in %ld seconds. "
       "%ld retries left.\n",
       kind, d.retry_sleep / 1000L, budget.retries_left);
  const long wait = d.retry_sleep;
  budget.retries_left--;
  if (!config->retry_delay) {
    d.retry_sleep *= 2;
    if (d.retry_sleep > kMaxRetrySleepMs) d.retry_sleep = kMaxRetrySleepMs;
  }

  // What a failed attempt wrote to a named file is thrown away, so that
  // the next attempt starts where the file started. Output already sent
  // to standard output cannot be taken back.
  OutputTarget &outs = d.outs;
  if (outs.bytes_written && outs.file_name && outs.stream) {
    if (!config->mute)
      plix_mfprintf(error_stream(config), "Throwing away %Od bytes\n",
                    outs.bytes_written);
    fflush(outs.stream);
    if (ftruncate(fileno(outs.stream), static_cast<off_t>(outs.initial_size))) {
      if (!config->mute)
        plix_mfprintf(error_stream(config), "failed to truncate, exiting\n");
      return -1;
    }
    fseek(outs.stream, 0, SEEK_END);
    outs.bytes_written = 0;
  }
  return wait;
}

namespace {

// Performs the transfer, retrying transient failures as --retry asks.
int perform_with_retries(Driver &d) {
  ToolConfig *config = d.config;
  RetryBudget budget{config->retry_count, now_ms()};
  int result;

  for (;;) {
    if (record_source_line(config, "ret = plix_easy_perform(hnd);")) {
      result = PLIXE_NO_MEMORY;
      break;
    }
    result = plix_easy_perform(config->easy_handle);
    const long wait = retry_after(d, config->easy_handle, budget, result);
    if (wait < 0) break;
    sleep_ms(wait);
  }
  d.retry_sleep = d.retry_sleep_default;
  return result;
}

// Fails a transfer that went well otherwise because its output could not
// be stored; the reason is what report_failure shows.
void output_failed(Driver &d, int *result, const char *name, int error) {
  if (*result != PLIXE_OK) return;
  *result = PLIXE_WRITE_FAILED;
  // The reason is known only when the failing write happened just now.
  if (error)
    plix_msnprintf(d.error_buffer, sizeof(d.error_buffer),
                   "Failed writing to %s: %s", name, strerror(error));
  else
    plix_msnprintf(d.error_buffer, sizeof(d.error_buffer),
                   "Failed writing to %s", name);
}

// Writes out what the buffer of standard output holds. A write error met
// now or during the transfer (body, headers, trace or report) fails the
// transfer; the error is then forgotten so that the next transfer is
// judged on its own output.
void check_standard_output(Driver &d, int *result) {
  errno = 0;
  const bool failed = fflush(stdout) != 0 || ferror(stdout);
  if (!failed) return;
  const int error = errno;
  clearerr(stdout);
  output_failed(d, result, "standard output", error);
}

void report_failure(Driver &d, int result) {
  ToolConfig *config = d.config;
  if (!result || !config->show_error) return;
  const char *text = d.error_buffer[0]
                         ? d.error_buffer
                         : plix_easy_strerror(static_cast<PLIXcode>(result));
  FILE *stream = error_stream(config);
  plix_mfprintf(stream, "plix: (%d) %s\n", result, text);
  if (result == PLIXE_TLS_PEER_UNTRUSTED)
    plix_mfprintf(stream, "%s%s", kCertAdviceDetails, kCertAdviceServer);
}

// Appends the upload file's base name to a URL that names no file. Returns
// false when memory runs out; *url is then unchanged.
bool add_upload_name(PLIX *handle, char **url, const char *upload_file) {
  const char *slash = strrchr(after_scheme(*url), '/');
  if (slash && slash[1]) return true;  // the URL names the remote file

  const char *base = strrchr(upload_file, '/');
  base = base ? base + 1 : upload_file;
  const char *backslash = strrchr(base, '\\');
  if (backslash) base = backslash + 1;

  char *escaped = plix_easy_escape(handle, base, 0);
  if (!escaped) return true;  // the URL is used as it is
  char *joined = adopt_library_text(
      plix_maprintf(slash ? "%s%s" : "%s/%s", *url, escaped));
  plix_free(escaped);
  if (!joined) return false;
  free(*url);
  *url = joined;
  return true;
}

// Adds the -G query fields to a URL. Returns false when memory runs out.
bool add_query_fields(char **url, const char *fields) {
  const char *slash = strrchr(after_scheme(*url), '/');
  char *joined;
  if (slash) {
    char separator = strchr(slash, '?') ? '&' : '?';
    joined = plix_maprintf("%s%c%s", *url, separator, fields);
  } else {
    joined = plix_maprintf("%s/?%s", *url, fields);
  }
  joined = adopt_library_text(joined);
  if (!joined) return false;
  free(*url);
  *url = joined;
  return true;
}

// Runs the transfer of one URL: names and opens the output, prepares the
// upload, sets the options, performs with retries and reports. Takes over
// `url`.
UrlOutcome transfer_url(Driver &run, const UrlNode *node, char *url,
                        const char *upload_file, const char *out_template,
                        UrlExpansion &urls, int index, bool separator) {
  // Under -Z the transfer gets a Driver and an easy handle of its own.
  Driver &d = run.parallel ? parallel_new_transfer(run) : run;
  ToolConfig *config = d.config;
  FILE *errors = error_stream(config);
  UrlOutcome outcome = UrlOutcome::kNext;
  char *outfile = nullptr;
  int upload_fd = -1;
  plix_off_t upload_size = -1;
  bool skip_transfer = false;
  int result = 0;

  FILE *reused = nullptr;  // the output file kept open since the last URL

  d.outs.stream = stdout;
  d.outs.file_name = nullptr;
  d.outs.bytes_written = 0;
  d.outs.initial_size = 0;
  d.outs.examine = false;
  d.outs.keep_open = false;

  // An output name with "#n" references to an expanded URL is filled in
  // straight from the template; any other is the template itself.
  if (out_template && urls.expanded() && !is_dash(out_template)) {
    outfile = urls.fill_template(out_template);
    if (!outfile) {
      warn(config, "bad output glob!\n");
      d.result = 2;
      outcome = UrlOutcome::kEndPass;
      goto done;
    }
  } else if (out_template && !(outfile = strdup(out_template))) {
    d.result = PLIXE_NO_MEMORY;
    outcome = UrlOutcome::kEndPass;
    goto done;
  }

  if ((node->flags & kNodeUseRemote) && !outfile) {
    outfile = remote_file_name(url);
    if (!outfile) {
      help_hint(errors, "Remote file name has no length!\n");
      d.result = PLIXE_WRITE_FAILED;
      outcome = UrlOutcome::kEndPass;
      goto done;
    }
  }

  if (outfile && !is_dash(outfile)) {
    if (config->create_dirs && make_directories(outfile, errors) == -1) {
      d.result = PLIXE_WRITE_FAILED;
      outcome = UrlOutcome::kEndPass;
      goto done;
    }
    if (config->resume_from_current) {
      struct stat st;
      config->resume_from = stat(outfile, &st) == 0 ? st.st_size : 0;
    }
    d.outs.file_name = outfile;
    d.outs.stream = nullptr;  // created by the first write
    if (!run.parallel) {
      // A device or a FIFO written by the last URL is still open; any other
      // file is examined when it is opened, unless it was found regular
      // before.
      reused = take_kept_output(d, outfile);
      d.outs.examine =
          !reused && !(d.regular_name && strcmp(d.regular_name, outfile) == 0);
    }
    if (reused) {
      d.outs.stream = reused;
      d.outs.keep_open = true;
    }
    if (config->resume_from) {
      if (!reused && !open_output(&d.outs, "ab")) {
        help_hint(errors, "Can't open '%s'!\n", outfile);
        d.result = PLIXE_WRITE_FAILED;
        outcome = UrlOutcome::kEndPass;
        goto done;
      }
      d.outs.initial_size = config->resume_from;
    }
  }

  if (upload_file && !is_dash(upload_file)) {
    if (!add_upload_name(config->easy_handle, &url, upload_file)) {
      help_hint(errors, "out of memory\n");
      d.result = PLIXE_NO_MEMORY;
      outcome = UrlOutcome::kEndPass;
      goto done;
    }
    struct stat st;
    upload_fd = open(upload_file, O_RDONLY);
    if (upload_fd == -1 || fstat(upload_fd, &st) == -1) {
      help_hint(errors, "Can't open '%s'!\n", upload_file);
      d.result = PLIXE_READ_FAILED;
      outcome = UrlOutcome::kEndNode;
      goto done;
    }
    upload_size = st.st_size;
  } else if (upload_file) {
    // Standard input is read without blocking, so that a transfer that
    // waits for input can still receive.
    int flags = fcntl(0, F_GETFL);
    if (flags == -1 || fcntl(0, F_SETFL, flags | O_NONBLOCK) == -1)
      warn(config, "fcntl failed on fd=%d: %s\n", 0, strerror(errno));
  }
  d.input.fd = upload_fd >= 0 ? upload_fd : 0;
  d.input.config = config;

  // The server tells the size of a resumed upload.
  if (upload_file && config->resume_from_current) config->resume_from = -1;

  // Binary data is kept off a terminal unless "-o -" asked for it there.
  d.outs.check_binary = !outfile && isatty(fileno(stdout));

  // A kept file counts as not opened yet, as it would be without keeping.
  if (output_expected(url, upload_file) && d.outs.stream &&
      !(reused && !config->resume_from) && isatty(fileno(d.outs.stream))) {
    config->no_progress = true;
    config->is_tty = true;
  }

  if (urls.count() > 1 && !config->mute && !d.parallel) {
    plix_mfprintf(errors, "\n[%d/%d]: %s --> %s\n", index + 1, urls.count(),
                  url, outfile ? outfile : "<stdout>");
    if (separator) plix_mprintf("%s%s\n", kSeparator, url);
  }

  if (d.query_fields && !add_query_fields(&url, d.query_fields)) {
    help_hint(errors, "out of memory\n");
    d.result = PLIXE_NO_MEMORY;
    outcome = UrlOutcome::kEndNode;
    goto done;
  }

  if (!config->error_stream) config->error_stream = stderr;

  d.error_buffer[0] = '\0';
  {
    bool end_node = false;
    result = set_transfer_options(d, url, upload_file != nullptr, upload_size,
                                  &end_node);
    if (end_node) {
      d.result = result;
      outcome = UrlOutcome::kEndNode;
      goto done;
    }
    skip_transfer = result != PLIXE_OK;
  }

  if (!skip_transfer && d.parallel) {
    // The runner performs it, and ends it with end_transfer().
    if (parallel_hand_over(d, outfile, url, upload_fd)) return outcome;
    return UrlOutcome::kEndNode;  // interrupted: nothing more starts
  }
  if (!skip_transfer) result = perform_with_retries(d);
  d.result = result;
  result = end_transfer(d, config->easy_handle, result);

done:
  if (d.outs.file_name && d.outs.stream) close_output(&d.outs);
  d.outs.file_name = nullptr;
  free(outfile);
  free(url);
  if (upload_fd >= 0) close(upload_fd);
  if (&d != &run) parallel_drop_transfer(run, d);
  return outcome;
}

}  // namespace

int end_transfer(Driver &d, PLIX *handle, int result) {
  ToolConfig *config = d.config;
  if (config->progress_mode == kProgressBar && d.bar.calls)
    fputs("\n", d.bar.stream ? d.bar.stream : stderr);
  if (config->write_out) ourWriteOut(handle, config->write_out);
  check_standard_output(d, &result);
  if (d.outs.file_name && d.outs.stream) {
    OutputTarget &outs = d.outs;
    if (outs.keep_open && !ferror(outs.stream) &&
        keep_name(&d.kept_name, outs.file_name)) {
      // Not a regular file: it stays open for the next URL.
      d.kept_stream = outs.stream;
      outs.stream = nullptr;
    } else {
      // A regular file is closed after every URL. Its name spares the
      // examination next time (without the copy it is examined again).
      if (outs.examine && !outs.keep_open)
        keep_name(&d.regular_name, outs.file_name);
      errno = 0;
      if (!close_output(&outs))
        output_failed(d, &result, outs.file_name, errno);
    }
  }
  d.result = result;

  report_failure(d, result);

  if (config->remote_time && d.outs.file_name) {
    long file_time = -1;
    plix_easy_getinfo(handle, PLIXINFO_FILETIME, &file_time);
    if (file_time >= 0) {
      struct utimbuf times;
      times.actime = static_cast<time_t>(file_time);
      times.modtime = static_cast<time_t>(file_time);
      utime(d.outs.file_name, &times);
    }
  }
  return result;
}

namespace {

// Runs every URL of one node: each upload file (pass) times each URL of
// the pattern. Returns false when the whole run must end.
bool process_node(Driver &d, const UrlNode *node) {
  ToolConfig *config = d.config;
  FILE *errors = error_stream(config);
  bool go_on = true;

  d.outs.stream = stdout;
  d.outs.file_name = nullptr;
  d.outs.config = config;
  d.outs.bytes_written = 0;
  d.outs.initial_size = 0;

  const char *out_template = node->outfile;
  UploadExpansion uploads;
  if (node->infile) {
    int err = uploads.start(node->infile, config->glob_off,
                            config->show_error ? errors : nullptr);
    if (err) {
      d.result = err;
      return false;
    }
  }

  bool end_node = false;
  for (int pass = 0; !end_node; pass++) {
    char *upload_file = nullptr;
    if (node->infile) {
      bool out_of_memory = false;
      upload_file = uploads.next(&out_of_memory);
      if (out_of_memory) {
        d.result = PLIXE_NO_MEMORY;
        break;
      }
      if (!upload_file) break;
    } else if (pass > 0) {
      break;
    }

    UrlExpansion urls;
    int err = urls.start(node->url, config->glob_off,
                         config->show_error ? errors : nullptr);
    if (err) {
      d.result = err;
      free(upload_file);
      break;
    }
    bool separator =
        (!out_template || is_dash(out_template)) && urls.count() > 1;

    for (int i = 0;; i++) {
      bool out_of_memory = false;
      char *url = urls.next(&out_of_memory);
      if (out_of_memory) d.result = PLIXE_NO_MEMORY;
      if (!url) break;
      UrlOutcome outcome = transfer_url(d, node, url, upload_file,
                                        out_template, urls, i, separator);
      if (outcome == UrlOutcome::kEndPass) break;
      if (outcome == UrlOutcome::kEndNode) {
        end_node = true;
        break;
      }
    }
    free(upload_file);
  }
  return go_on;
}

// A file written during the whole run (headers, trace) that could not be
// stored at its close: reported at once, and the run fails unless it
// failed already.
void report_late_failure(Driver &d, const char *name, int error) {
  ToolConfig *config = d.config;
  if (config->show_error)
    plix_mfprintf(error_stream(config), "plix: (%d) Failed writing to %s%s%s\n",
                  PLIXE_WRITE_FAILED, name ? name : "", error ? ": " : "",
                  error ? strerror(error) : "");
  if (d.result == PLIXE_OK) d.result = PLIXE_WRITE_FAILED;
}

// The end of the run: handle, streams, the recorded program, the library.
void finish_run(Driver &d) {
  ToolConfig *config = d.config;
  close_kept_output(d);
  free(d.kept_name);
  d.kept_name = nullptr;
  free(d.regular_name);
  d.regular_name = nullptr;
  free(d.query_fields);
  d.query_fields = nullptr;
  free(config->engine);
  config->engine = nullptr;

  if (config->easy_handle) {
    setopt_remember(nullptr);
    plix_easy_cleanup(config->easy_handle);
    config->easy_handle = nullptr;
  }
  record_source_line(config, "plix_easy_cleanup(hnd);");

  errno = 0;
  if (d.heads.stream && d.heads.stream != stdout && !close_output(&d.heads))
    report_late_failure(d, d.heads.file_name, errno);
  d.heads.stream = nullptr;

  if (!d.user_agent_built) free(config->user_agent);
  config->user_agent = nullptr;

  if (config->trace_fopened && config->trace_stream) {
    const bool stored = !ferror(config->trace_stream);
    errno = 0;
    if (fclose(config->trace_stream) != 0 || !stored)
      report_late_failure(d, config->trace_file, errno);
    config->trace_stream = nullptr;
    config->trace_fopened = false;
  }

  write_source(config);

  if (config->error_stream_fopened && config->error_stream) {
    fclose(config->error_stream);
    config->error_stream = stderr;
    config->error_stream_fopened = false;
  }
  plix_global_cleanup();
}

// An exit before any transfer: the same releases as the end of a run, but
// nothing was recorded.
int finish_early(Driver &d, int status) {
  ToolConfig *config = d.config;
  free(d.query_fields);
  d.query_fields = nullptr;
  if (config->easy_handle) {
    setopt_remember(nullptr);
    plix_easy_cleanup(config->easy_handle);
    config->easy_handle = nullptr;
  }
  if (!d.user_agent_built) free(config->user_agent);
  config->user_agent = nullptr;
  if (config->error_stream_fopened && config->error_stream) {
    fclose(config->error_stream);
    config->error_stream = stderr;
    config->error_stream_fopened = false;
  }
  plix_global_cleanup();
  return status;
}

}  // namespace

bool skips_default_config(const char *first_argument) {
  const char *first = first_argument;
  return first && first[0] == '-' && first[1] != '-' && strchr(first, 'q');
}

int run_tool(ToolConfig *config, int argc, char *argv[]) {
  Driver d{};
  d.config = config;

  // The TLS library starts on the first TLS connect: a plain HTTP, FTP or
  // FILE run never pays for it.
  if (plix_global_init(PLIX_GLOBAL_ALL & ~PLIX_GLOBAL_SSL) != PLIXE_OK) {
    help_hint(error_stream(config), "error initializing plix library\n");
    return 2;
  }
  config->easy_handle = plix_easy_init();
  if (!config->easy_handle) {
    free_url_list(config);
    plix_global_cleanup();
    return 2;
  }
  library_features();  // read once, for the option parser's feature checks
  setlocale(LC_ALL, "");

  config->post_field_size = -1;
  config->show_error = true;
  config->use_http_get = false;
  config->create_dirs = false;
  config->max_redirs = 50;

  int status = parse_command_line(d, argc, argv);
  if (status < 0) status = prepare_run(d);
  if (status >= 0) return finish_early(d, status);

  if (config->list_engines) {
    d.result = list_engines(d);
    finish_run(d);
    return d.result;
  }

  d.heads.config = config;
  if (is_dash(config->header_file))
    d.heads.stream = stdout;
  else
    d.heads.file_name = config->header_file;

  // -Z: the transfers of every node run at once (tool_parallel.h), each on
  // a handle of its own. A serial run keeps its one handle, and with it
  // every option that stays the same from URL to URL.
  if (config->parallel && !parallel_begin(d)) {
    finish_run(d);
    return d.result;
  }
  if (!config->parallel) setopt_remember(config->easy_handle);

  // Nodes are taken off the list as they are run.
  while (UrlNode *node = config->url_list) {
    config->url_list = node->next;
    if (!config->url_list) config->url_last = nullptr;
    config->url_get_cursor = nullptr;
    config->url_out_cursor = nullptr;
    bool go_on = true;
    if (node->url) go_on = process_node(d, node);
    free_url_node(node);
    if (!go_on) break;
  }

  const bool interrupted = d.parallel && parallel_end(d);
  finish_run(d);
  if (interrupted) parallel_reraise_interrupt();
  return d.result;
}
