// URL splitting and protocol handler selection.

#include "core/url.h"

#include <cstdio>
#include <cstring>

#include "core/handler.h"
#include "core/sendf.h"
#include "easy_handle.h"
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
    nullptr,
};

// Moves a query written directly after the host ("host?q") into the path,
// and makes sure the path starts with a slash.
void settle_path(UrlParts* parts) {
  char* host = parts->host;
  char* at = std::strchr(host, '@');
  char* query = std::strchr(at ? at : host, '?');
  if (query) {
    // The path becomes "/" + query + old path.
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

}  // namespace

PLIXcode Plix_split_url(EasyHandle* data, const char* url, UrlParts* parts) {
  parts->scheme[0] = '\0';
  parts->host[0] = '\0';
  parts->path[0] = '\0';
  parts->guessed = false;

  // file: URLs keep an empty host part; "file://host/path" drops the host.
  char rest_check[16];
  if (std::sscanf(url, "%15[^:]:%1[^\n]", rest_check, parts->path) == 2 &&
      Plix_raw_equal(rest_check, "file")) {
    const char* rest = std::strchr(url, ':') + 1;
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

  int fields = std::sscanf(url, "%15[^\n:]://%[^\n/]%[^\n]", parts->scheme,
                           parts->host, parts->path);
  if (fields < 2) {
    parts->scheme[0] = '\0';
    parts->path[0] = '\0';
    if (std::sscanf(url, "%[^\n/]%[^\n]", parts->host, parts->path) < 1) {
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
  return PLIXE_OK;
}

const Plix_handler* Plix_find_handler(const EasyHandle* data,
                                      const char* scheme) {
  for (const Plix_handler* const* p = kHandlers; *p; ++p) {
    const Plix_handler* h = *p;
    if (!Plix_raw_equal(h->scheme, scheme)) continue;
    if (!(h->protocol_flags & static_cast<unsigned>(data->set.allowed_protocols)))
      return nullptr;
    if (data->this_is_a_follow &&
        !(h->protocol_flags & static_cast<unsigned>(data->set.redir_protocols)))
      return nullptr;
    return h;
  }
  return nullptr;
}
