// --help and --version output.

#include "tool_help.h"

#include "plix/plix.h"

namespace {

// One option line of --help, in alphabetical order of the long name.
struct HelpLine {
  // The test in write_help is for the zero character, not the digit: '0' of --http1.0 is an
  // ordinary letter there and prints as " -0/--http1.0", while '\0' selects the form without a
  // letter.
  char short_letter;        // '\0' when the option has none
  // Printed as it stands, dashes included. write_help puts four characters in front of it in a
  // 64-byte buffer, so with the terminator a name may have at most 59 characters. The longest now,
  // that of --ftp-method, has 39.
  const char *name;         // "--name" and the argument placeholder
  // Passed to the formatter as an argument and never as the format, so a percent sign here needs
  // no doubling. It is not wrapped: a long description makes a long output line.
  const char *description;  // with the protocol marker where one applies
};

// Rows are printed in the order they stand here, since nothing sorts them, so a new option has to
// be inserted at its place. The table feeds only the help text: a row here does not make the
// parser accept the option, which takes its words from kOptionTable.
constexpr HelpLine kHelpLines[] = {
    {'\0', "--anyauth", "Let plix pick the safest HTTP authentication (H)"},
    {'a', "--append", "Append to the remote file on upload (F)"},
    {'\0', "--basic", "Use HTTP Basic authentication (H)"},
    {'\0', "--cacert <file>", "CA certificates to verify the peer with (SSL)"},
    {'\0', "--capath <directory>", "Directory of CA certificates (SSL)"},
    {'E', "--cert <cert[:passwd]>", "Client certificate and its password (SSL)"},
    {'\0', "--cert-type <type>", "Certificate file type: DER, PEM or ENG (SSL)"},
    {'\0', "--ciphers <list>", "TLS ciphers to allow (SSL)"},
    {'\0', "--compressed", "Ask for a compressed response (H)"},
    {'K', "--config <file>", "Read options from <file>; \"-\" reads stdin"},
    {'\0', "--connect-timeout <seconds>", "Time allowed for connecting (\"0.5\" too)"},
    {'C', "--continue-at <offset>", "Resume at <offset>; \"-\" finds it out"},
    {'b', "--cookie <name=string/file>", "Send cookies, or read them from a file (H)"},
    {'c', "--cookie-jar <file>", "Save cookies to <file> after the run (H)"},
    {'\0', "--create-dirs", "Create the directories a local output path needs"},
    {'\0', "--crlf", "Turn line feeds into CRLF on upload"},
    {'d', "--data <data>", "Send <data> in a POST request; @file reads it (H)"},
    {'\0', "--data-ascii <data>", "The same as --data (H)"},
    {'\0', "--data-binary <data>", "POST data sent exactly as given or read (H)"},
    {'\0', "--data-urlencode <name=data/name@file>", "POST data URL-encoded (H)"},
    {'\0', "--digest", "Use HTTP Digest authentication (H)"},
    {'\0', "--disable-eprt", "Do not try EPRT or LPRT for active mode (F)"},
    {'\0', "--disable-epsv", "Do not try EPSV for passive mode (F)"},
    {'\0', "--dns-servers <addresses>", "DNS servers to use instead of the system's"},
    {'D', "--dump-header <file>", "Write the received headers to <file>"},
    {'\0', "--egd-file <file>", "Entropy-gathering socket to seed from (SSL)"},
    {'\0', "--engine <engine>", "Crypto engine to use; \"list\" shows them (SSL)"},
    {'f', "--fail", "Fail silently (no output at all) on HTTP errors (H)"},
    {'F', "--form <name=content>", "Send a multipart form field (H)"},
    {'\0', "--form-string <name=string>", "Form field taken literally (H)"},
    {'\0', "--ftp-account <data>", "Answer to the server's ACCT request (F)"},
    {'\0', "--ftp-alternative-to-user <cmd>", "Command sent if USER fails (F)"},
    {'\0', "--ftp-create-dirs", "Create missing remote directories (F)"},
    {'\0', "--ftp-method [multicwd/nocwd/singlecwd]", "How to reach a remote file (F)"},
    {'\0', "--ftp-pasv", "Use passive mode for data (F)"},
    {'P', "--ftp-port <address>", "Use active mode from <address> (F)"},
    {'\0', "--ftp-skip-pasv-ip", "Ignore the address in the PASV reply (F)"},
    {'\0', "--ftp-ssl", "Try TLS for the FTP transfer (F)"},
    {'\0', "--ftp-ssl-ccc", "Drop TLS on the control line after login (F)"},
    {'\0', "--ftp-ssl-ccc-mode [active/passive]", "Who closes TLS for CCC (F)"},
    {'\0', "--ftp-ssl-control", "TLS for the login only, clear data (F)"},
    {'\0', "--ftp-ssl-reqd", "Insist on TLS for the FTP transfer (F)"},
    {'G', "--get", "Send the -d data in the URL of a GET request (H)"},
    {'g', "--globoff", "Take {} and [] in URLs literally"},
    {'H', "--header <line>", "Extra header line to send (H)"},
    {'I', "--head", "Fetch only the headers (H/F)"},
    {'h', "--help", "Show this list and exit"},
    {'\0', "--hostpubmd5 <md5>", "MD5 of the host's public key, 32 hex digits"},
    {'0', "--http1.0", "Speak HTTP 1.0 (H)"},
    {'\0', "--http1.1", "Speak HTTP 1.1 (H)"},
    {'\0', "--http2", "Speak HTTP/2, offered through ALPN over TLS (H)"},
    {'\0', "--http2-prior-knowledge", "Speak HTTP/2 from the first byte (H)"},
    {'\0', "--ignore-content-length", "Do not trust the Content-Length header (H)"},
    {'i', "--include", "Put the response headers in the output (H/F)"},
    {'k', "--insecure", "Accept a peer certificate that fails to verify (SSL)"},
    {'\0', "--interface <name>", "Local interface or address to send from"},
    {'4', "--ipv4", "Resolve names to IPv4 addresses only"},
    {'6', "--ipv6", "Resolve names to IPv6 addresses only"},
    {'j', "--junk-session-cookies", "Drop session cookies read from files (H)"},
    {'\0', "--keepalive-time <seconds>", "Idle time before keep-alive probes"},
    {'\0', "--key <key>", "Private key file (SSL)"},
    {'\0', "--key-type <type>", "Private key type: DER, PEM or ENG (SSL)"},
    {'\0', "--krb <level>", "Kerberos security level: clear, safe, private (F)"},
    {'\0', "--libplix <file>", "Write a C program that does this transfer"},
    {'\0', "--limit-rate <rate>", "Highest transfer speed, with G, M, K or B"},
    {'l', "--list-only", "List names only (F)"},
    {'\0', "--local-port <num>[-num]", "Local port, or range of ports, to use"},
    {'L', "--location", "Follow redirects (H)"},
    {'\0', "--location-trusted", "Follow redirects, sending credentials on (H)"},
    {'M', "--manual", "Show the full manual and exit"},
    {'\0', "--max-filesize <bytes>", "Refuse files larger than <bytes>"},
    {'\0', "--max-redirs <num>", "Follow at most <num> redirects (H)"},
    {'m', "--max-time <seconds>", "Time allowed for the whole transfer (\"0.5\" too)"},
    {'\0', "--negotiate", "Use HTTP GSS-Negotiate authentication (H)"},
    {'n', "--netrc", "Take the login from the netrc file"},
    {'\0', "--netrc-optional", "Take the login from netrc when it has one"},
    {'N', "--no-buffer", "Write received data out at once"},
    {'\0', "--no-keepalive", "Do not enable TCP keep-alive probes"},
    {'\0', "--no-sessionid", "Do not reuse TLS sessions (SSL)"},
    {'\0', "--noproxy <hosts>", "Hosts reached without a proxy"},
    {'\0', "--ntlm", "Use HTTP NTLM authentication (H)"},
    {'o', "--output <file>", "Write output to <file> instead of stdout"},
    {'Z', "--parallel", "Run the transfers at the same time"},
    {'\0', "--parallel-max <num>", "At most <num> transfers at once (1-300, default 50)"},
    {'\0', "--pass <pass>", "Pass phrase of the private key (SSL)"},
    {'\0', "--post301", "Keep POST after a 301 redirect (H)"},
    {'\0', "--post302", "Keep POST after a 302 redirect (H)"},
    {'#', "--progress-bar", "Show progress as a bar of # signs"},
    {'x', "--proxy <host[:port]>", "Go through this HTTP proxy (port 1080 by default)"},
    {'\0', "--proxy-anyauth", "Let plix pick the proxy authentication (H)"},
    {'\0', "--proxy-basic", "Basic authentication with the proxy (H)"},
    {'\0', "--proxy-digest", "Digest authentication with the proxy (H)"},
    {'\0', "--proxy-negotiate", "GSS-Negotiate authentication with the proxy (H)"},
    {'\0', "--proxy-ntlm", "NTLM authentication with the proxy (H)"},
    {'U', "--proxy-user <user[:password]>", "Login for the proxy"},
    {'\0', "--proxy1.0 <host[:port]>", "Go through this HTTP 1.0 proxy"},
    {'p', "--proxytunnel", "Tunnel through the HTTP proxy with CONNECT"},
    {'\0', "--pubkey <key>", "Public key file for SSH"},
    {'Q', "--quote <cmd>", "Send <cmd> to the server before the transfer (F)"},
    {'\0', "--random-file <file>", "File to seed the random generator (SSL)"},
    {'r', "--range <range>", "Fetch only bytes <range> (H/F)"},
    {'\0', "--raw", "Pass content and transfer codings through (H)"},
    {'e', "--referer <URL>", "Referer to send; \";auto\" sets it on redirects (H)"},
    {'O', "--remote-name", "Write output to a file named as the remote file"},
    {'\0', "--remote-name-all", "Use the remote file name for all URLs"},
    {'R', "--remote-time", "Give the local file the remote file's time"},
    {'X', "--request <command>", "Request method or command to use"},
    {'\0', "--resolve <host:port:address>", "Use <address> for <host> and <port>"},
    {'\0', "--retry <num>", "Retry transient failures <num> times"},
    {'\0', "--retry-connrefused", "With --retry, retry refused connections too"},
    {'\0', "--retry-delay <seconds>", "Wait this long between retries"},
    {'\0', "--retry-max-time <seconds>", "Stop retrying after this long"},
    {'S', "--show-error", "Show error. With -s, make plix show errors when they occur"},
    {'s', "--silent", "Silent mode. Don't output anything"},
    {'\0', "--socks4 <host[:port]>", "Go through this SOCKS4 proxy"},
    {'\0', "--socks4a <host[:port]>", "Go through this SOCKS4a proxy"},
    {'\0', "--socks5 <host[:port]>", "Go through this SOCKS5 proxy"},
    {'\0', "--socks5-hostname <host[:port]>", "SOCKS5 proxy resolving the names"},
    {'Y', "--speed-limit <rate>", "Abort below <rate> bytes/s for -y seconds"},
    {'y', "--speed-time <seconds>", "How long the speed may stay low (30)"},
    {'2', "--sslv2", "Use SSL version 2 (SSL)"},
    {'3', "--sslv3", "Use SSL version 3 (SSL)"},
    {'\0', "--stderr <file>", "Send error messages to <file>; \"-\" is stdout"},
    {'\0', "--tcp-nodelay", "Send small packets at once (TCP_NODELAY)"},
    {'t', "--telnet-option <OPT=val>", "Set a TELNET option"},
    {'z', "--time-cond <time>", "Transfer only if newer than <time>; -/= change it"},
    {'1', "--tlsv1", "Use TLS version 1 (SSL)"},
    {'\0', "--trace <file>", "Write a full hex dump of the traffic to <file>"},
    {'\0', "--trace-ascii <file>", "Write a text dump of the traffic to <file>"},
    {'\0', "--trace-time", "Put a time stamp on trace and verbose lines"},
    {'T', "--upload-file <file>", "Upload <file>; \"-\" uploads stdin"},
    {'\0', "--url <URL>", "Set URL to work with"},
    {'B', "--use-ascii", "Transfer in ASCII mode (F)"},
    {'u', "--user <user[:password]>", "Login for the server"},
    {'A', "--user-agent <string>", "User-Agent text to send (H)"},
    {'v', "--verbose", "Make the operation more talkative"},
    {'V', "--version", "Show version number and quit"},
    {'w', "--write-out <format>", "Print <format> after each transfer"},
};

// Descriptions start in this column when the option's name leaves room.
constexpr int kHelpColumn = 20;

// Feature bits of the version record with the names --version shows, in
// the order they are shown.
struct FeatureName {
  // Printed unchanged and followed by one blank, so a name containing a blank would read as two
  // features.
  const char *name;
  // A mask tested with & against the features field of the version record. It should hold a single
  // bit, because a match on any one of several bits would already show the name.
  int bit;
};

// The report knows only the bits listed here: a feature bit without a row is passed over silently.
// Reordering the rows reorders the output and has no other effect, since each row is tested on its
// own.
constexpr FeatureName kFeatureNames[] = {
    {"AsynchDNS", PLIX_VERSION_ASYNCHDNS},
    {"Debug", PLIX_VERSION_DEBUG},
    {"TrackMemory", PLIX_VERSION_TRACKMEMORY},
    {"GSS-Negotiate", PLIX_VERSION_GSSNEGOTIATE},
    {"HTTP2", PLIX_VERSION_HTTP2},
    {"IDN", PLIX_VERSION_IDN},
    {"IPv6", PLIX_VERSION_IPV6},
    {"Largefile", PLIX_VERSION_LARGEFILE},
    {"NTLM", PLIX_VERSION_NTLM},
    {"SPNEGO", PLIX_VERSION_SPNEGO},
    {"SSL", PLIX_VERSION_SSL},
    {"SSPI", PLIX_VERSION_SSPI},
    {"krb4", PLIX_VERSION_KERBEROS4},
    {"libz", PLIX_VERSION_LIBZ},
    {"brotli", PLIX_VERSION_BROTLI},
    {"zstd", PLIX_VERSION_ZSTD},
    {"CharConv", PLIX_VERSION_CONV},
};

}  // namespace

