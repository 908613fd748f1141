// URL splitting, protocol handler selection, and the credentials and port
// written in a URL's host part.

#include "core/url.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "core/connection.h"
#include "core/handler.h"
#include "core/sendf.h"
#include "easy_handle.h"
#include "ftp/ftp.h"
#include "http/http.h"
#include "protocols/dict.h"
#include "protocols/file.h"
#include "protocols/tftp.h"
#include "protocols/telnet.h"
#include "support/memory.h"
#include "support/strequal.h"

const Plix_handler Plix_handler_none = {
    .scheme = "<no protocol>",
    .setup = nullptr,
    .do_it = nullptr,
    .done = nullptr,
    .do_more = nullptr,
    .connect_it = nullptr,
    .connecting = nullptr,
    .doing = nullptr,
    .proto_getsock = nullptr,
    .doing_getsock = nullptr,
    .perform_getsock = nullptr,
    .disconnect = nullptr,
    .default_port = 0,
    .protocol_flags = 0,
};

namespace {

// The protocols this build speaks, in lookup order; null ends the table.
const Plix_handler* const kHandlers[] = {
    &Plix_handler_http,
    &Plix_handler_https,
    &Plix_handler_ftp,
    &Plix_handler_ftps,
    &Plix_handler_telnet,
    &Plix_handler_dict,
    &Plix_handler_file,
    &Plix_handler_tftp,
    nullptr,
};

// Moves a query written directly after the host ("host?q") into the path,
// and makes sure the path starts with a slash.
void settle_path(UrlParts* parts) {
  char* host = parts->host;
  char* at = std::strchr(host, '@');
  char* query = std::strchr(at ? at : host, '?');
  if (query) {
    std::size_t qlen = std::strlen(query);
    std::size_t plen = std::strlen(parts->path);
    std::memmove(parts->path + 1 + qlen, parts->path, plen + 1);
    std::memcpy(parts->path + 1, query, qlen);
    parts->path[0] = '/';
    *query = '\0';
  } else if (!parts->path[0]) {
    std::strcpy(parts->path, "/");
  } else if (parts->path[0] == '?') {
    std::memmove(parts->path + 1, parts->path, std::strlen(parts->path) + 1);
    parts->path[0] = '/';
  }
}

// A bracketed IPv6 host may carry a zone as "%25<digits>" before the ']'.
void take_zone_id(EasyHandle* data, Connection* conn, char* host) {
  if (host[0] != '[') return;
  char* marker = std::strstr(host, "%25");
  if (!marker) return;
  char* end = nullptr;
  unsigned long scope = std::strtoul(marker + 3, &end, 10);
  if (end == marker + 3 || *end != ']') {
    Plix_infof(data, "Invalid IPv6 address format\n");
    return;
  }
  std::memmove(marker, end, std::strlen(end) + 1);
  if (!data->this_is_a_follow) conn->ipv6_scope_id = static_cast<unsigned>(scope);
}

// URL-decodes value into buffer when the result fits (255 characters).
// An encoded zero byte would cut the name short unseen: PLIXE_BAD_URL.
PLIXcode decode_into(EasyHandle* data, char* buffer, const char* value) {
  if (!*value) return PLIXE_OK;
  int length = 0;
  char* decoded = plix_easy_unescape(nullptr, value, 0, &length);
  if (!decoded) return PLIXE_NO_MEMORY;
  if (std::strlen(decoded) != static_cast<std::size_t>(length)) {
    plix_free(decoded);
    Plix_failf(data, "The user name or password in the URL contains an "
                     "encoded zero byte");
    return PLIXE_BAD_URL;
  }
  if (std::strlen(decoded) < kCredentialSize) std::strcpy(buffer, decoded);
  plix_free(decoded);
  return PLIXE_OK;
}

// Copies the first characters of text that are none of reject, at most
// max of them (0: no limit), into out with a terminating NUL, as a scanf
// "%<max>[^<reject>]" conversion does. Returns how many were copied; a
// conversion that matches nothing leaves out alone.
std::size_t take_span(const char* text, const char* reject, std::size_t max, char* out) {
  std::size_t n = std::strcspn(text, reject);
  if (max && n > max) n = max;
  if (n) {
    std::memcpy(out, text, n);
    out[n] = '\0';
  }
  return n;
}

// Splits "scheme://host/path" (the scheme at most 15 characters, each part
// ending at a line feed) and returns how many of the three parts were
// found, in order: the scheme, then the host after "://", then the path.
int split_scheme_host_path(const char* url, UrlParts* parts) {
  std::size_t n = take_span(url, "\n:", sizeof parts->scheme - 1, parts->scheme);
  if (!n) return 0;
  const char* p = url + n;
  if (std::strncmp(p, "://", 3) != 0) return 1;
  p += 3;
  n = take_span(p, "\n/", 0, parts->host);
  if (!n) return 1;
  return take_span(p + n, "\n", 0, parts->path) ? 3 : 2;
}

// Splits "host/path" of a URL without a scheme; how many parts were found.
int split_host_path(const char* url, UrlParts* parts) {
  std::size_t n = take_span(url, "\n/", 0, parts->host);
  if (!n) return 0;
  return take_span(url + n, "\n", 0, parts->path) ? 2 : 1;
}

bool is_hex_or_colon_or_dot(char c) {
  return std::strchr("0123456789abcdefABCDEF:.", c) != nullptr && c != '\0';
}

}  // namespace

