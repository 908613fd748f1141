// Creation and destruction of the easy handle record.

#include "easy_handle.h"

#include "multi_handle.h"

#include <cstring>

#include "core/conncache.h"
#include "core/connect.h"
#include "core/hash.h"
#include "core/hostip.h"
#include "core/llist.h"
#include "http/cookie.h"
#include "http/request_buffer.h"
#include "setopt.h"
#include "share.h"
#include "support/memory.h"

namespace {

// Starting size of the received-header buffer; headersize records it beside the pointer.
constexpr std::size_t kHeaderBufferSize = 256;

}  // namespace

void Plix_easy_initHandleData(EasyHandle* data) {
  // This overwrites the owned pointers newurl and location, so a handle that has been used must
  // free them first, as plix_easy_reset does.
  std::memset(&data->req, 0, sizeof data->req);
  data->req.size = -1;
}

void Plix_easy_addmulti(EasyHandle* data, MultiHandle* multi) {
  data->multi = multi;
  // Unlinking also clears the interface mode, while linking leaves the mode as it is.
  if (!multi) data->interface_mode = MODE_NONE;
}

PLIXcode Plix_open(EasyHandle** out) {
  *out = nullptr;
  // Zeroed memory gives null pointers, false flags and HCACHE_NONE, so only fields with another
  // starting value are set below.
  auto* data = static_cast<EasyHandle*>(Plix_ccalloc(1, sizeof(EasyHandle)));
  if (!data) return PLIXE_NO_MEMORY;
  data->magic = kEasyMagic;
  data->headerbuff = static_cast<char*>(Plix_cmalloc(kHeaderBufferSize));
  if (!data->headerbuff) {
    // Nothing else is allocated yet, so freeing the record alone is enough.
    Plix_cfree(data);
    return PLIXE_NO_MEMORY;
  }
  data->headersize = kHeaderBufferSize;
  Plix_easy_initHandleData(data);
  Plix_init_userdefined(&data->set);
  // Slot 0 is a real slot, so "no connection yet" needs -1.
  data->lastconnect = -1;
  data->progress.flags |= PGRS_HIDE;
  data->progress.size_dl = -1;
  *out = data;
  return PLIXE_OK;
}

PLIXcode Plix_close(EasyHandle* data) {
  if (!data) return PLIXE_OK;
  // The handle leaves its multi handle first, while its record is still complete.
  if (data->multi) Plix_multi_rmeasy(data->multi, data);
  if (data->socket_park) Plix_multi_unpark(data->socket_park, data);
  // Closed from here on, even while a multi handle still keeps the record.
  data->magic = 0;
  if (data->multi_pos) {
    // A connection in the multi handle's cache still belongs to this
    // handle: the multi handle frees it once that connection is gone.
    data->closed = true;
    // Nothing below has run in this case: buffers, options and caches stay with the record until
    // it is freed.
    return PLIXE_OK;
  }

  // Only a private cache is closed here, as one of another kind belongs to the multi handle. The
  // idle connections are closed before the cache that lists them is removed.
  if (data->connc && data->connc->kind == CONNCACHE_PRIVATE) {
    Plix_close_all_idle(data);
    Plix_rm_connc(data->connc);
    data->connc = nullptr;
  }
  if (data->hostcache_kind == HCACHE_PRIVATE) {
    Plix_hash_destroy(data->hostcache);
    data->hostcache = nullptr;
    data->hostcache_kind = HCACHE_NONE;
  }
  Plix_resolver_cleanup(data);

  Plix_ssl_close_all(data);
  Plix_ssl_free_certinfo(data);
  Plix_cfree(data->ftp_entry_path);
  Plix_cfree(data->range);
  Plix_cfree(data->path);
  Plix_cfree(data->scratch);
  request_buffer_free(data->spare_request_buffer);
  Plix_cfree(data->spare_multi_entry);
  Plix_llist_free_element(data->spare_pipe_node);
  data->spare_pipe_node = nullptr;
  Plix_free_spare_connection(data);
  // The protocol record is opaque here, so it is released through the function stored beside it,
  // when there is one.
  if (data->proto.data && data->proto.release) data->proto.release(data->proto.data);
  data->proto.data = nullptr;
  // Without the mark the text is borrowed, for example from the option strings, and must not be
  // freed here.
  if (data->url_alloc) Plix_cfree(data->url);
  if (data->referer_alloc) Plix_cfree(data->referer);
  Plix_cfree(data->req.newurl);
  Plix_cfree(data->req.location);
  Plix_cfree(data->redirect_record);
  Plix_cfree(data->auth_host);
  Plix_cfree(data->info.contenttype);
  Plix_cfree(data->spare_contenttype);
  Plix_cfree(data->paused.data);
  Plix_unencode_cleanup(data);
  Plix_cfree(data->headerbuff);
  // Flushing needs the cookie store, so it precedes the cleanup. A store that belongs to the share
  // is left alone, since other handles may use it.
  Plix_cookie_flush(data);
  if (!data->share || data->share->cookies != data->cookies)
    Plix_cookie_cleanup(data->cookies);
  data->cookies = nullptr;
  Plix_digest_cleanup(data);
  plix_slist_free_all(data->cookie_files);

  if (data->share) {
    Plix_share_lock(data, PLIX_LOCK_DATA_SHARE, PLIX_LOCK_ACCESS_SINGLE);
    // Gives up this handle's use of the share, under the share's lock because other threads may
    // change the same count.
    --data->share->dirty;
    Plix_share_unlock(data, PLIX_LOCK_DATA_SHARE);
  }
  // The options go last, as borrowed texts such as url may point into them until now.
  Plix_freeset(data);
  Plix_cfree(data);
  return PLIXE_OK;
}
