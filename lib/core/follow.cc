// Following redirects and resolving relative URLs.

#include "core/follow.h"

#include <cstdio>
#include <cstring>

#include "core/progress.h"
#include "core/sendf.h"
#include "core/transfer.h"
#include "easy_handle.h"
#include "support/memory.h"

namespace {

// Length of url once its spaces are encoded: a space before the first '?'
// takes three characters.
std::size_t encoded_length(const char* url) {
  std::size_t length = 0;
  bool in_query = false;
  for (const char* p = url; *p; ++p) {
    if (*p == '?') in_query = true;
    // A space inside the query counts as one because append_encoded writes it as '+'. Both
    // functions must make the same choice, since callers size their buffers from this length: "a
    // b?c d" gives 9, for "a%20b?c+d".
    length += (*p == ' ' && !in_query) ? 3 : 1;
  }
  return length;
}

// Appends url to out with its spaces encoded.
char* append_encoded(char* out, const char* url) {
  bool in_query = false;
  for (const char* p = url; *p; ++p) {
    if (*p == '?') in_query = true;
    if (*p == ' ') {
      if (in_query) {
        *out++ = '+';
      } else {
        std::memcpy(out, "%20", 3);
        out += 3;
      }
    } else {
      *out++ = *p;
    }
  }
  *out = '\0';
  return out;
}

}  // namespace

char* Plix_referer_from(const char* url) {
  // Credentials sit between "://" and an '@' that comes before the path.
  const char* authority = std::strstr(url, "://");
  if (authority) {
    authority += 3;
    std::size_t end = std::strcspn(authority, "/?#");
    const char* at = static_cast<const char*>(std::memchr(authority, '@', end));
    if (at) {
      // Keep the last '@' of the authority: the host follows it.
      while (const char* next = static_cast<const char*>(
                 std::memchr(at + 1, '@', end - static_cast<std::size_t>(at + 1 - authority))))
        at = next;
      std::size_t head = static_cast<std::size_t>(authority - url);
      std::size_t tail = std::strlen(at + 1);
      char* out = static_cast<char*>(Plix_cmalloc(head + tail + 1));
      if (!out) return nullptr;
      std::memcpy(out, url, head);
      std::memcpy(out + head, at + 1, tail + 1);
      return out;
    }
  }
  return plix::dup_text(url);
}

bool Plix_is_absolute_url(const char* url) {
  char scheme[16];
  char next;
  return std::sscanf(url, "%15[^?&/:]://%c", scheme, &next) == 2;
}

char* Plix_encode_url_spaces(const char* url) {
  char* out = static_cast<char*>(Plix_cmalloc(encoded_length(url) + 1));
  if (out) append_encoded(out, url);
  return out;
}

char* Plix_resolve_relative_url(const char* base, const char* relative) {
  plix::CPtr<char> copy(plix::dup_text(base));
  if (!copy) return nullptr;
  char* start = copy.get();
  char* host = std::strstr(start, "//");
  // Skipping the "//" keeps the slash searches below from cutting inside the scheme separator.
  host = host ? host + 2 : start;

  const char* rel = relative;
  char* path = nullptr;
  if (*rel == '/') {
    // An absolute path replaces the whole path (and query).
    char* slash = std::strchr(host, '/');
    char* query = std::strchr(host, '?');
    if (slash) {
      if (query && query < slash) slash = query;
      *slash = '\0';
    } else if (query) {
      *query = '\0';
    }
  } else {
    char* query = std::strchr(host, '?');
    if (query) *query = '\0';
    if (*rel != '?') {
      char* last = std::strrchr(host, '/');
      if (last) *last = '\0';
    }
    path = std::strchr(host, '/');
    if (path) ++path;

    // Only one leading "./" and the "../" run after it are resolved; dot segments further on are
    // copied as they stand.
    if (rel[0] == '.' && rel[1] == '/') rel += 2;
    int levels = 0;
    while (rel[0] == '.' && rel[1] == '.' && rel[2] == '/') {
      ++levels;
      rel += 3;
    }
    while (path && levels-- > 0) {
      char* cut = std::strrchr(path, '/');
      if (cut) {
        *cut = '\0';
      } else {
        *path = '\0';
        break;
      }
    }
  }

  // An emptied path means the base text already ends in '/', so adding another would double it. A
  // null path means no slash is left after the host, and one is needed.
  bool slash_between =
      !(*relative == '/' || *relative == '?' || (path && !*path));
  // The 2 covers the optional slash and the terminator.
  std::size_t size = std::strlen(start) + encoded_length(rel) + 2;
  char* result = static_cast<char*>(Plix_cmalloc(size));
  if (!result) return nullptr;
  char* out = result;
  std::size_t base_len = std::strlen(start);
  std::memcpy(out, start, base_len);
  out += base_len;
  if (slash_between) *out++ = '/';
  append_encoded(out, rel);
  return result;
}

