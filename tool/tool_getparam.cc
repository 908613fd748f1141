// Option table and the option-word parser.

#include "tool_getparam.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "plix/plix.h"
#include "tool_config.h"
#include "tool_config_file.h"
#include "tool_formparse.h"
#include "tool_help.h"
#include "tool_manual.h"
#include "tool_msgs.h"
#include "tool_paramhelp.h"
#include "tool_password.h"
#include "tool_postdata.h"
#include "tool_readfile.h"
#include "tool_text.h"

// The order matters: an abbreviation is checked against every name in this
// order, and a short letter reaches the first entry whose code starts with
// it (so -E is --cert, -P --ftpport, -X --request, -O --remote-name).
const OptionEntry kOptionTable[] = {
    {"*", "url", true},
    {"*a", "random-file", true},
    {"*b", "egd-file", true},
    {"*c", "connect-timeout", true},
    {"*d", "ciphers", true},
    {"*e", "disable-epsv", false},
    {"*E", "epsv", false},
    {"*g", "trace", true},
    {"*h", "trace-ascii", true},
    {"*i", "limit-rate", true},
    {"*j", "compressed", false},
    {"*k", "digest", false},
    {"*l", "negotiate", false},
    {"*m", "ntlm", false},
    {"*n", "basic", false},
    {"*o", "anyauth", false},
    {"*q", "ftp-create-dirs", false},
    {"*r", "create-dirs", false},
    {"*s", "max-redirs", true},
    {"*t", "proxy-ntlm", false},
    {"*u", "crlf", false},
    {"*v", "stderr", true},
    {"*w", "interface", true},
    {"*x", "krb", true},
    {"*x", "krb4", true},
    {"*y", "max-filesize", true},
    {"*z", "disable-eprt", false},
    {"*Z", "eprt", false},
    {"$a", "ftp-ssl", false},
    {"$b", "ftp-pasv", false},
    {"$c", "socks5", true},
    {"$c", "socks", true},
    {"$d", "tcp-nodelay", false},
    {"$e", "proxy-digest", false},
    {"$f", "proxy-basic", false},
    {"$g", "retry", true},
    {"$h", "retry-delay", true},
    {"$i", "retry-max-time", true},
    {"$k", "proxy-negotiate", false},
    {"$m", "ftp-account", true},
    {"$n", "proxy-anyauth", false},
    {"$o", "trace-time", false},
    {"$p", "ignore-content-length", false},
    {"$q", "ftp-skip-pasv-ip", false},
    {"$r", "ftp-method", true},
    {"$s", "local-port", true},
    {"$t", "socks4", true},
    {"$T", "socks4a", true},
    {"$u", "ftp-alternative-to-user", true},
    {"$v", "ftp-ssl-reqd", false},
    {"$w", "sessionid", false},
    {"$x", "ftp-ssl-control", false},
    {"$y", "ftp-ssl-ccc", false},
    {"$j", "ftp-ssl-ccc-mode", true},
    {"$z", "libplix", true},
    {"$#", "raw", false},
    {"$0", "post301", false},
    {"$1", "keepalive", false},
    {"$2", "socks5-hostname", true},
    {"$3", "keepalive-time", true},
    {"$4", "post302", false},
    {"$5", "noproxy", true},
    {"$8", "proxy1.0", true},
    {"0", "http1.0", false},
    {"1", "tlsv1", false},
    {"2", "sslv2", false},
    {"3", "sslv3", false},
    {"4", "ipv4", false},
    {"6", "ipv6", false},
    {"a", "append", false},
    {"A", "user-agent", true},
    {"b", "cookie", true},
    {"B", "use-ascii", false},
    {"c", "cookie-jar", true},
    {"C", "continue-at", true},
    {"d", "data", true},
    {"da", "data-ascii", true},
    {"db", "data-binary", true},
    {"de", "data-urlencode", true},
    {"D", "dump-header", true},
    {"e", "referer", true},
    {"E", "cert", true},
    {"Ea", "cacert", true},
    {"Eb", "cert-type", true},
    {"Ec", "key", true},
    {"Ed", "key-type", true},
    {"Ee", "pass", true},
    {"Ef", "engine", true},
    {"Eg", "capath", true},
    {"Eh", "pubkey", true},
    {"Ei", "hostpubmd5", true},
    {"f", "fail", false},
    {"F", "form", true},
    {"Fs", "form-string", true},
    {"g", "globoff", false},
    {"G", "get", false},
    {"h", "help", false},
    {"H", "header", true},
    {"i", "include", false},
    {"I", "head", false},
    {"j", "junk-session-cookies", false},
    {"k", "insecure", false},
    {"K", "config", true},
    {"l", "list-only", false},
    {"L", "location", false},
    {"Lt", "location-trusted", false},
    {"m", "max-time", true},
    {"M", "manual", false},
    {"n", "netrc", false},
    {"no", "netrc-optional", false},
    {"N", "buffer", false},
    {"o", "output", true},
    {"O", "remote-name", false},
    {"Oa", "remote-name-all", false},
    {"p", "proxytunnel", false},
    {"P", "ftpport", true},
    {"P", "ftp-port", true},
    {"q", "disable", false},
    {"Q", "quote", true},
    {"r", "range", true},
    {"R", "remote-time", false},
    {"s", "silent", false},
    {"S", "show-error", false},
    {"t", "telnet-options", true},
    {"T", "upload-file", true},
    {"u", "user", true},
    {"U", "proxy-user", true},
    {"v", "verbose", false},
    {"V", "version", false},
    {"w", "write-out", true},
    {"x", "proxy", true},
    {"X", "request", true},
    {"X", "http-request", true},
    {"Y", "speed-limit", true},
    {"y", "speed-time", true},
    {"z", "time-cond", true},
    {"#", "progress-bar", false},
    {"$C", "retry-connrefused", false},
    {"$D", "dns-servers", true},
    {"$R", "resolve", true},
    {"Z", "parallel", false},
    {"Za", "parallel-max", true},
    {"0a", "http1.1", false},
    {"0b", "http2", false},
    {"0c", "http2-prior-knowledge", false},
};
// The count comes from the array itself, so a new entry in the table needs no second edit here.
const int kOptionTableSize = sizeof(kOptionTable) / sizeof(kOptionTable[0]);

