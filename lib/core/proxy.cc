// Proxy choice: no-proxy matching, environment variables, proxy texts.

#include "core/proxy.h"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/connection.h"
#include "core/sendf.h"
#include "core/url.h"
#include "easy_handle.h"
#include "support/memory.h"
#include "support/strequal.h"

namespace {

// Replaces *slot with the URL-decoded text. An encoded zero byte would cut
// the login short unseen: PLIXE_BAD_URL.
PLIXcode store_decoded(EasyHandle* data, char** slot, const char* text) {
  int length = 0;
  char* decoded = plix_easy_unescape(nullptr, text, 0, &length);
  if (!decoded) return PLIXE_NO_MEMORY;
  if (std::strlen(decoded) != static_cast<std::size_t>(length)) {
    plix_free(decoded);
    Plix_failf(data, "The proxy user name or password contains an encoded zero byte");
    return PLIXE_BAD_URL;
  }
  Plix_cfree(*slot);
  *slot = decoded;
  return PLIXE_OK;
}

bool ends_with_nocase(const char* text, std::size_t text_len,
                      const char* tail, std::size_t tail_len) {
  for (std::size_t i = 0; i < tail_len; ++i)
    if (Plix_raw_toupper(text[text_len - tail_len + i]) !=
        Plix_raw_toupper(tail[i]))
      return false;
  return true;
}

// A variable looked for in the environment, and its value once found.
struct EnvLookup {
  const char* name;
  std::size_t length;
  const char* value;
};

// Finds every wanted variable in one pass over the environment (instead of
// one getenv scan each, on every request): as with getenv, the first entry
// of a name counts.
void find_in_environment(EnvLookup* wanted, std::size_t count) {
  if (!environ) return;
  // Which of the (at most 8) names begin with each byte: most entries of
  // the environment are passed over by their first byte alone.
  unsigned char starts[256] = {};
  for (std::size_t i = 0; i < count; ++i)
    starts[static_cast<unsigned char>(wanted[i].name[0])] |=
        static_cast<unsigned char>(1u << i);
  for (char** entry = environ; *entry; ++entry) {
    const char* text = *entry;
    unsigned bits = starts[static_cast<unsigned char>(text[0])];
    for (std::size_t i = 0; bits; ++i, bits >>= 1) {
      EnvLookup& w = wanted[i];
      if (!(bits & 1) || w.value) continue;
      if (std::strncmp(text, w.name, w.length) == 0 && text[w.length] == '=')
        w.value = text + w.length + 1;
    }
  }
}

// A variable set to an empty text counts as unset.
const char* set_value(const EnvLookup& found) {
  return found.value && *found.value ? found.value : nullptr;
}

}  // namespace

bool Plix_host_matches_no_proxy(const char* host, const char* list) {
  if (!list || !*list) return false;
  if (Plix_raw_equal(list, "*")) return true;
  const char* colon = std::strchr(host, ':');
  std::size_t host_len =
      colon ? static_cast<std::size_t>(colon - host) : std::strlen(host);

  const char* p = list;
  while (*p) {
    while (*p == ',' || *p == ' ') ++p;
    if (!*p) break;
    const char* token = p;
    while (*p && *p != ',' && *p != ' ') ++p;
    std::size_t token_len = static_cast<std::size_t>(p - token);
    if (*token == '.') {
      ++token;
      --token_len;
    }
    if (!token_len || token_len > host_len) continue;
    if (!ends_with_nocase(host, host_len, token, token_len)) continue;
    if (token_len == host_len || host[host_len - token_len - 1] == '.')
      return true;
  }
  return false;
}