std::size_t Plix_url_buffer_size(std::size_t url_length) {
  return url_length < 256 ? 258 : url_length + 2;
}

PLIXcode Plix_split_url(EasyHandle* data, Connection* conn, const char* url,
                        UrlParts* parts) {
  parts->scheme[0] = '\0';
  parts->host[0] = '\0';
  parts->path[0] = '\0';
  parts->guessed = false;

  // file: keeps an empty host part; "file://host/path" drops the host.
  char scheme[16];
  const char* colon = std::strchr(url, ':');
  if (colon && colon > url && colon - url <= 15 && colon[1] &&
      colon[1] != '\n') {
    std::memcpy(scheme, url, static_cast<std::size_t>(colon - url));
    scheme[colon - url] = '\0';
    if (Plix_raw_equal(scheme, "file")) {
      const char* rest = colon + 1;
      if (rest[0] == '/' && rest[1] == '/') rest += 2;
      if (*rest != '/') {
        const char* slash = std::strchr(rest, '/');
        if (slash) {
          if (slash[1] == '/') ++slash;
          rest = slash;
        }
      }
      std::strcpy(parts->path, rest);
      std::strcpy(parts->scheme, "file");
      return PLIXE_OK;
    }
  }

  if (split_scheme_host_path(url, parts) < 2) {
    parts->scheme[0] = '\0';
    parts->host[0] = '\0';
    parts->path[0] = '\0';
    if (split_host_path(url, parts) < 1) {
      Plix_failf(data, "<url> malformed");
      return PLIXE_BAD_URL;
    }
    const char* guess = "http";
    if (Plix_raw_nequal(parts->host, "FTP.", 4))
      guess = "ftp";
    else if (Plix_raw_nequal(parts->host, "DICT.", 5))
      guess = "DICT";
    else if (Plix_raw_nequal(parts->host, "LDAP.", 5))
      guess = "LDAP";
    std::strcpy(parts->scheme, guess);
    parts->guessed = true;
  }
  settle_path(parts);
  take_zone_id(data, conn, parts->host);
  if (data->set.scope) conn->ipv6_scope_id = static_cast<unsigned>(data->set.scope);
  return PLIXE_OK;
}

const Plix_handler* Plix_find_handler(const EasyHandle* data,
                                      const char* scheme) {
  for (const Plix_handler* const* p = kHandlers; *p; ++p) {
    const Plix_handler* h = *p;
    if (!Plix_raw_equal(h->scheme, scheme)) continue;
    unsigned flags = h->protocol_flags;
    if (!(flags & static_cast<unsigned>(data->set.allowed_protocols)))
      return nullptr;
    if (data->this_is_a_follow &&
        !(flags & static_cast<unsigned>(data->set.redir_protocols)))
      return nullptr;
    return h;
  }
  return nullptr;
}

