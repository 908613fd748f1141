// The cookie engine: parsing Set-Cookie lines and cookie-file lines,
// storing with replacement, selecting for requests, writing the jar.

#include "http/cookie.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/sendf.h"
#include "core/slist.h"
#include "easy_handle.h"
#include "share.h"
#include "support/memory.h"
#include "support/strequal.h"

namespace {

// Work buffer of one header or file line.
constexpr std::size_t kLineBuffer = 5000;
constexpr std::size_t kNameBuffer = 1024;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Whether host is domain or a name under it (case-insensitive): the match
// starts on a label boundary, so example.com covers www.example.com but
// not evilexample.com.
bool tail_match(const char* domain, const char* host) {
  std::size_t dlen = std::strlen(domain);
  std::size_t hlen = std::strlen(host);
  if (hlen < dlen) return false;
  if (hlen > dlen && host[hlen - dlen - 1] != '.') return false;
  return Plix_raw_equal(domain, host + hlen - dlen);
}

// Whether host is a numeric IPv4 or IPv6 address (brackets allowed). An
// address names one host: it has no parent domains.
bool is_ip_address(const char* host) {
  unsigned char addr[sizeof(struct in6_addr)];
  if (inet_pton(AF_INET, host, addr) == 1 || inet_pton(AF_INET6, host, addr) == 1)
    return true;
  const std::size_t len = std::strlen(host);
  if (len < 3 || host[0] != '[' || host[len - 1] != ']' || len - 2 >= INET6_ADDRSTRLEN)
    return false;
  char bare[INET6_ADDRSTRLEN];
  std::memcpy(bare, host + 1, len - 2);
  bare[len - 2] = '\0';
  return inet_pton(AF_INET6, bare, addr) == 1;
}

// Whether a domain attribute (without its one leading dot) has an empty
// label: "..com", ".com." and "a..b" name no real domain.
bool has_empty_label(const char* domain) {
  const std::size_t len = std::strlen(domain);
  return len == 0 || domain[0] == '.' || domain[len - 1] == '.' ||
         std::strstr(domain, "..") != nullptr;
}

// The length of the path part of a request path: the query is no part
// of it.
std::size_t path_length(const char* path) { return std::strcspn(path, "?"); }

// Whether a cookie path applies to the request path: they are equal, or
// the cookie path is a prefix that ends in "/" or is followed by "/" (so
// /adm covers /adm/x but not /administrator). An empty cookie path
// applies everywhere.
bool path_match(const char* cookie_path, const char* request_path) {
  const std::size_t clen = std::strlen(cookie_path);
  const std::size_t rlen = path_length(request_path);
  if (clen == 0) return true;
  if (clen > rlen || std::strncmp(cookie_path, request_path, clen) != 0) return false;
  return clen == rlen || cookie_path[clen - 1] == '/' || request_path[clen] == '/';
}

// now + seconds, saturated at the ends of the 64-bit range: a max-age too
// large for it means "as late as can be said", not an overflow.
int64_t add_seconds(int64_t now, int64_t seconds) {
  if (seconds > 0 && now > INT64_MAX - seconds) return INT64_MAX;
  if (seconds < 0 && now < INT64_MIN - seconds) return INT64_MIN;
  return now + seconds;
}

// Equal texts, ignoring case; two absent texts are equal.
bool same_text(const char* a, const char* b) {
  if (!a || !b) return a == b;
  return Plix_raw_equal(a, b);
}

void free_texts(CookieEntry* co) {
  Plix_cfree(co->name);
  Plix_cfree(co->value);
  Plix_cfree(co->path);
  Plix_cfree(co->domain);
  Plix_cfree(co->expirestr);
  Plix_cfree(co->version);
  Plix_cfree(co->maxage);
}

void free_cookie(CookieEntry* co) {
  free_texts(co);
  Plix_cfree(co);
}

// Replaces *slot with a copy of text; false when out of memory.
bool keep(char** slot, const char* text) {
  char* copy = plix::dup_text(text);
  if (!copy) return false;
  Plix_cfree(*slot);
  *slot = copy;
  return true;
}

// Fills co from the text after "Set-Cookie:"; false for a bad cookie.
bool parse_header(EasyHandle* data, CookieEntry* co, const char* line,
                  const char* domain, const char* path, char* what) {
  char name[kNameBuffer];
  const time_t now = std::time(nullptr);
  const bool host_is_address = domain && is_ip_address(domain);
  bool bad = false;
  const char* ptr = line;
  const char* semi = std::strchr(ptr, ';');
  while (is_blank(*ptr)) ++ptr;
  for (;;) {
    name[0] = '\0';
    what[0] = '\0';
    const char* sep = std::strchr(ptr, '=');
    if (sep && (!semi || sep < semi)) {
      if (std::sscanf(ptr, "%1023[^;=]=%4999[^;\r\n]", name, what) >= 1) {
        std::size_t len = std::strlen(what);
        while (len && is_blank(what[len - 1])) what[--len] = '\0';
        const char* val = what;
        while (is_blank(*val)) ++val;
        if (Plix_raw_equal("path", name)) {
          bad = !keep(&co->path, val);
        } else if (Plix_raw_equal("domain", name)) {
          const char* bare = *val == '.' ? val + 1 : val;
          int dots = 1;
          for (const char* p = bare; *p; ++p) dots += *p == '.';
          if (host_is_address && Plix_raw_equal(bare, domain)) {
            // An address may name itself; the cookie stays host-only (the
            // default domain below).
          } else if (dots < 2 || has_empty_label(bare)) {
            Plix_infof(data, "skipped cookie with illegal dotcount domain: %s\n", val);
            bad = true;
          } else if (!domain || (!host_is_address && tail_match(bare, domain))) {
            bad = !keep(&co->domain, bare);
            co->tailmatch = true;
          } else {
            Plix_infof(data, "skipped cookie with bad tailmatch domain: %s\n", val);
            bad = true;
          }
        } else if (Plix_raw_equal("version", name)) {
          bad = !keep(&co->version, val);
        } else if (Plix_raw_equal("max-age", name)) {
          bad = !keep(&co->maxage, val);
          const char* num = *val == '"' ? val + 1 : val;
          co->expires = add_seconds(static_cast<int64_t>(now),
                                    std::strtoll(num, nullptr, 10));
        } else if (Plix_raw_equal("expires", name)) {
          bad = !keep(&co->expirestr, val);
          co->expires = plix_getdate(val, &now);
        } else if (!co->name) {
          co->name = plix::dup_text(name);
          co->value = plix::dup_text(val);
          bad = !co->name || !co->value;
        }
      }
    } else if (std::sscanf(ptr, "%4999[^;\r\n]", what) == 1) {
      if (Plix_raw_equal("secure", what))
        co->secure = true;
      else if (Plix_raw_equal("httponly", what))
        co->httponly = true;
    }
    if (!semi || bad) break;
    ptr = semi + 1;
    while (is_blank(*ptr)) ++ptr;
    semi = std::strchr(ptr, ';');
  }
  if (!bad && !co->domain && domain) bad = !keep(&co->domain, domain);
  if (!bad && !co->path && path) {
    std::size_t end = path_length(path);
    while (end && path[end - 1] != '/') --end;
    if (end) {
      co->path = plix::dup_bytes(path, end);
      bad = !co->path;
    }
  }
  return !bad && co->name;
}

// Fills co from a Netscape cookie-file line (http-only prefix already
// taken off); false when the line is not a cookie.
bool parse_file_line(CookieEntry* co, const char* line, char* work) {
  if (*line == '#') return false;
  std::snprintf(work, kLineBuffer, "%s", line);
  if (char* cr = std::strchr(work, '\r')) *cr = '\0';
  if (char* lf = std::strchr(work, '\n')) *lf = '\0';
  int field = 0;
  char* save = nullptr;
  for (char* ptr = strtok_r(work, "\t", &save); ptr;
       ptr = strtok_r(nullptr, "\t", &save), ++field) {
    bool ok = true;
    switch (field) {
      case 0:
        // A colon marks a header line, unless the host is an IPv6 address.
        if (std::strchr(ptr, ':') && !is_ip_address(ptr)) return false;
        ok = keep(&co->domain, *ptr == '.' ? ptr + 1 : ptr);
        break;
      case 1: co->tailmatch = Plix_raw_equal(ptr, "TRUE"); break;
      case 2:
        if (std::strcmp("TRUE", ptr) && std::strcmp("FALSE", ptr)) {
          ok = keep(&co->path, ptr);
          break;
        }
        // No path field: the root, and this is the secure field.
        ok = keep(&co->path, "/");
        ++field;
        [[fallthrough]];
      case 3: co->secure = Plix_raw_equal(ptr, "TRUE"); break;
      case 4: co->expires = std::strtoll(ptr, nullptr, 10); break;
      case 5: ok = keep(&co->name, ptr); break;
      case 6: ok = keep(&co->value, ptr); break;
      default: break;
    }
    if (!ok) return false;
  }
  if (field == 6 && !keep(&co->value, "")) return false;
  return field == 6 || field == 7;
}

// Stores co (taking it over), replacing an entry of the same name, domain
// and path. Returns the stored entry or none when co was dropped.
CookieEntry* store_cookie(EasyHandle* data, CookieStore* c, CookieEntry* co) {
  if (!c->running && c->newsession && co->expires == 0) {
    free_cookie(co);
    return nullptr;
  }
  co->livecookie = c->running;
  CookieEntry* last = nullptr;
  CookieEntry* found = nullptr;
  for (CookieEntry* e = c->cookies; e; e = e->next) {
    if (Plix_raw_equal(e->name, co->name) && same_text(e->domain, co->domain) &&
        same_text(e->path, co->path)) {
      if (e->livecookie && !co->livecookie) {
        free_cookie(co);
        return nullptr;
      }
      found = e;
      break;
    }
    last = e;
  }
  if (found) {
    CookieEntry* next = found->next;
    free_texts(found);
    *found = *co;
    found->next = next;
    Plix_cfree(co);
    co = found;
  }
  if (c->running)
    Plix_infof(data, "%s cookie %s=\"%s\" for domain %s, path %s, expire %lld\n",
               found ? "Replaced" : "Added", co->name, co->value ? co->value : "",
               co->domain ? co->domain : "", co->path ? co->path : "",
               static_cast<long long>(co->expires));
  if (!found) {
    if (last)
      last->next = co;
    else
      c->cookies = co;
  }
  ++c->numcookies;
  return co;
}

// The cookie-file line of an entry; none when out of memory.
char* cookie_file_line(const CookieEntry* co) {
  return plix_maprintf(
      "%s%s%s\t%s\t%s\t%s\t%lld\t%s\t%s", co->httponly ? "#HttpOnly_" : "",
      co->tailmatch && co->domain && co->domain[0] != '.' ? "." : "",
      co->domain ? co->domain : "unknown", co->tailmatch ? "TRUE" : "FALSE",
      co->path ? co->path : "/", co->secure ? "TRUE" : "FALSE",
      static_cast<long long>(co->expires), co->name ? co->name : "",
      co->value ? co->value : "");
}

// Holds the share's cookie lock for a scope.
struct CookieLock {
  explicit CookieLock(EasyHandle* data) : data_(data) {
    Plix_share_lock(data_, PLIX_LOCK_DATA_COOKIE, PLIX_LOCK_ACCESS_SINGLE);
  }
  ~CookieLock() { Plix_share_unlock(data_, PLIX_LOCK_DATA_COOKIE); }
  CookieLock(const CookieLock&) = delete;
  CookieLock& operator=(const CookieLock&) = delete;
  EasyHandle* data_;
};

}  // namespace