char* Plix_proxy_from_environment(Connection* conn) {
  // <scheme>_proxy in small letters and in capitals.
  char lower[sizeof conn->scheme + sizeof "_proxy"];
  char upper[sizeof lower];
  const std::size_t scheme_len = strnlen(conn->scheme, sizeof conn->scheme - 1);
  for (std::size_t i = 0; i < scheme_len; ++i)
    lower[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(conn->scheme[i])));
  std::memcpy(lower + scheme_len, "_proxy", sizeof "_proxy");
  const std::size_t name_len = scheme_len + sizeof "_proxy" - 1;
  for (std::size_t i = 0; i <= name_len; ++i) upper[i] = Plix_raw_toupper(lower[i]);

  EnvLookup wanted[] = {{"no_proxy", 8, nullptr},  {"NO_PROXY", 8, nullptr},
                        {lower, name_len, nullptr}, {upper, name_len, nullptr},
                        {"all_proxy", 9, nullptr}, {"ALL_PROXY", 9, nullptr}};
  static_assert(sizeof wanted / sizeof wanted[0] <= 8);
  find_in_environment(wanted, sizeof wanted / sizeof wanted[0]);

  const char* no_proxy = set_value(wanted[0]);
  if (!no_proxy) no_proxy = set_value(wanted[1]);
  if (Plix_host_matches_no_proxy(conn->target.name, no_proxy)) return nullptr;

  const char* proxy = set_value(wanted[2]);
  // HTTP_PROXY in capitals is never read: a web server's CGI environment
  // sets it from a request header.
  if (!proxy && std::strcmp(lower, "http_proxy") != 0) proxy = set_value(wanted[3]);
  if (!proxy) proxy = set_value(wanted[4]);
  if (!proxy) proxy = set_value(wanted[5]);
  return proxy ? Plix_cstrdup(proxy) : nullptr;
}

PLIXcode Plix_apply_proxy_string(EasyHandle* data, Connection* conn,
                                 char* proxy) {
  char* p = std::strstr(proxy, "://");
  p = p ? p + 3 : proxy;

  char* at = std::strchr(p, '@');
  if (at) {
    // "user[:password]@": taken whole, so that a login too long for the
    // proxy's protocol is refused there rather than cut here.
    const char* user_end = p + std::strcspn(p, ":@");
    if (user_end > p) {
      const char* pw = *user_end == ':' ? user_end + 1 : at;
      plix::CPtr<char> user(plix::dup_bytes(p, static_cast<std::size_t>(user_end - p)));
      plix::CPtr<char> password(plix::dup_bytes(pw, static_cast<std::size_t>(at - pw)));
      if (!user || !password) return PLIXE_NO_MEMORY;
      PLIXcode result = store_decoded(data, &conn->proxy_user, user.get());
      if (result == PLIXE_OK)
        result = store_decoded(data, &conn->proxy_password, password.get());
      if (result != PLIXE_OK) return result;
      conn->has_proxy_login = true;
    }
    p = at + 1;
  }

  char* scan = p;
  if (*p == '[') {
    ++scan;
    while (*scan && (std::isxdigit(static_cast<unsigned char>(*scan)) ||
                     *scan == ':' || *scan == '%' || *scan == '.'))
      ++scan;
    if (*scan == ']') {
      *scan++ = '\0';
      ++p;
    } else {
      Plix_infof(data, "Invalid IPv6 address format\n");
    }
  }
  char* colon = std::strchr(scan, ':');
  if (colon) {
    *colon = '\0';
    conn->connect_port = std::strtol(colon + 1, nullptr, 10);
  } else {
    char* slash = std::strchr(scan, '/');
    if (slash) *slash = '\0';
    if (data->set.proxyport) conn->connect_port = data->set.proxyport;
  }

  char* copy = plix::dup_text(p);
  if (!copy) return PLIXE_NO_MEMORY;
  Plix_cfree(conn->proxy.buffer);
  conn->proxy.buffer = conn->proxy.name = conn->proxy.display = copy;
  return PLIXE_OK;
}

PLIXcode Plix_apply_proxy_credentials(EasyHandle* data, Connection* conn) {
  // Taken whole, as in a proxy string.
  const char* u = data->set.str[STRING_PROXYUSERNAME];
  const char* w = data->set.str[STRING_PROXYPASSWORD];
  PLIXcode result = store_decoded(data, &conn->proxy_user, u ? u : "");
  if (result == PLIXE_OK) result = store_decoded(data, &conn->proxy_password, w ? w : "");
  return result;
}