namespace {

// Feature bits the parser checks before accepting an option.
constexpr int kFeatureGssNegotiate = PLIX_VERSION_GSSNEGOTIATE;  // 0x20
constexpr int kFeatureNtlm = PLIX_VERSION_NTLM;                  // 0x10
constexpr int kFeatureKrb4 = PLIX_VERSION_KERBEROS4;             // 0x2

// SOCKS kinds kept in ToolConfig::socks_type.
constexpr long kSocks4 = 4;
constexpr long kSocks5 = 5;
constexpr long kSocks4a = 6;
constexpr long kSocks5Hostname = 7;

// What one option application needs to know besides the entry.
struct OptionUse {
  // Points into kOptionTable, so it is never freed.
  const OptionEntry *entry;
  char subletter;  // second code character; '\0' for short options
  // Points into the option word or the next word, not at a copy. It is writable because secrets
  // are blanked through it, and whatever must outlive the call has to be copied.
  char *argument;  // null for options without one
  // Short options always set this to true, since only the long form can carry "no-". Options whose
  // case does not read it act the same in both forms.
  bool toggle;     // false for the "no-" form
  // Read only by -N, whose short and long forms mean opposite things.
  bool long_form;
};

// Tests against the library's reported features, so an option can be refused with
// OPTERR_NOT_SUPPORTED before it changes the configuration.
bool has_feature(int bit) { return (library_features() & bit) != 0; }

// Turns the yes/no result of set_string into the error type of this parser. A null text is passed
// on purpose by --ftp-pasv and by a failed -w file, to leave the field without a value.
OptionError store(char **field, const char *text) {
  return set_string(field, text) ? OPTERR_OK : OPTERR_NO_MEMORY;
}

OptionError append_to_list(struct plix_slist **list, const char *text) {
  struct plix_slist *grown = plix_slist_append(*list, text);
  // The caller's list head is replaced only on success, so after a failed append the earlier
  // entries are still reachable from it.
  if (!grown) return OPTERR_NO_MEMORY;
  *list = grown;
  return OPTERR_OK;
}

// Overwrites a secret argument where it stands, so that it no longer shows
// in the process's argument list.
void blank_argument(char *argument) {
  // The length is read from the text itself and the terminator is kept, so the argument stays a
  // string of the same size, all spaces. The value must have been copied before this runs, or the
  // spaces would be what gets stored.
  memset(argument, ' ', strlen(argument));
}

// Sets or clears one bit of a bit set.
void set_bit(long *bits, long bit, bool on) {
  if (on)
    *bits |= bit;
  else
    *bits &= ~bit;
}

// Gives the URL to a node that has none yet. The flag is raised only after the string is stored,
// so a node whose copy failed is not marked as filled.
OptionError add_url(ToolConfig *config, const char *url) {
  UrlNode *node =
      find_node_without(config, &config->url_get_cursor, kNodeUrlSet);
  if (!node || !set_string(&node->url, url)) return OPTERR_NO_MEMORY;
  node->flags |= kNodeUrlSet;
  return OPTERR_OK;
}

// Claims the output slot of one URL node, either for a given file name (-o) or for the remote name
// (-O). With remote set, name is null and is not looked at; without it, toggle is not looked at.
OptionError add_output(ToolConfig *config, const char *name, bool remote,
                       bool toggle) {
  UrlNode *node =
      find_node_without(config, &config->url_out_cursor, kNodeOutputSet);
  if (!node) return OPTERR_NO_MEMORY;
  // The "no-" form still claims the slot but clears kNodeUseRemote. That lets --no-remote-name
  // exempt a single URL when --remote-name-all has made the remote name the default.
  if (remote) {
    if (toggle)
      node->flags |= kNodeUseRemote;
    else
      node->flags &= ~kNodeUseRemote;
  } else {
    if (!set_string(&node->outfile, name)) return OPTERR_NO_MEMORY;
    // An explicit file name must win over a remote-name default, so the flag is cleared here as
    // well.
    node->flags &= ~kNodeUseRemote;
  }
  node->flags |= kNodeOutputSet;
  return OPTERR_OK;
}

// -T: the n-th upload file goes to the n-th URL; an empty name means "no
// upload" for that URL.
OptionError add_upload(ToolConfig *config, const char *name) {
  // The node is chosen by the missing kNodeUploadSet flag, not by whether it has an infile,
  // because a node with an empty -T name never gets one.
  UrlNode *node =
      find_node_without(config, &config->url_out_cursor, kNodeUploadSet);
  if (!node) return OPTERR_NO_MEMORY;
  if (*name) {
    if (!set_string(&node->infile, name)) return OPTERR_NO_MEMORY;
  } else {
    // With -T "" -T b the first node is marked as having no upload and the second gets "b". Both
    // must end up with kNodeUploadSet, otherwise "b" would land on the node that was meant to stay
    // empty.
    node->flags |= kNodeNoUpload;
  }
  node->flags |= kNodeUploadSet;
  return OPTERR_OK;
}

// -v, --trace and --trace-ascii share the trace destination; a later one
// replaces an earlier one of another kind, with a warning.
OptionError set_trace(ToolConfig *config, long type, const char *file) {
  // Repeating the same kind only replaces the file and gives no warning. With --trace a
  // --trace-ascii b the types differ, so the warning names --trace-ascii, the later one, and the
  // trace goes to b.
  if (config->trace_type && config->trace_type != type) {
    const char *which = type == kTraceBinary  ? "--trace"
                        : type == kTraceAscii ? "--trace-ascii"
                                              : "-v/--verbose";
    warn(config, "%s overrides an earlier trace/verbose option\n", which);
  }
  if (!set_string(&config->trace_file, file)) return OPTERR_NO_MEMORY;
  // Set after the file name, so a failed copy does not switch the kind of trace.
  config->trace_type = type;
  return OPTERR_OK;
}

OptionError set_verbose(ToolConfig *config, bool toggle) {
  if (!toggle) {
    // Turns off any kind of trace, including one from --trace or --trace-ascii. The file name
    // stays in trace_file, but the type now says that there is no trace.
    config->trace_type = kTraceNone;
    return OPTERR_OK;
  }
  // "%" names the error stream as the trace destination.
  return set_trace(config, kTracePlain, "%");
}

// --stderr: "-" is standard output, anything else a file opened for
// writing that replaces an earlier one.
OptionError set_error_stream(ToolConfig *config, const char *name) {
  // The new stream is opened into a local first, so the old one stays in use if the open fails.
  FILE *stream = nullptr;
  if (strcmp(name, "-") == 0) {
    stream = stdout;
  } else {
    stream = fopen(name, "wt");
    if (!stream) {
      warn(config, "Failed to open %s!\n", name);
      // A file that cannot be opened costs only a warning. The option counts as applied and the
      // previous error stream is kept.
      return OPTERR_OK;
    }
  }
  // Only a stream opened by an earlier --stderr is closed. The flag records that ownership, so
  // standard output and the initial stream are never closed here.
  if (config->error_stream_fopened && config->error_stream)
    fclose(config->error_stream);
  config->error_stream = stream;
  // Must follow the close above, which still needs the flag of the old stream.
  config->error_stream_fopened = stream != stdout;
  return OPTERR_OK;
}

// -w: the format itself, or "@file" whose lines are joined.
OptionError set_write_out(ToolConfig *config, const char *argument) {
  if (argument[0] != '@') return store(&config->write_out, argument);
  const char *name = argument + 1;
  // Zero-filled because the open may fail: the length is then 0, which leads to the warning below,
  // and the free at the end receives a null pointer.
  FileBytes file{};
  FILE *stream = open_argument_file(name);
  if (stream) {
    bool read = read_all_bytes(stream, &file);
    close_argument_file(stream);
    if (!read) return OPTERR_NO_MEMORY;
  }
  OptionError result = OPTERR_OK;
  // An unopened file and an empty one end up here alike. The warning is followed by dropping any
  // earlier format, so a failed -w @file does not leave the previous -w in force.
  if (!file.length) {
    warn(config, "Failed to read %s", name);
    result = store(&config->write_out, nullptr);
  } else {
    // The joined text is a new string that the configuration takes over directly, which is why the
    // old one is freed by hand instead of going through store.
    char *text = join_cut_lines(file.data, file.length);
    if (text) {
      free(config->write_out);
      config->write_out = text;
    } else {
      result = OPTERR_NO_MEMORY;
    }
  }
  free(file.data);
  return result;
}

// -u and -U: the text is stored, blanked where it stood, and completed
// with a typed password when it has none.
OptionError set_credentials(char **field, char *argument, const char *kind) {
  // The order matters: the text is copied first, then blanked, and only then is the result
  // checked. That way the secret is removed from the argument even when the copy failed.
  OptionError result = store(field, argument);
  blank_argument(argument);
  if (result) return result;
  // Works on the stored copy through field, since the argument holds only spaces by now. The kind,
  // "host" or "proxy", tells which of the two credentials is being completed.
  prompt_password(kind, field);
  return OPTERR_OK;
}

// -E: "certificate[:password]".
OptionError set_cert(ToolConfig *config, char *argument) {
  OptionError result = OPTERR_OK;
  // The first colon splits the text, so "client.pem:se:cret" gives the certificate "client.pem"
  // and the password "se:cret". A trailing colon stores an empty password.
  char *colon = strchr(argument, ':');
  if (colon) {
    // The part before the colon is copied by length, leaving the argument unmodified until it is
    // blanked as a whole at the end.
    char *cert = strndup(argument, static_cast<size_t>(colon - argument));
    if (!cert) {
      result = OPTERR_NO_MEMORY;
    } else {
      free(config->cert);
      config->cert = cert;
      result = store(&config->key_password, colon + 1);
    }
  } else {
    // Without a colon the password field is left alone, so one given earlier with --pass still
    // applies.
    result = store(&config->cert, argument);
  }
  // Reached on all paths, including a failed copy, so the password does not stay visible after an
  // error.
  blank_argument(argument);
  return result;
}

// The SOCKS options share these two fields, so the last one given decides both the kind and the
// address.
OptionError set_socks(ToolConfig *config, const char *proxy, long type) {
  config->socks_type = type;
  return store(&config->socks_proxy, proxy);
}

OptionError set_form(ToolConfig *config, const char *argument, bool literal) {
  // form_post and form_last are the head and tail of one list, which lets repeated -F and
  // --form-string arguments add their parts in the order given.
  int err = parse_form_field(config, argument, &config->form_post,
                             &config->form_last, literal);
  // The detailed FormError is folded into OPTERR_BAD_USE, because the form parser has already
  // warned about what was wrong.
  if (err) return OPTERR_BAD_USE;
  // Checked after the part was added, so a clash with another kind of request is reported with the
  // part already in the list.
  if (!set_request_kind(config, kRequestFormPost, &config->request_kind))
    return OPTERR_BAD_USE;
  return OPTERR_OK;
}

OptionError set_number(long *field, const char *argument) {
  return parse_number(argument, field);
}

// Options without a short letter whose code starts with '*'.
OptionError apply_star_option(const OptionUse &use, ToolConfig *config) {
  const char *arg = use.argument;
  const bool toggle = use.toggle;
  // The second code character is only unique within its group: 'a' is --random-file here and
  // --ftp-ssl among the '$' options. A new code needs a table entry and a case in the matching
  // function.
  switch (use.subletter) {
    case '\0':  // --url
      return add_url(config, arg);
    case 'a':  // --random-file
      return store(&config->random_file, arg);
    case 'b':  // --egd-file
      return store(&config->egd_file, arg);
    case 'c':  // --connect-timeout
      // One argument fills two fields, the seconds and the milliseconds value; --max-time does the
      // same with its own pair.
      return parse_seconds(arg, &config->connect_timeout, &config->connect_timeout_ms);
    case 'd':  // --ciphers
      return store(&config->cipher_list, arg);
    case 'e':  // --disable-epsv
      config->disable_epsv = toggle;
      return OPTERR_OK;
    case 'E':  // --epsv
      // The opposite spelling of the same setting. --no-epsv has toggle false and so sets
      // disable_epsv, just like --disable-epsv; whichever comes last wins.
      config->disable_epsv = !toggle;
      return OPTERR_OK;
    case 'g':  // --trace
      return set_trace(config, kTraceBinary, arg);
    case 'h':  // --trace-ascii
      return set_trace(config, kTraceAscii, arg);
    case 'i': {  // --limit-rate
      // Parsed into a local so that a bad rate leaves both limits as they were. One argument then
      // limits sending and receiving alike.
      plix_off_t rate = 0;
      OptionError err = parse_rate(config, arg, &rate);
      if (err) return err;
      config->send_rate = rate;
      config->recv_rate = rate;
      return OPTERR_OK;
    }
    case 'j':  // --compressed
      config->compressed = toggle;
      return OPTERR_OK;
    case 'k':  // --digest
      // The HTTP methods are bits of one set and add up: --digest --basic leaves both allowed, and
      // a later --no-digest takes away only the digest bit.
      set_bit(&config->http_auth, PLIXAUTH_DIGEST, toggle);
      return OPTERR_OK;
    case 'l':  // --negotiate
      // Support is needed only for turning the method on. The "no-" form merely clears a bit and
      // is accepted with a library that lacks it.
      if (toggle && !has_feature(kFeatureGssNegotiate))
        return OPTERR_NOT_SUPPORTED;
      set_bit(&config->http_auth, PLIXAUTH_GSSNEGOTIATE, toggle);
      return OPTERR_OK;
    case 'm':  // --ntlm
      if (toggle && !has_feature(kFeatureNtlm)) return OPTERR_NOT_SUPPORTED;
      set_bit(&config->http_auth, PLIXAUTH_NTLM, toggle);
      return OPTERR_OK;
    case 'n':  // --basic
      set_bit(&config->http_auth, PLIXAUTH_BASIC, toggle);
      return OPTERR_OK;
    case 'o':  // --anyauth
      // Replaces the whole set instead of adding a bit. --no-anyauth leaves the set untouched,
      // since there is no single bit to clear.
      if (toggle) config->http_auth = PLIXAUTH_ANY;
      return OPTERR_OK;
    case 'q':  // --ftp-create-dirs
      config->ftp_create_dirs = toggle;
      return OPTERR_OK;
    case 'r':  // --create-dirs (the "no-" form too)
      config->create_dirs = true;
      return OPTERR_OK;
    case 's':  // --max-redirs
      return set_number(&config->max_redirs, arg);
    case 't':  // --proxy-ntlm
      // Here the "no-" form is refused too when the library lacks NTLM, unlike --no-ntlm above.
      if (!has_feature(kFeatureNtlm)) return OPTERR_NOT_SUPPORTED;
      config->proxy_ntlm = toggle;
      return OPTERR_OK;
    case 'u':  // --crlf (the "no-" form too)
      config->crlf = true;
      return OPTERR_OK;
    case 'v':  // --stderr
      return set_error_stream(config, arg);
    case 'w':  // --interface
      return store(&config->interface_name, arg);
    case 'x':  // --krb, --krb4
      // Either of the two Kerberos features is enough; the option is refused only when both are
      // missing.
      if (!has_feature(kFeatureKrb4) && !has_feature(kFeatureGssNegotiate))
        return OPTERR_NOT_SUPPORTED;
      return store(&config->krb_level, arg);
    case 'y':  // --max-filesize
      return parse_offset(arg, &config->max_filesize);
    case 'z':  // --disable-eprt
      config->disable_eprt = toggle;
      return OPTERR_OK;
    case 'Z':  // --eprt
      config->disable_eprt = !toggle;
      return OPTERR_OK;
  }
  return OPTERR_UNKNOWN;
}

// Options without a short letter whose code starts with '$'.
OptionError apply_dollar_option(const OptionUse &use, ToolConfig *config) {
  const char *arg = use.argument;
  const bool toggle = use.toggle;
  switch (use.subletter) {
    case 'a':  // --ftp-ssl
      config->ftp_ssl = toggle;
      return OPTERR_OK;
    case 'b':  // --ftp-pasv: passive mode is the absence of a port
      // Shares the field with -P, so whichever of the two comes last decides between active and
      // passive mode.
      return store(&config->ftp_port, nullptr);
    case 'c':  // --socks5, --socks
      return set_socks(config, arg, kSocks5);
    case 'd':  // --tcp-nodelay
      config->tcp_nodelay = toggle;
      return OPTERR_OK;
    case 'e':  // --proxy-digest
      // Each proxy method has a flag of its own, unlike the server methods, which share the
      // http_auth bits.
      config->proxy_digest = toggle;
      return OPTERR_OK;
    case 'f':  // --proxy-basic
      config->proxy_basic = toggle;
      return OPTERR_OK;
    case 'g':  // --retry
      return set_number(&config->retry_count, arg);
    case 'h':  // --retry-delay
      return set_number(&config->retry_delay, arg);
    case 'i':  // --retry-max-time
      return set_number(&config->retry_max_time, arg);
    case 'C':  // --retry-connrefused
      config->retry_connrefused = toggle;
      return OPTERR_OK;
    case 'k':  // --proxy-negotiate
      if (!has_feature(kFeatureGssNegotiate)) return OPTERR_NOT_SUPPORTED;
      config->proxy_negotiate = toggle;
      return OPTERR_OK;
    case 'm':  // --ftp-account
      return store(&config->ftp_account, arg);
    case 'n':  // --proxy-anyauth
      config->proxy_anyauth = toggle;
      return OPTERR_OK;
    case 'o':  // --trace-time
      config->trace_time = toggle;
      return OPTERR_OK;
    case 'p':  // --ignore-content-length
      config->ignore_content_length = toggle;
      return OPTERR_OK;
    case 'q':  // --ftp-skip-pasv-ip
      config->ftp_skip_pasv_ip = toggle;
      return OPTERR_OK;
    case 'r':  // --ftp-method
      config->ftp_file_method = ftp_method_value(config, arg);
      return OPTERR_OK;
    case 's':  // --local-port
      return parse_local_port(config, arg);
    case 't':  // --socks4
      return set_socks(config, arg, kSocks4);
    case 'T':  // --socks4a
      return set_socks(config, arg, kSocks4a);
    case 'u':  // --ftp-alternative-to-user
      return store(&config->ftp_alternative_to_user, arg);
    case 'v':  // --ftp-ssl-reqd
      config->ftp_ssl_required = toggle;
      return OPTERR_OK;
    case 'w':  // --sessionid
      // The field is stored inverted: --no-sessionid has toggle false and sets disable_sessionid
      // to true.
      config->disable_sessionid = !toggle;
      return OPTERR_OK;
    case 'x':  // --ftp-ssl-control
      config->ftp_ssl_control = toggle;
      return OPTERR_OK;
    case 'y':  // --ftp-ssl-ccc
      config->ftp_ssl_ccc = toggle;
      // Mode 1 is only a fallback. With --ftp-ssl-ccc-mode given earlier, the mode it chose is
      // kept, so the two options work in either order.
      if (!config->ftp_ssl_ccc_mode) config->ftp_ssl_ccc_mode = 1;
      return OPTERR_OK;
    case 'j':  // --ftp-ssl-ccc-mode
      // Naming a mode implies the feature, so --ftp-ssl-ccc need not be given as well.
      config->ftp_ssl_ccc = true;
      config->ftp_ssl_ccc_mode = ftp_ccc_mode_value(config, arg);
      return OPTERR_OK;
    case 'z':  // --libplix
      return store(&config->source_output_file, arg);
    case '#':  // --raw
      config->raw = toggle;
      return OPTERR_OK;
    case '0':  // --post301
      config->post301 = toggle;
      return OPTERR_OK;
    case '1':  // --keepalive
      // Inverted like --sessionid: --no-keepalive sets no_keepalive.
      config->no_keepalive = !toggle;
      return OPTERR_OK;
    case '2':  // --socks5-hostname
      return set_socks(config, arg, kSocks5Hostname);
    case '3':  // --keepalive-time
      return set_number(&config->keepalive_time, arg);
    case '4':  // --post302
      config->post302 = toggle;
      return OPTERR_OK;
    case '5':  // --noproxy
      return store(&config->no_proxy, arg);
    case 'D':  // --dns-servers
      return store(&config->dns_servers, arg);
    case 'R':  // --resolve
      // Each use adds one entry, where most string options replace their earlier value.
      return append_to_list(&config->resolve, arg);
    case '8':  // --proxy1.0
      // Writes the same two fields as -x. Both must set the type, or a later proxy would be used
      // with the type of an earlier one.
      config->proxy_type = 1;
      return store(&config->proxy, arg);
  }
  return OPTERR_UNKNOWN;
}

// -E and its variants.
OptionError apply_tls_option(const OptionUse &use, ToolConfig *config) {
  char *arg = use.argument;
  switch (use.subletter) {
    // The short -E always lands here, because short options carry no second code character; the
    // variants are reached by long name only.
    case '\0':  // -E, --cert
      return set_cert(config, arg);
    case 'a':  // --cacert
      return store(&config->ca_cert, arg);
    case 'b':  // --cert-type
      return store(&config->cert_type, arg);
    case 'c':  // --key
      return store(&config->key, arg);
    case 'd':  // --key-type
      return store(&config->key_type, arg);
    case 'e': {  // --pass
      // The same field receives the password part of --cert, so the later of the two wins. It is
      // copied before being blanked, and blanked even if the copy failed.
      OptionError result = store(&config->key_password, arg);
      blank_argument(arg);
      return result;
    }
    case 'f':  // --engine
      // The word "list" sets the flag and is stored as the engine name as well; any other name
      // leaves the flag as it was.
      if (ascii_equal(arg, "list")) config->list_engines = true;
      return store(&config->engine, arg);
    case 'g':  // --capath
      return store(&config->ca_path, arg);
    case 'h':  // --pubkey
      return store(&config->public_key, arg);
    case 'i':  // --hostpubmd5
      // An MD5 digest is 16 bytes, so 32 hexadecimal digits. Only the length is checked here, not
      // the characters.
      if (strlen(arg) != 32) return OPTERR_BAD_USE;
      return store(&config->host_public_md5, arg);
  }
  return OPTERR_UNKNOWN;
}

// Applies one option whose argument, if it takes one, is already in place. It dispatches on the
// first code character, then on the second where several options share a letter. Changes are made
// at once, so the last of several conflicting options usually wins, and options handled before an
// error stay applied.
OptionError apply_option(const OptionUse &use, ToolConfig *config) {
  const char letter = use.entry->code[0];
  char *arg = use.argument;
  const bool toggle = use.toggle;
  switch (letter) {
    case '*':
      return apply_star_option(use, config);
    case '$':
      return apply_dollar_option(use, config);
    case '#':  // --progress-bar
      config->progress_mode = toggle ? 1 : 0;
      return OPTERR_OK;
    case '0':
      // These options share one field, so the last version named is used. The short -0 has no
      // second character and falls to the default.
      switch (use.subletter) {
        case 'a':  // --http1.1
          config->http_version = PLIX_HTTP_VERSION_1_1;
          break;
        case 'b':  // --http2
          config->http_version = PLIX_HTTP_VERSION_2_0;
          break;
        case 'c':  // --http2-prior-knowledge
          config->http_version = PLIX_HTTP_VERSION_2_PRIOR_KNOWLEDGE;
          break;
        default:  // --http1.0
          config->http_version = PLIX_HTTP_VERSION_1_0;
          break;
      }
      return OPTERR_OK;
    // This and the next two cases write one field, so only the last protocol version given is
    // kept.
    case '1':  // --tlsv1
      config->ssl_version = 1;
      return OPTERR_OK;
    case '2':  // --sslv2
      config->ssl_version = 2;
      return OPTERR_OK;
    case '3':  // --sslv3
      config->ssl_version = 3;
      return OPTERR_OK;
    case '4':  // --ipv4
      config->ip_version = 4;
      return OPTERR_OK;
    case '6':  // --ipv6
      config->ip_version = 6;
      return OPTERR_OK;
    case 'a':  // --append
      config->ftp_append = toggle;
      return OPTERR_OK;
    case 'A':  // --user-agent
      return store(&config->user_agent, arg);
    case 'b':  // --cookie: "@file", "name=value" or a file name
      // The "@" test comes first, so "@a=b" names the file "a=b". Without the "@", "a=b" is a
      // cookie and "jar.txt" is a file.
      if (arg[0] == '@') return store(&config->cookie_file, arg + 1);
      if (strchr(arg, '=')) return store(&config->cookie, arg);
      return store(&config->cookie_file, arg);
    case 'B':  // --use-ascii
      config->use_ascii = toggle;
      return OPTERR_OK;
    case 'c':  // --cookie-jar
      return store(&config->cookie_jar, arg);
    case 'C':  // --continue-at
      // "-" leaves the position to be found later; a number gives it outright. Each branch resets
      // resume_from_current, so the last -C decides.
      if (strcmp(arg, "-") == 0) {
        config->resume_from_current = true;
        config->resume_from = 0;
      } else {
        OptionError err = parse_offset(arg, &config->resume_from);
        // Returning here keeps a bad number from switching resuming on.
        if (err) return err;
        config->resume_from_current = false;
      }
      config->use_resume = true;
      return OPTERR_OK;
    case 'd':  // --data, --data-ascii, --data-binary, --data-urlencode
      switch (use.subletter) {
        case 'b':
          return add_post_data(config, PostDataKind::kBinary, arg);
        case 'e':
          return add_post_data(config, PostDataKind::kUrlEncode, arg);
        // Takes both the plain -d and --data-ascii, which mean the same.
        default:
          return add_post_data(config, PostDataKind::kText, arg);
      }
    case 'D':  // --dump-header
      return store(&config->header_file, arg);
    case 'e': {  // --referer, with ";auto" for automatic referers
      // For "page;auto" the first 4 characters are kept as the referer and automatic referers are
      // turned on. A bare ";auto" stores an empty referer. Text after ";auto" is dropped, and a
      // later -e without it turns the automatic mode off again.
      char *automatic = strstr(arg, ";auto");
      config->auto_referer = automatic != nullptr;
      if (!automatic) return store(&config->referer, arg);
      char *referer = strndup(arg, static_cast<size_t>(automatic - arg));
      if (!referer) return OPTERR_NO_MEMORY;
      free(config->referer);
      config->referer = referer;
      return OPTERR_OK;
    }
    case 'E':
      return apply_tls_option(use, config);
    case 'f':  // --fail
      config->fail_on_error = toggle;
      return OPTERR_OK;
    case 'F':  // --form, --form-string
      // Only --form-string has the code "Fs", so 's' selects literal content; plain -F has '\0'
      // here.
      return set_form(config, arg, use.subletter == 's');
    case 'g':  // --globoff
      config->glob_off = toggle;
      return OPTERR_OK;
    case 'G':  // --get
      config->use_http_get = true;
      return OPTERR_OK;
    case 'h':  // --help
      if (toggle) {
        print_help();
        // Not a failure, but nonzero, so it ends a cluster at once: in "-hv" the v is never
        // reached. --no-help does nothing.
        return OPTERR_HELP_SHOWN;
      }
      return OPTERR_OK;
    case 'H':  // --header
      return append_to_list(&config->headers, arg);
    case 'i':  // --include
      config->include_headers = toggle;
      return OPTERR_OK;
    case 'I':  // --head
      config->no_body = toggle;
      // --no-head asks for a GET instead. A refusal means that the kind clashes with one chosen by
      // an earlier option, such as -F.
      if (!set_request_kind(config, toggle ? kRequestHead : kRequestGet,
                            &config->request_kind))
        return OPTERR_BAD_USE;
      return OPTERR_OK;
    case 'j':  // --junk-session-cookies
      config->cookie_session = toggle;
      return OPTERR_OK;
    case 'k':  // --insecure
      config->insecure = toggle;
      return OPTERR_OK;
    case 'K':  // --config
      // Any nonzero result becomes a warning, and parsing of the remaining options goes on.
      if (read_config_file(arg, config))
        warn(config, "error trying read config from the '%s' file\n", arg);
      return OPTERR_OK;
    case 'l':  // --list-only
      config->list_only = toggle;
      return OPTERR_OK;
    case 'L':  // --location, --location-trusted
      config->follow_location = toggle;
      // --location-trusted follows redirects and also lifts the limit on credentials. Plain -L
      // leaves that second setting as it was.
      if (use.subletter == 't') config->unrestricted_auth = toggle;
      return OPTERR_OK;
    case 'm':  // --max-time
      return parse_seconds(arg, &config->max_time, &config->max_time_ms);
    case 'M':  // --manual
      if (toggle) {
        print_manual();
        return OPTERR_HELP_SHOWN;
      }
      return OPTERR_OK;
    case 'n':  // --netrc, --netrc-optional
      if (use.subletter == 'o')
        config->netrc_optional = toggle;
      else
        config->netrc = toggle;
      return OPTERR_OK;
    case 'N':  // --buffer; the short -N always turns buffering off
      // The table holds the positive name "buffer", so --no-buffer arrives with toggle false and
      // gives true. The short -N arrives with toggle true but must also give true, which is why
      // long_form has to be checked.
      config->no_buffer = use.long_form ? !toggle : true;
      return OPTERR_OK;
    case 'o':  // --output
      return add_output(config, arg, false, toggle);
    case 'O':
      if (use.subletter == 'a') {  // --remote-name-all
        // Sets a default for nodes instead of claiming the output slot of one, as -O does below.
        config->default_node_flags = toggle ? kNodeUseRemote : 0;
        return OPTERR_OK;
      }
      return add_output(config, nullptr, true, toggle);  // --remote-name
    case 'p':  // --proxytunnel
      config->proxy_tunnel = toggle;
      return OPTERR_OK;
    case 'P':  // --ftpport, --ftp-port
      return store(&config->ftp_port, arg);
    case 'q':  // --disable: only meaningful as the first argument
      return OPTERR_OK;
    case 'Q':  // --quote: "-cmd" after, "+cmd" just before, else before
      // The prefix picks the list and is cut off: "-DELE old" puts "DELE old" in post_quote.
      if (arg[0] == '-') return append_to_list(&config->post_quote, arg + 1);
      if (arg[0] == '+') return append_to_list(&config->pre_quote, arg + 1);
      return append_to_list(&config->quote, arg);
    case 'r':  // --range
      return store_range(config, arg);
    case 'R':  // --remote-time
      config->remote_time = toggle;
      return OPTERR_OK;
    case 's':  // --silent
      config->mute = toggle;
      config->no_progress = toggle;
      // Silence also hides errors, so the order counts: "-sS" ends with show_error true, "-Ss"
      // with false. --no-silent undoes all three settings.
      config->show_error = !toggle;
      return OPTERR_OK;
    case 'S':  // --show-error
      config->show_error = toggle;
      return OPTERR_OK;
    case 't':  // --telnet-options
      return append_to_list(&config->telnet_options, arg);
    case 'T':  // --upload-file
      return add_upload(config, arg);
    case 'u':  // --user
      return set_credentials(&config->user_password, arg, "host");
    case 'U':  // --proxy-user
      return set_credentials(&config->proxy_user_password, arg, "proxy");
    case 'v':  // --verbose
      return set_verbose(config, toggle);
    case 'V':  // --version
      if (toggle) {
        print_version();
        return OPTERR_HELP_SHOWN;
      }
      return OPTERR_OK;
    case 'w':  // --write-out
      return set_write_out(config, arg);
    case 'x':  // --proxy
      // Puts the type back after an earlier --proxy1.0, since both options share the proxy field.
      config->proxy_type = 0;
      return store(&config->proxy, arg);
    case 'X':  // --request, --http-request
      return store(&config->custom_request, arg);
    case 'Y': {  // --speed-limit
      OptionError err = set_number(&config->low_speed_limit, arg);
      // A limit needs a period to be measured over, so 30 is filled in when none is set. "-Y 100"
      // gives 100 and 30; a following "-y 10" replaces the 30, and the reverse order ends with the
      // same pair.
      if (!err && !config->low_speed_time) config->low_speed_time = 30;
      return err;
    }
    case 'y': {  // --speed-time
      OptionError err = set_number(&config->low_speed_time, arg);
      // The counterpart of -Y: a period alone gets a limit of 1. Zero counts as unset in both
      // cases.
      if (!err && !config->low_speed_limit) config->low_speed_limit = 1;
      return err;
    }
    case 'z':  // --time-cond
      // The current time is handed in for working out the date in the argument.
      set_time_condition(config, arg, time(nullptr));
      return OPTERR_OK;
    case 'Z':
      if (use.subletter == 'a') {  // --parallel-max
        // Read into a local so that a number out of range leaves parallel_max unchanged. Both ends
        // are allowed: 1 and kParallelMaxLimit pass, 0 is refused.
        long most = 0;
        OptionError err = set_number(&most, arg);
        if (err) return err;
        if (most < 1 || most > kParallelMaxLimit) return OPTERR_BAD_NUMBER;
        config->parallel_max = most;
        return OPTERR_OK;
      }
      config->parallel = toggle;  // --parallel
      return OPTERR_OK;
  }
  // Reached when a table entry has no case of its own.
  return OPTERR_UNKNOWN;
}

// Looks a long name (or an unambiguous abbreviation of one) up.
OptionError find_long_option(const char *name, const OptionEntry **found) {
  // The full length of the word is compared, and nothing is split at "=", so "--output=x" is not a
  // spelling of "--output x" and is unknown.
  const size_t length = strlen(name);
  int hits = 0;
  const OptionEntry *last_hit = nullptr;
  for (int i = 0; i < kOptionTableSize; i++) {
    const OptionEntry &entry = kOptionTable[i];
    if (!ascii_nequal(entry.long_name, name, length)) continue;
    // An exact name wins even after longer names have matched: for "head" the scan counts "header"
    // first, then stops at "head". Without this test "head" would be ambiguous.
    if (ascii_equal(entry.long_name, name)) {  // exact: no ambiguity
      *found = &entry;
      return OPTERR_OK;
    }
    // Names are counted, not options, so "kr" is ambiguous although krb and krb4 share one code.
    // "con" matches connect-timeout, continue-at and config, while "conn" matches only the first.
    hits++;
    last_hit = &entry;
  }
  if (hits > 1) return OPTERR_AMBIGUOUS;
  if (hits == 0) return OPTERR_UNKNOWN;
  *found = last_hit;
  return OPTERR_OK;
}

OptionError parse_long(char *word, char *next_word, bool *used_next,
                       ToolConfig *config) {
  // The dashes are optional, so a bare name such as "url" is accepted too.
  if (word[0] == '-' && word[1] == '-') word += 2;
  bool toggle = true;
  // No table name starts with "no-", so the prefix can be cut before the lookup; "noproxy" lacks
  // the dash and stays whole. Abbreviations work after it as well: "no-buf" finds buffer.
  if (strncmp(word, "no-", 3) == 0) {
    word += 3;
    toggle = false;
  }
  const OptionEntry *entry = nullptr;
  OptionError err = find_long_option(word, &entry);
  if (err) return err;

  // For a one-letter code the second character is the string's terminator, which gives the '\0'
  // that marks the plain option.
  OptionUse use{entry, entry->code[1], nullptr, toggle, true};
  if (entry->takes_argument) {
    // Only a missing word is an error. A next word that starts with a dash is still taken as the
    // argument.
    if (!next_word) return OPTERR_NEEDS_ARGUMENT;
    use.argument = next_word;
    *used_next = true;
  }
  return apply_option(use, config);
}

// Returns the first entry for the letter, which is why the plain code must stand before its
// two-character variants in the table.
const OptionEntry *find_short_option(char letter) {
  // '*' and '$' only group options that have no short form.
  if (letter == '*' || letter == '$') return nullptr;
  for (int i = 0; i < kOptionTableSize; i++) {
    if (kOptionTable[i].code[0] == letter) return &kOptionTable[i];
  }
  return nullptr;
}

OptionError parse_cluster(char *letters, char *next_word, bool *used_next,
                          ToolConfig *config) {
  // Walks letters such as "sSo" one by one. Flags are applied as they are met, so those before an
  // unknown letter remain in effect.
  for (char *p = letters; *p; p++) {
    const OptionEntry *entry = find_short_option(*p);
    if (!entry) return OPTERR_UNKNOWN;
    OptionUse use{entry, '\0', nullptr, true, false};
    bool ends_cluster = false;
    if (entry->takes_argument) {
      // The rest of the word is the argument if there is any: "-ofile" gives "file", while "-so"
      // followed by "file" takes the next word.
      if (p[1]) {
        use.argument = p + 1;
      } else {
        if (!next_word) return OPTERR_NEEDS_ARGUMENT;
        use.argument = next_word;
        *used_next = true;
      }
      // The argument has used up the rest of the word, so its characters must not be read as
      // further letters.
      ends_cluster = true;
    }
    OptionError err = apply_option(use, config);
    if (err || ends_cluster) return err;
  }
  return OPTERR_OK;
}

}  // namespace