CookieEntry* Plix_cookie_add(EasyHandle* data, CookieStore* c, bool header,
                             const char* line, const char* domain,
                             const char* path) {
  if (!c || !line) return nullptr;
  auto* co = static_cast<CookieEntry*>(Plix_ccalloc(1, sizeof(CookieEntry)));
  if (!co) return nullptr;
  char* work = static_cast<char*>(Plix_cmalloc(kLineBuffer));
  if (!work) {
    Plix_cfree(co);
    return nullptr;
  }
  bool ok;
  if (header) {
    ok = parse_header(data, co, line, domain, path, work);
  } else {
    if (std::strncmp(line, "#HttpOnly_", 10) == 0) {
      co->httponly = true;
      line += 10;
    }
    ok = parse_file_line(co, line, work);
  }
  Plix_cfree(work);
  if (!ok) {
    free_cookie(co);
    return nullptr;
  }
  return store_cookie(data, c, co);
}

CookieStore* Plix_cookie_init(EasyHandle* data, const char* file,
                              CookieStore* inc, bool newsession) {
  CookieStore* c = inc;
  if (!c) {
    c = static_cast<CookieStore*>(Plix_ccalloc(1, sizeof(CookieStore)));
    if (!c) return nullptr;
    // No file: a duplicated handle then starts empty too, rather than
    // reading whatever file happens to carry a placeholder name.
    c->filename = file ? plix::dup_text(file) : nullptr;
    if (file && !c->filename) {
      Plix_cfree(c);
      return nullptr;
    }
  }
  c->running = false;
  FILE* fp = nullptr;
  bool from_stdin = false;
  if (file && std::strcmp(file, "-") == 0) {
    fp = stdin;
    from_stdin = true;
  } else if (file && *file) {
    fp = std::fopen(file, "r");
  }
  c->newsession = newsession;
  if (fp) {
    char* line = static_cast<char*>(Plix_cmalloc(kLineBuffer));
    if (line) {
      while (std::fgets(line, static_cast<int>(kLineBuffer), fp)) {
        const char* p = line;
        while (is_blank(*p)) ++p;
        if (Plix_raw_nequal("Set-Cookie:", p, 11))
          Plix_cookie_add(data, c, true, p + 11, nullptr, nullptr);
        else
          Plix_cookie_add(data, c, false, p, nullptr, nullptr);
      }
      Plix_cfree(line);
    }
    if (!from_stdin) std::fclose(fp);
  }
  c->running = true;
  return c;
}