PLIXcode Plix_follow(EasyHandle* data, char* new_url, int kind) {
  // Takes ownership of new_url, so every early return releases it.
  plix::CPtr<char> url(new_url);

  if (kind == FOLLOW_REDIRECT) {
    // A limit of -1 means unlimited, and 0 refuses the first redirect. Only FOLLOW_REDIRECT is
    // counted.
    if (data->set.maxredirs != -1 && data->followlocation >= data->set.maxredirs) {
      Plix_failf(data, "Maximum (%d) redirects followed",
                 static_cast<int>(data->set.maxredirs));
      return PLIXE_REDIRECT_LIMIT;
    }
    data->this_is_a_follow = true;
    ++data->followlocation;
    if (data->set.http_auto_referer) {
      if (data->referer_alloc) Plix_cfree(data->referer);
      // Must run before data->url is replaced below, as the referer is the page being left.
      // referer_alloc records whether the handle owns the text and may free it.
      data->referer = Plix_referer_from(data->url);
      data->referer_alloc = data->referer != nullptr;
      if (!data->referer) return PLIXE_NO_MEMORY;
    }
  }

  bool absolute = Plix_is_absolute_url(url.get());
  if (!absolute) {
    char* resolved = Plix_resolve_relative_url(data->url, url.get());
    if (!resolved) return PLIXE_NO_MEMORY;
    url.reset(resolved);
  } else {
    data->allow_port = false;
    if (std::strchr(url.get(), ' ')) {
      char* encoded = Plix_encode_url_spaces(url.get());
      if (!encoded) return PLIXE_NO_MEMORY;
      url.reset(encoded);
    }
  }

  // Only stores the resolved target; data->url and the request method stay untouched.
  if (kind == FOLLOW_RECORD) {
    Plix_cfree(data->redirect_record);
    data->redirect_record = url.release();
    return PLIXE_OK;
  }

  // The old URL can go only now, because it served as the base for resolving the new one.
  if (data->url_alloc) Plix_cfree(data->url);
  data->url = url.release();
  data->url_alloc = true;
  Plix_infof(data, "Issue another request to this URL: '%s'\n", data->url);

  // A reference, so a changed method stays in the handle's settings for later requests. Codes not
  // listed below, such as 307, keep the method.
  int& kind_of_request = data->set.httpreq;
  switch (data->info.httpcode) {
    case 301:
      if ((kind_of_request == REQUEST_POST || kind_of_request == REQUEST_POST_FORM) &&
          !data->set.post301) {
        Plix_infof(data, "Violate RFC 2616/10.3.2 and switch from POST to GET\n");
        kind_of_request = REQUEST_GET;
      }
      break;
    case 302:
      if ((kind_of_request == REQUEST_POST || kind_of_request == REQUEST_POST_FORM) &&
          !data->set.post302) {
        Plix_infof(data, "Violate RFC 2616/10.3.3 and switch from POST to GET\n");
        kind_of_request = REQUEST_GET;
      }
      break;
    case 303:
      // Unlike 301 and 302, no option prevents this switch, and it covers every method other than
      // GET. opt_no_body only selects the logged word.
      if (kind_of_request != REQUEST_GET) {
        kind_of_request = REQUEST_GET;
        Plix_infof(data, "Disables POST, goes with %s\n",
                   data->set.opt_no_body ? "HEAD" : "GET");
      }
      break;
    default:
      break;
  }
  Plix_pgrsTime(data, TIMER_REDIRECT);
  Plix_pgrsResetTimes(data);
  return PLIXE_OK;
}