// Takes writable words because secrets in them are overwritten. *used_next tells the caller to
// skip the next word, and it may be true even when an error is returned, since it is set before
// the option is applied.
OptionError parse_option_in_place(char *word, char *next_word,
                                  bool *used_next, ToolConfig *config) {
  *used_next = false;
  // One dash means a cluster; two dashes or none mean a long name. A lone "-" is an empty cluster
  // and returns OPTERR_OK without changing anything.
  if (word[0] == '-' && word[1] != '-')
    return parse_cluster(word + 1, next_word, used_next, config);
  return parse_long(word, next_word, used_next, config);
}

// For callers whose words must stay unchanged. Blanking then hits only the copies made here, so
// the caller's own text keeps its secrets.
OptionError parse_option(const char *word, const char *next_word,
                         bool *used_next, ToolConfig *config) {
  *used_next = false;
  char *word_copy = strdup(word);
  // A missing next word stays null, so that an option needing one still reports
  // OPTERR_NEEDS_ARGUMENT.
  char *next_copy = next_word ? strdup(next_word) : nullptr;
  OptionError result = OPTERR_NO_MEMORY;
  // A null next_copy is a failed copy only if there was a next word, hence the second half of the
  // test.
  if (word_copy && (next_copy || !next_word))
    result = parse_option_in_place(word_copy, next_copy, used_next, config);
  // Both copies go away here, so the configuration must not hold pointers into the words it was
  // given.
  free(word_copy);
  free(next_copy);
  return result;
}

// Returns fragments meant to follow the option's name, as in "--con is ambiguous". They are
// literals and must not be freed.
const char *option_error_text(int code) {
  switch (code) {
    case OPTERR_AMBIGUOUS:
      return "is ambiguous";
    case OPTERR_UNKNOWN:
      return "is unknown";
    case OPTERR_NEEDS_ARGUMENT:
      return "requires parameter";
    case OPTERR_BAD_USE:
      return "is badly used here";
    case OPTERR_TRAILING_GARBAGE:
      return "had unsupported trailing garbage";
    case OPTERR_BAD_NUMBER:
      return "expected a proper numerical parameter";
    case OPTERR_NOT_SUPPORTED:
      return "the installed libplix version doesn't support this";
    case OPTERR_NO_MEMORY:
      return "out of memory";
  }
  // OPTERR_HELP_SHOWN has no text of its own and would land here, so callers should handle it
  // before asking for a message.
  return "unknown error";
}