void Plix_cookie_loadfiles(EasyHandle* data) {
  if (!data->cookie_files) return;
  CookieLock lock(data);
  for (plix_slist* f = data->cookie_files; f; f = f->next) {
    CookieStore* c = Plix_cookie_init(data, f->data, data->cookies,
                                      data->set.cookiesession);
    if (c) data->cookies = c;
  }
  plix_slist_free_all(data->cookie_files);
  data->cookie_files = nullptr;
}

CookieEntry* Plix_cookie_getlist(CookieStore* c, const char* host,
                                 const char* path, bool secure) {
  if (!c || !c->cookies || !host) return nullptr;
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  if (!path) path = "/";
  // An address receives only the cookies of exactly that address.
  const bool host_is_address = is_ip_address(host);
  CookieEntry* list = nullptr;
  for (CookieEntry* co = c->cookies; co; co = co->next) {
    if (co->expires && co->expires <= now) continue;
    if (co->secure && !secure) continue;
    if (co->domain &&
        !(co->tailmatch && !host_is_address ? tail_match(co->domain, host)
                                            : Plix_raw_equal(co->domain, host)))
      continue;
    if (co->path && !path_match(co->path, path)) continue;
    auto* copy = static_cast<CookieEntry*>(Plix_cmalloc(sizeof(CookieEntry)));
    if (!copy) {
      Plix_cookie_freelist(list, false);
      return nullptr;
    }
    *copy = *co;
    copy->next = list;
    list = copy;
  }
  return list;
}

