// The easy interface: global set-up, handle lifecycle, options, perform,
// pause and the raw send/receive of connect-only transfers.

#include <cstdarg>
#include <cstring>

#include "core/conncache.h"
#include "core/connect.h"
#include "core/connection.h"
#include "core/hash.h"
#include "core/hostip.h"
#include "core/sendf.h"
#include "core/slist.h"
#include "core/transfer.h"
#include "easy_handle.h"
#include "getinfo.h"
#include "http/cookie.h"
#include "http/http2.h"
#include "multi_handle.h"
#include "plix/plix.h"
#include "setopt.h"
#include "support/memory.h"
#include "support/rand.h"
#include "tls/sslgen.h"

namespace {

// Global library state; not locked (callers must not race init/cleanup).
long g_init_count = 0;
// Holds the flags of the call that did the set-up, so that the last cleanup knows whether TLS has
// to be torn down too.
long g_init_flags = 0;

// Upper bound for one write of held data; the application can pause again between two pieces.
constexpr std::size_t kPausedPiece = 16384;
constexpr std::size_t kHeaderBufferSize = 256;

// Gives the handle a DNS cache unless a share provides one: the global one
// when asked for, else a private one.
PLIXcode settle_dns_cache(EasyHandle* data) {
  // A shared cache takes precedence even over the option that asks for the global one.
  if (data->hostcache_kind == HCACHE_SHARED) return PLIXE_OK;
  if (data->set.global_dns_cache && data->hostcache_kind != HCACHE_GLOBAL) {
    HashTable* global = Plix_global_host_cache_init();
    if (global) {
      // Only a private cache is destroyed before the switch. One of kind HCACHE_MULTI belongs to
      // the multi handle, so just the pointer is replaced.
      if (data->hostcache_kind == HCACHE_PRIVATE)
        Plix_hash_destroy(data->hostcache);
      data->hostcache = global;
      data->hostcache_kind = HCACHE_GLOBAL;
    }
  }
  // Also reached when the global cache could not be created, so the handle then falls back to a
  // private one. A cache that is already linked is kept.
  if (!data->hostcache) {
    data->hostcache = Plix_mk_dnscache();
    if (!data->hostcache) return PLIXE_NO_MEMORY;
    data->hostcache_kind = HCACHE_PRIVATE;
  }
  return PLIXE_OK;
}

// Delivers data held while receiving was paused, in pieces, until it is
// all delivered or the application pauses again.
PLIXcode deliver_paused(EasyHandle* data) {
  // The held block is taken over and the record cleared first. A non-null data->paused.data after
  // a write then means that the application refused this very piece. With 40000 bytes held, the
  // pieces are 16384, 16384 and 7232 bytes.
  char* held = data->paused.data;
  std::size_t len = data->paused.len;
  int type = data->paused.type;
  data->paused.data = nullptr;
  data->paused.len = 0;
  data->paused.type = 0;

  PLIXcode result = PLIXE_OK;
  std::size_t offset = 0;
  while (offset < len) {
    std::size_t piece = len - offset < kPausedPiece ? len - offset : kPausedPiece;
    result = Plix_client_write_data(data, type, held + offset, piece);
    if (result != PLIXE_OK) break;
    if (data->paused.data) {
      // Refused again: keep everything from this piece to the end.
      if (offset + piece < len) {
        // The refused write stored only its own piece, so that copy is replaced by one reaching to
        // the end of the block. If the second piece of 40000 bytes is refused, offset is 16384 and
        // 23616 bytes are kept. A refused last piece needs no replacement, as it already is the
        // whole remainder.
        char* rest = static_cast<char*>(Plix_cmalloc(len - offset));
        Plix_cfree(data->paused.data);
        data->paused.data = nullptr;
        data->paused.len = 0;
        if (!rest) {
          result = PLIXE_NO_MEMORY;
          break;
        }
        std::memcpy(rest, held + offset, len - offset);
        data->paused.data = rest;
        data->paused.len = len - offset;
        data->paused.type = type;
      }
      break;
    }
    offset += piece;
  }
  // The old block is freed on every way out of the loop; after a write error the undelivered rest
  // goes with it.
  Plix_cfree(held);
  return result;
}

// The socket of a connect-only transfer's connection, for raw send and
// receive.
PLIXcode connect_only_socket(EasyHandle* data, plix_socket_t* sock,
                             Connection** conn) {
  // Raw access is limited to connect-only handles, since on others the transfer code itself reads
  // and writes the socket.
  if (!data->set.connect_only) {
    Plix_failf(data, "CONNECT_ONLY is required!");
    return PLIXE_PROTOCOL_UNSUPPORTED;
  }
  Plix_getconnectinfo(data, sock, conn);
  if (*sock == PLIX_SOCKET_BAD) {
    Plix_failf(data, "Failed to get recent socket");
    return PLIXE_PROTOCOL_UNSUPPORTED;
  }
  return PLIXE_OK;
}

// Compares the validity mark as well as the pointer; Plix_close zeroes the mark, so a closed
// record that a multi handle still keeps is turned down.
EasyHandle* valid_easy(PLIX* handle) {
  EasyHandle* data = easy_from(handle);
  return data && data->magic == kEasyMagic ? data : nullptr;
}

}  // namespace