// Gives the host text straight from the library's version record, or a literal when the record or
// its host field is null. The result is therefore never null and can go directly to a %s, as
// write_version does. It is not a copy, and the caller must not free it.
const char *build_host() {
  const plix_version_info_data *info = plix_version_info(PLIXVERSION_NOW);
  return (info && info->host) ? info->host : "unknown";
}

// Returns the whole bit set, for callers to test with the PLIX_VERSION_* masks. write_version does
// not go through here, as it needs other fields of the record too.
int library_features() {
  // The static local is initialised on the first call only, so the library is asked for its record
  // once. What is kept is the pointer: the features field itself is read through it on each call.
  // A null result is kept as well and is not asked for again.
  static const plix_version_info_data *info =
      plix_version_info(PLIXVERSION_NOW);
  // Without a record the answer is 0, which a caller testing a bit cannot tell from a library that
  // lacks the feature.
  return info ? info->features : 0;
}

// Each row is built in two steps: the option part is first formatted into a buffer, then that
// buffer is padded as one unit. Padding the name alone would not do, because the prefix in front
// of it counts towards the column too.
void write_help(FILE *stream) {
  fputs("Usage: plix [options...] <url>\n", stream);
  fputs("Options: (H) means HTTP/HTTPS only, (F) means FTP only\n", stream);
  for (const HelpLine &line : kHelpLines) {
    char head[64];
    // Both forms put exactly four characters before the long name, either blank, dash, letter and
    // slash or four blanks. This keeps the long names aligned whether or not an option has a
    // letter.
    if (line.short_letter)
      plix_msnprintf(head, sizeof(head), " -%c/%s", line.short_letter,
                     line.name);
    else
      plix_msnprintf(head, sizeof(head), "    %s", line.name);
    // The * takes the field width from the argument, 19, and the blank in the format fills the
    // last place before column 20, counted from 0. " -a/--append" has 12 characters and gets 7
    // blanks of padding. The width only pads and never cuts: "    --connect-timeout <seconds>" has
    // 31 characters, so its description simply starts further right, after one blank.
    plix_mfprintf(stream, "%-*s %s\n", kHelpColumn - 1, head,
                  line.description);
  }
  // Written by hand because -q has no long name, and the table form would leave a slash after the
  // letter. The blanks are typed into the string, so a change of kHelpColumn must be repeated
  // here.
  fputs(" -q                 If used as the first parameter disables .plixrc\n",
        stream);
}