void Plix_cookie_freelist(CookieEntry* list, bool cookies) {
  while (list) {
    CookieEntry* next = list->next;
    if (cookies) free_texts(list);
    Plix_cfree(list);
    list = next;
  }
}

void Plix_cookie_clearall(CookieStore* c) {
  if (!c) return;
  Plix_cookie_freelist(c->cookies, true);
  c->cookies = nullptr;
  c->numcookies = 0;
}

void Plix_cookie_clearsess(CookieStore* c) {
  if (!c) return;
  CookieEntry** link = &c->cookies;
  while (CookieEntry* co = *link) {
    if (co->expires == 0) {
      *link = co->next;
      free_cookie(co);
      --c->numcookies;
    } else {
      link = &co->next;
    }
  }
}

void Plix_cookie_cleanup(CookieStore* c) {
  if (!c) return;
  Plix_cfree(c->filename);
  Plix_cookie_freelist(c->cookies, true);
  Plix_cfree(c);
}

int Plix_cookie_output(CookieStore* c, const char* file) {
  if (!c || c->numcookies == 0) return 0;
  const bool to_stdout = std::strcmp(file, "-") == 0;
  FILE* out = to_stdout ? stdout : std::fopen(file, "w");
  if (!out) return 1;
  std::fputs("# Netscape HTTP Cookie File\n"
             "# The format: one cookie a line, seven tab-separated fields "
             "(see the cookie-jar notes of the plix manual).\n"
             "# This file was generated by libplix! Edit at your own risk.\n\n",
             out);
  int result = 0;
  for (CookieEntry* co = c->cookies; co; co = co->next) {
    char* line = cookie_file_line(co);
    if (!line) {
      std::fputs("#\n# Fatal libplix error\n", out);
      result = 1;
      break;
    }
    std::fprintf(out, "%s\n", line);
    Plix_cfree(line);
  }
  if (!to_stdout) {
    if (std::fclose(out) != 0) result = 1;
  } else {
    std::fflush(out);
  }
  return result;
}