extern "C" {

PLIX_EXTERN PLIXcode plix_global_init(long flags) {
  // Calls are counted and only the step from 0 to 1 does the work; the flags of later calls are
  // ignored. After two calls the count is 2, and it takes two cleanups to tear the library down.
  if (g_init_count++) return PLIXE_OK;
  Plix_memory_defaults();
  if ((flags & PLIX_GLOBAL_SSL) && !Plix_ssl_init()) return PLIXE_INIT_FAILED;
  g_init_flags = flags;
  Plix_srand();
  return PLIXE_OK;
}

PLIX_EXTERN PLIXcode plix_global_init_mem(long flags, plix_malloc_callback m,
                                          plix_free_callback f,
                                          plix_realloc_callback r,
                                          plix_strdup_callback s,
                                          plix_calloc_callback c) {
  // The five callbacks come as a complete set, because a block from one allocator must not be
  // released by another.
  if (!m || !f || !r || !s || !c) return PLIXE_INIT_FAILED;
  // Once the library is set up the callbacks are ignored, and the count is not raised.
  if (g_init_count) return PLIXE_OK;
  PLIXcode result = plix_global_init(flags);
  if (result != PLIXE_OK) return result;
  // Assigned after plix_global_init, because that call runs Plix_memory_defaults.
  Plix_cmalloc = m;
  Plix_cfree = f;
  Plix_crealloc = r;
  Plix_cstrdup = s;
  Plix_ccalloc = c;
  return PLIXE_OK;
}

PLIX_EXTERN void plix_global_cleanup(void) {
  // A surplus cleanup is ignored, which keeps the count from going below zero.
  if (!g_init_count) return;
  if (--g_init_count) return;
  Plix_global_host_cache_dtor();
  Plix_h2_global_cleanup();
  if (g_init_flags & PLIX_GLOBAL_SSL) Plix_ssl_cleanup();
  g_init_flags = 0;
}

PLIX_EXTERN PLIX* plix_easy_init(void) {
  // Set-up on demand counts like an explicit plix_global_init, so one plix_global_cleanup undoes
  // it.
  if (!g_init_count && plix_global_init(PLIX_GLOBAL_ALL) != PLIXE_OK)
    return nullptr;
  EasyHandle* data = nullptr;
  if (Plix_open(&data) != PLIXE_OK) return nullptr;
  return easy_public(data);
}

PLIX_EXTERN PLIXcode plix_easy_setopt(PLIX* handle, PLIXoption option, ...) {
  EasyHandle* data = easy_from(handle);
  if (!data) return PLIXE_BAD_ARGUMENT;
  va_list args;
  va_start(args, option);
  // The type of the variable argument depends on the option, so it is fetched here, while the list
  // is open, and passed on as a plain value.
  OptionArg arg = Plix_option_arg(option, args);
  va_end(args);
  return plix::guard(PLIXE_NO_MEMORY, [&] { return Plix_setopt(data, option, arg); });
}

PLIX_EXTERN PLIXcode plix_easy_perform(PLIX* handle) {
  EasyHandle* data = easy_from(handle);
  if (!data) return PLIXE_BAD_ARGUMENT;
  return plix::guard(PLIXE_NO_MEMORY, [&] {
    // Caches are made at the first perform and stay linked to the handle, so later transfers can
    // reuse names and connections.
    PLIXcode result = settle_dns_cache(data);
    if (result != PLIXE_OK) return result;
    if (!data->connc) {
      data->connc = Plix_mk_connc(CONNCACHE_PRIVATE, -1);
      if (!data->connc) return PLIXE_NO_MEMORY;
    }
    return Plix_perform(data);
  });
}

PLIX_EXTERN void plix_easy_cleanup(PLIX* handle) {
  EasyHandle* data = easy_from(handle);
  if (!data) return;
  Plix_close(data);
}

PLIX_EXTERN PLIXcode plix_easy_getinfo(PLIX* handle, PLIXINFO info, ...) {
  EasyHandle* data = easy_from(handle);
  va_list args;
  va_start(args, info);
  // Whatever the info asked for, the caller's argument is read as one pointer to the place for the
  // result.
  void* out = va_arg(args, void*);
  va_end(args);
  return plix::guard(PLIXE_NO_MEMORY, [&] { return Plix_getinfo(data, info, out); });
}

PLIX_EXTERN PLIX* plix_easy_duphandle(PLIX* handle) {
  EasyHandle* src = valid_easy(handle);
  if (!src) return nullptr;
  // The zeroed record has no connection cache, DNS cache, share or multi link. The duplicate
  // therefore starts detached and gets caches of its own when it is first performed.
  auto* dst = static_cast<EasyHandle*>(Plix_ccalloc(1, sizeof(EasyHandle)));
  if (!dst) return nullptr;
  dst->magic = kEasyMagic;
  dst->lastconnect = -1;
  Plix_easy_initHandleData(dst);
  dst->progress.flags = src->progress.flags;
  dst->progress.size_dl = -1;

  // From here each step runs only while ok holds, so the first failure skips the rest and ends in
  // Plix_close, which can release a partly filled record because unset pointers are null.
  bool ok = (dst->headerbuff = static_cast<char*>(Plix_cmalloc(kHeaderBufferSize)));
  if (ok) {
    dst->headersize = kHeaderBufferSize;
    // The options must be copied before the URL and referer below, which may have to point into
    // the copied strings.
    ok = Plix_dupset(dst, src) == PLIXE_OK;
  }
  if (ok && src->cookies) {
    dst->cookies = Plix_cookie_init(dst, src->cookies->filename, nullptr,
                                    src->cookies->newsession);
    ok = dst->cookies != nullptr;
  }
  if (ok && src->cookie_files) {
    dst->cookie_files = Plix_slist_duplicate(src->cookie_files);
    ok = dst->cookie_files != nullptr;
  }
  if (ok && src->url) {
    // A URL borrowed from the source's options becomes one borrowed from the duplicate's own
    // options. Sharing the source's pointer would leave it dangling once the source is closed or
    // its option changes.
    if (!src->url_alloc && src->url == src->set.str[STRING_SET_URL]) {
      dst->url = dst->set.str[STRING_SET_URL];
    } else {
      dst->url = plix::dup_text(src->url);
      // The ownership mark is set only when the copy succeeded, and it tells Plix_close to free
      // the text.
      dst->url_alloc = dst->url != nullptr;
      ok = dst->url_alloc;
    }
  }
  if (ok && src->referer) {
    if (!src->referer_alloc && src->referer == src->set.str[STRING_SET_REFERER]) {
      dst->referer = dst->set.str[STRING_SET_REFERER];
    } else {
      dst->referer = plix::dup_text(src->referer);
      dst->referer_alloc = dst->referer != nullptr;
      ok = dst->referer_alloc;
    }
  }
  if (!ok) {
    Plix_close(dst);
    return nullptr;
  }
  return easy_public(dst);
}

// Returns options and request state to their defaults but leaves the connection cache, DNS cache,
// cookies and share link in place.
PLIX_EXTERN void plix_easy_reset(PLIX* handle) {
  EasyHandle* data = easy_from(handle);
  if (!data) return;
  // These two texts are owned by the request state, so they are freed before
  // Plix_easy_initHandleData zeroes it and loses the pointers.
  Plix_cfree(data->req.newurl);
  Plix_cfree(data->req.location);
  if (data->url_alloc) Plix_cfree(data->url);
  if (data->referer_alloc) Plix_cfree(data->referer);
  data->url = data->referer = nullptr;
  data->url_alloc = data->referer_alloc = false;
  // The option strings have to be released before the block is wiped, and url and referer, which
  // may point at them, are already null.
  Plix_freeset(data);
  std::memset(&data->set, 0, sizeof data->set);
  Plix_init_userdefined(&data->set);
  data->progress.flags = (data->progress.flags | PGRS_HIDE) & ~PGRS_CALLBACK;
  Plix_easy_initHandleData(data);
  Plix_unencode_cleanup(data);
}

PLIX_EXTERN PLIXcode plix_easy_pause(PLIX* handle, int bitmask) {
  EasyHandle* data = easy_from(handle);
  if (!data) return PLIXE_BAD_ARGUMENT;
  // The mask gives the complete new pause state, not a change to it. With receiving paused, a call
  // with only PLIXPAUSE_SEND resumes receiving and pauses sending; other keepon bits are
  // untouched.
  int keep = data->req.keepon & ~(PAUSE_RECEIVING | PAUSE_SENDING);
  if (bitmask & PLIXPAUSE_RECV) keep |= PAUSE_RECEIVING;
  if (bitmask & PLIXPAUSE_SEND) keep |= PAUSE_SENDING;
  data->req.keepon = keep;
  // Under the multi interface the handle is run again soon: what it can go
  // on with may already be buffered, and no socket would report it.
  if ((keep & (PAUSE_RECEIVING | PAUSE_SENDING)) != (PAUSE_RECEIVING | PAUSE_SENDING))
    Plix_expire(data, 1);
  // While receiving stays paused, the held data must wait.
  if (keep & PAUSE_RECEIVING) return PLIXE_OK;
  // Held data arrived before anything still in the decoders, so it is delivered first to keep the
  // stream in order.
  PLIXcode result = data->paused.data ? deliver_paused(data) : PLIXE_OK;
  // Then what the content decoders kept back when the pause began.
  if (result == PLIXE_OK) result = Plix_unencode_resume(data);
  return result;
}

PLIX_EXTERN PLIXcode plix_easy_recv(PLIX* handle, void* buffer, size_t length,
                                    size_t* count) {
  EasyHandle* data = easy_from(handle);
  if (!data) return PLIXE_BAD_ARGUMENT;
  plix_socket_t sock;
  Connection* conn = nullptr;
  PLIXcode found = connect_only_socket(data, &sock, &conn);
  if (found != PLIXE_OK) return found;
  *count = 0;
  ssize_t got = 0;
  // The result is an int because -1, which means that nothing can be read yet, is no PLIXcode.
  int result = Plix_read_plain(sock, static_cast<char*>(buffer), length, &got);
  if (result == -1) return PLIXE_SOCKET_BUSY;
  if (result != PLIXE_OK) return static_cast<PLIXcode>(result);
  *count = static_cast<size_t>(got);
  return PLIXE_OK;
}

PLIX_EXTERN PLIXcode plix_easy_send(PLIX* handle, const void* buffer,
                                    size_t length, size_t* count) {
  EasyHandle* data = easy_from(handle);
  if (!data) return PLIXE_BAD_ARGUMENT;
  plix_socket_t sock;
  Connection* conn = nullptr;
  PLIXcode found = connect_only_socket(data, &sock, &conn);
  if (found != PLIXE_OK) return found;
  *count = 0;
  ssize_t written = 0;
  PLIXcode result = Plix_write_plain(conn, sock, buffer, length, &written);
  // A count of -1 is tested first, so it is never converted to the unsigned *count.
  if (written == -1) return PLIXE_SEND_FAILED;
  // Nothing written without an error means the socket cannot take data now, and the caller should
  // try again later.
  if (result == PLIXE_OK && written == 0) return PLIXE_SOCKET_BUSY;
  *count = static_cast<size_t>(written);
  return result;
}

}  // extern "C"