PLIXcode Plix_take_url_credentials(EasyHandle* data, Connection* conn,
                                   char* host, char* user, char* password) {
  user[0] = password[0] = '\0';
  if (!(conn->protocol_flags & (SCHEME_HTTP | SCHEME_FTP | 0x10 | 0x20)))
    return PLIXE_OK;
  char* at = std::strchr(host, '@');
  if (!at) return PLIXE_OK;

  // The credentials are scanned from a copy: the host part moves up.
  std::size_t cred_len = static_cast<std::size_t>(at - host);
  plix::CPtr<char> creds(plix::dup_bytes(host, cred_len + 1));
  if (!creds) return PLIXE_NO_MEMORY;
  std::memmove(host, at + 1, std::strlen(at + 1) + 1);
  conn->login_in_url = true;
  if (data->set.netrc == PLIX_NETRC_REQUIRED) return PLIXE_OK;

  conn->has_login = true;
  char raw_user[kCredentialSize] = "";
  char raw_password[kCredentialSize] = "";
  // "user:password@", ":password@" or "user@", each part cut at 255
  // characters; a user name cut short leaves the password unread.
  const char* c = creds.get();
  if (*c == ':') {
    take_span(c + 1, "@", kCredentialSize - 1, raw_password);
  } else {
    std::size_t n = take_span(c, ":@", kCredentialSize - 1, raw_user);
    if (n && c[n] == ':') take_span(c + n + 1, "@", kCredentialSize - 1, raw_password);
  }
  PLIXcode result = decode_into(data, user, raw_user);
  if (result == PLIXE_OK) result = decode_into(data, password, raw_password);
  return result;
}

PLIXcode Plix_take_url_port(EasyHandle* data, Connection* conn,
                            const char* path) {
  char* name = conn->target.name;
  char* separator = nullptr;

  // "[v6address]" optionally followed by ":port".
  if (name[0] == '[') {
    char* p = name + 1;
    std::size_t digits = 0;
    while (digits < 45 && is_hex_or_colon_or_dot(*p)) {
      ++p;
      ++digits;
    }
    if (digits && *p == ']') {
      conn->ipv6_literal = true;
      *p = '\0';
      conn->target.name = conn->target.display = name + 1;
      name = conn->target.name;
      if (p[1] == ':') separator = p + 1;
    }
  }
  if (!conn->ipv6_literal) separator = std::strrchr(name, ':');

  if (data->set.use_port && data->allow_port) {
    conn->remote_port = static_cast<unsigned short>(data->set.use_port);
    if (separator) *separator = '\0';
    if (conn->via_http_proxy) {
      bool ftp = (conn->protocol_flags & (SCHEME_FTP | SCHEME_FTPS)) != 0;
      char* url = plix_maprintf(
          "%s://%s%s%s:%d%s%s", conn->scheme, conn->ipv6_literal ? "[" : "",
          conn->target.name, conn->ipv6_literal ? "]" : "",
          static_cast<int>(conn->remote_port), ftp ? "/" : "", path);
      if (!url) return PLIXE_NO_MEMORY;
      if (data->url_alloc) Plix_cfree(data->url);
      data->url = url;
      data->url_alloc = true;
    }
    return PLIXE_OK;
  }
  if (!separator) return PLIXE_OK;

  const char* end = separator + 1;
  if (*end < '0' || *end > '9') return PLIXE_OK;
  // Decimal digits, saturating at ULONG_MAX as strtoul does.
  unsigned long port = 0;
  for (; *end >= '0' && *end <= '9'; ++end) {
    const unsigned long digit = static_cast<unsigned long>(*end - '0');
    port = port > (ULONG_MAX - digit) / 10 ? ULONG_MAX : port * 10 + digit;
  }
  if (*end) return PLIXE_OK;  // not only digits: part of the host name
  if (port > 65535) {  // huge numbers land here too, saturated
    Plix_failf(data, "Port number too large: %lu", port);
    return PLIXE_BAD_URL;
  }
  *separator = '\0';
  conn->remote_port = static_cast<unsigned short>(port);
  return PLIXE_OK;
}
