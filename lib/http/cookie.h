#ifndef PLIX_LIB_HTTP_COOKIE_H
#define PLIX_LIB_HTTP_COOKIE_H
// The cookie engine: a store of cookies set by servers ("Set-Cookie:"),
// read from Netscape-format cookie files or given by the cookie command,
// the selection of the cookies to send with a request, and the writing of
// the jar file. Called by the response-header parser, the request composer,
// the option store, the transfer driver, handle close and the share
// interface. A store owns its entries and all their texts; it does no
// locking itself (callers hold the share's cookie lock).

#include <cstdint>

#include "plix/plix.h"

struct EasyHandle;

struct CookieEntry {
  CookieEntry* next;
  char* name;
  char* value;
  char* path;        // none: every path
  char* domain;      // without a leading dot; none: every host
  int64_t expires;   // seconds since the epoch, 0 for a session cookie
  char* expirestr;   // the expires attribute as received
  bool tailmatch;    // the domain also matches the hosts under it
  char* version;
  char* maxage;
  bool secure;       // send over HTTPS only
  bool livecookie;   // set by a server, not read from a file
  bool httponly;
};

struct CookieStore {
  CookieEntry* cookies;
  char* filename;    // the first file loaded, or null
  bool running;      // false while a file is loaded
  int32_t numcookies;
  bool newsession;   // drop session cookies of loaded files
};

// Starts a store (when inc is none) and loads file into it, if given ("-"
// is standard input). None when the store cannot be made.
CookieStore* Plix_cookie_init(EasyHandle* data, const char* file,
                              CookieStore* inc, bool newsession);

// Loads the handle's pending cookie files under the cookie lock, starting
// the store when needed, then drops the list.
void Plix_cookie_loadfiles(EasyHandle* data);

// Adds one cookie: with header set, line is the text after "Set-Cookie:"
// and domain/path are the request's defaults; else line is a cookie-file
// line. Returns the stored entry, or none when rejected or out of memory.
CookieEntry* Plix_cookie_add(EasyHandle* data, CookieStore* store, bool header,
                             const char* line, const char* domain,
                             const char* path);

// Shallow copies of the cookies to send for host, path and security, in
// the reverse of the store's order; none when nothing matches.
CookieEntry* Plix_cookie_getlist(CookieStore* store, const char* host,
                                 const char* path, bool secure);

// Releases list nodes; with cookies set also every entry's texts.
void Plix_cookie_freelist(CookieEntry* list, bool cookies);

void Plix_cookie_clearall(CookieStore* store);
void Plix_cookie_clearsess(CookieStore* store);
void Plix_cookie_cleanup(CookieStore* store);

// Writes the store to file ("-" is standard output): 0 done, 1 failure.
// An empty store writes nothing.
int Plix_cookie_output(CookieStore* store, const char* file);

// Every cookie as a cookie-file line, in store order; none when empty.
struct plix_slist* Plix_cookie_list(EasyHandle* data);

// Writes the handle's jar file, if one is set, after loading the pending
// cookie files; a failure is reported as information only.
void Plix_cookie_flush(EasyHandle* data);

// The response-header parser's entry: adds the cookie in text (after
// "Set-Cookie:") to the handle's store, if it has one, under the cookie
// lock. A rejected cookie is not an error.
PLIXcode Plix_cookie_add_header_line(EasyHandle* data, const char* text,
                                     const char* domain, const char* path);

// The cookie command option: "ALL", "SESS", "FLUSH" or one cookie.
PLIXcode Plix_cookie_command(EasyHandle* data, const char* command);

#endif  // PLIX_LIB_HTTP_COOKIE_H