plix_slist* Plix_cookie_list(EasyHandle* data) {
  CookieStore* c = data->cookies;
  if (!c || c->numcookies == 0) return nullptr;
  plix_slist* list = nullptr;
  for (CookieEntry* co = c->cookies; co; co = co->next) {
    char* line = cookie_file_line(co);
    plix_slist* more = line ? plix_slist_append(list, line) : nullptr;
    Plix_cfree(line);
    if (!more) {
      plix_slist_free_all(list);
      return nullptr;
    }
    list = more;
  }
  return list;
}

void Plix_cookie_flush(EasyHandle* data) {
  const char* jar = data->set.str[STRING_COOKIEJAR];
  if (!jar) return;
  Plix_cookie_loadfiles(data);
  CookieLock lock(data);
  if (Plix_cookie_output(data->cookies, jar))
    Plix_infof(data, "WARNING: failed to save cookies in %s\n", jar);
}

PLIXcode Plix_cookie_add_header_line(EasyHandle* data, const char* text,
                                     const char* domain, const char* path) {
  if (!data->cookies) return PLIXE_OK;
  CookieLock lock(data);
  Plix_cookie_add(data, data->cookies, true, text, domain, path);
  return PLIXE_OK;
}

PLIXcode Plix_cookie_command(EasyHandle* data, const char* command) {
  if (!command) return PLIXE_OK;
  if (Plix_raw_equal(command, "FLUSH")) {
    Plix_cookie_flush(data);
    return PLIXE_OK;
  }
  CookieLock lock(data);
  if (Plix_raw_equal(command, "ALL")) {
    Plix_cookie_clearall(data->cookies);
    return PLIXE_OK;
  }
  if (Plix_raw_equal(command, "SESS")) {
    Plix_cookie_clearsess(data->cookies);
    return PLIXE_OK;
  }
  if (!data->cookies) {
    data->cookies = Plix_cookie_init(data, nullptr, nullptr, true);
    if (!data->cookies) return PLIXE_NO_MEMORY;
  }
  plix::CPtr<char> copy(plix::dup_text(command));
  if (!copy) return PLIXE_NO_MEMORY;
  if (Plix_raw_nequal("Set-Cookie:", copy.get(), 11))
    Plix_cookie_add(data, data->cookies, true, copy.get() + 11, nullptr, nullptr);
  else
    Plix_cookie_add(data, data->cookies, false, copy.get(), nullptr, nullptr);
  return PLIXE_OK;
}
