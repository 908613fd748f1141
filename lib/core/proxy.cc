// Proxy choice: no-proxy matching, environment variables, proxy texts.

#include "core/proxy.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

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
  // The decoder reports the full decoded length, so a shorter strlen reveals a zero byte inside
  // the text.
  if (std::strlen(decoded) != static_cast<std::size_t>(length)) {
    plix_free(decoded);
    Plix_failf(data, "The proxy user name or password contains an encoded zero byte");
    return PLIXE_BAD_URL;
  }
  // The old value is released only once the new one is accepted; on failure the slot keeps what it
  // had.
  Plix_cfree(*slot);
  *slot = decoded;
  return PLIXE_OK;
}

// tail_len must not exceed text_len, or the index would wrap around; the caller checks this first.
bool ends_with_nocase(const char* text, std::size_t text_len,
                      const char* tail, std::size_t tail_len) {
  for (std::size_t i = 0; i < tail_len; ++i)
    if (Plix_raw_toupper(text[text_len - tail_len + i]) !=
        Plix_raw_toupper(tail[i]))
      return false;
  return true;
}

}  // namespace

bool Plix_host_matches_no_proxy(const char* host, const char* list) {
  if (!list || !*list) return false;
  // The star works only as the entire list; inside a longer list it is compared as ordinary text.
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
    // This drops a token that was only a dot, and keeps the unsigned subtractions below from
    // wrapping.
    if (!token_len || token_len > host_len) continue;
    if (!ends_with_nocase(host, host_len, token, token_len)) continue;
    if (token_len == host_len || host[host_len - token_len - 1] == '.')
      return true;
  }
  return false;
}

char* Plix_proxy_from_environment(Connection* conn) {
  // The variables, lower case before upper case in each pair.
  enum { kNoProxy, kNoProxyUpper, kScheme, kSchemeUpper, kAll, kAllUpper, kNames };

  // "<scheme>_proxy" and "<SCHEME>_PROXY", made in one pass. The scheme is
  // one of the handlers' (ASCII) by now.
  char name[128];
  char upper[sizeof name];
  std::size_t length = 0;
  auto add = [&](char c) {
    const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
    name[length] = lower;
    upper[length] = lower >= 'a' && lower <= 'z' ? static_cast<char>(lower - ('a' - 'A')) : lower;
    ++length;
  };
  // Scheme https yields https_proxy and HTTPS_PROXY. The bound keeps one byte free for the
  // terminator.
  for (const char* c = conn->scheme; *c && length < sizeof name - 1; ++c) add(*c);
  for (const char* c = "_proxy"; *c && length < sizeof name - 1; ++c) add(*c);
  name[length] = upper[length] = '\0';

  const char* names[kNames] = {"no_proxy", "NO_PROXY", name, upper, "all_proxy", "ALL_PROXY"};
  // HTTP_PROXY in capitals is never read: a web server's CGI environment
  // sets it from a request header.
  if (length == 10 && std::memcmp(name, "http_proxy", 10) == 0) names[kSchemeUpper] = nullptr;
  std::size_t lengths[kNames];
  // Most environment entries can be dismissed by their first byte, without comparing them to any
  // name.
  bool first_letter[256] = {};
  for (int i = 0; i < kNames; ++i) {
    if (!names[i]) continue;
    lengths[i] = std::strlen(names[i]);
    first_letter[static_cast<unsigned char>(names[i][0])] = true;
  }

  // One pass over the environment finds what getenv would find for each
  // name: its first entry.
  const char* values[kNames] = {};
  for (char** entry = environ; entry && *entry; ++entry) {
    const char* e = *entry;
    if (!first_letter[static_cast<unsigned char>(e[0])]) continue;
    for (int i = 0; i < kNames; ++i) {
      // The first entry for a name wins, even when its value is empty. Names set to null have no
      // length stored, so they must be skipped before lengths is read.
      if (!names[i] || values[i]) continue;
      // The '=' test rejects longer names that merely begin with this one.
      if (e[0] == names[i][0] && std::strncmp(e, names[i], lengths[i]) == 0 &&
          e[lengths[i]] == '=')
        values[i] = e + lengths[i] + 1;
    }
  }
  // An empty value counts as none.
  auto pick = [&](int first, int second) -> const char* {
    // An empty lower-case variable does not hide the upper-case one.
    if (values[first] && *values[first]) return values[first];
    if (values[second] && *values[second]) return values[second];
    return nullptr;
  };

  // A no-proxy match overrules both the scheme's own variable and all_proxy.
  if (Plix_host_matches_no_proxy(conn->target.name, pick(kNoProxy, kNoProxyUpper)))
    return nullptr;
  const char* proxy = pick(kScheme, kSchemeUpper);
  if (!proxy) proxy = pick(kAll, kAllUpper);
  // The values point into the environment itself, so the caller gets a copy that it owns.
  return proxy ? Plix_cstrdup(proxy) : nullptr;
}

PLIXcode Plix_apply_proxy_string(EasyHandle* data, Connection* conn,
                                 char* proxy) {
  char* p = std::strstr(proxy, "://");
  p = p ? p + 3 : proxy;

  // The login ends at the first '@', so one inside a password has to be written URL-encoded as
  // %40.
  char* at = std::strchr(p, '@');
  if (at) {
    // "user[:password]@": taken whole, so that a login too long for the
    // proxy's protocol is refused there rather than cut here.
    const char* user_end = p + std::strcspn(p, ":@");
    // With an empty user name the login is skipped, and the connection keeps the credentials it
    // had.
    if (user_end > p) {
      // Without a colon, pw equals at, which makes the password empty.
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
  // The colons of a bracketed address must not be taken for the port separator, so scan moves past
  // them before the search below. For [::1]:8080 the name becomes ::1 and the port 8080.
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
    // The slash needs cutting only here: when a port is given, the name already ends at the colon
    // and strtol stops at the slash.
    char* slash = std::strchr(scan, '/');
    if (slash) *slash = '\0';
    // The port option applies only when the text names no port; if neither does, connect_port
    // stays as it was.
    if (data->set.proxyport) conn->connect_port = data->set.proxyport;
  }

  char* copy = plix::dup_text(p);
  if (!copy) return PLIXE_NO_MEMORY;
  // One allocation serves all three fields and buffer is the one that gets freed, so name and
  // display must never be freed on their own.
  Plix_cfree(conn->proxy.buffer);
  conn->proxy.buffer = conn->proxy.name = conn->proxy.display = copy;
  return PLIXE_OK;
}

PLIXcode Plix_apply_proxy_credentials(EasyHandle* data, Connection* conn) {
  // Taken whole, as in a proxy string.
  const char* u = data->set.str[STRING_PROXYUSERNAME];
  const char* w = data->set.str[STRING_PROXYPASSWORD];
  // An unset option is stored as an empty text. Unlike Plix_apply_proxy_string, this function
  // leaves has_proxy_login alone.
  PLIXcode result = store_decoded(data, &conn->proxy_user, u ? u : "");
  if (result == PLIXE_OK) result = store_decoded(data, &conn->proxy_password, w ? w : "");
  return result;
}