void write_version(FILE *stream) {
  const plix_version_info_data *info = plix_version_info(PLIXVERSION_NOW);
  // The first number is a literal of the program, while plix_version() is the library's own text,
  // so the two can differ when program and library come from separate builds. This line needs no
  // record, since build_host does its own null check, and so it is printed in every case.
  plix_mfprintf(stream, "plix 7.19.6 (%s) %s\n", build_host(), plix_version());
  // Everything below reads the record, so without one the report ends after its first line.
  if (!info) return;
  // The second test looks at the first entry, so that an empty list does not leave a label with
  // nothing after it.
  if (info->protocols && info->protocols[0]) {
    fputs("Protocols: ", stream);
    // The list carries no count: a null pointer marks its end, and the loop relies on it.
    for (const char *const *name = info->protocols; *name; name++)
      plix_mfprintf(stream, "%s ", *name);
    fputs("\n", stream);
  }
  // With no bit set the label is left out, as for the protocols.
  if (info->features) {
    fputs("Features: ", stream);
    // Walking the table rather than the bits makes the order of the names independent of the bit
    // values.
    for (const FeatureName &feature : kFeatureNames) {
      if (info->features & feature.bit) plix_mfprintf(stream, "%s ", feature.name);
    }
    fputs("\n", stream);
  }
}

void print_help() { write_help(stdout); }

void print_version() { write_version(stdout); }
