// The share interface and its locking.

#include "share.h"

#include <cstdarg>

#include "core/hash.h"
#include "core/hostip.h"
#include "easy_handle.h"
#include "http/cookie.h"
#include "support/memory.h"

// Lets easy handles borrow the DNS cache and cookie store held by one share. A share begins zeroed
// in plix_share_init, is configured through plix_share_setopt, and is then passed to
// Plix_share_attach, which points the easy handle at the share's stores. The dirty count tracks
// attached handles; while it is nonzero, setopt and cleanup answer PLIXSH_BUSY, so handles must
// detach first. Locking finds the share through data->share and calls the callback only for kinds
// whose specifier bit is set; with no callback installed it still returns PLIXSH_OK.
PLIXSHcode Plix_share_lock(EasyHandle* data, plix_lock_data kind,
                           plix_lock_access access) {
  ShareHandle* share = data->share;
  if (!share) return PLIXSH_INVALID_SHARE;
  if ((share->specifier & (1u << kind)) && share->lockfunc)
    share->lockfunc(easy_public(data), kind, access, share->clientdata);
  return PLIXSH_OK;
}

PLIXSHcode Plix_share_unlock(EasyHandle* data, plix_lock_data kind) {
  ShareHandle* share = data->share;
  if (!share) return PLIXSH_INVALID_SHARE;
  if ((share->specifier & (1u << kind)) && share->unlockfunc)
    share->unlockfunc(easy_public(data), kind, share->clientdata);
  return PLIXSH_OK;
}

PLIXcode Plix_share_attach(EasyHandle* data, ShareHandle* share) {
  if (data->share) {
    ShareHandle* old = data->share;
    // Lock and unlock both read data->share, so the old pointer has to stay in place until the
    // unlock below.
    Plix_share_lock(data, PLIX_LOCK_DATA_SHARE, PLIX_LOCK_ACCESS_SINGLE);
    // The cache belongs to the share, so only the handle's pointer is dropped; a private cache
    // stays with the handle.
    if (data->hostcache_kind == HCACHE_SHARED) {
      data->hostcache = nullptr;
      data->hostcache_kind = HCACHE_NONE;
    }
    if (old->cookies && data->cookies == old->cookies) data->cookies = nullptr;
    if (old->dirty) --old->dirty;
    Plix_share_unlock(data, PLIX_LOCK_DATA_SHARE);
    data->share = nullptr;
  }
  // Set before locking, because the lock call finds the new share's callbacks through this field.
  data->share = share;
  if (!share) return PLIXE_OK;
  Plix_share_lock(data, PLIX_LOCK_DATA_SHARE, PLIX_LOCK_ACCESS_SINGLE);
  ++share->dirty;
  if (share->hostcache) {
    // A private cache is destroyed before its pointer is overwritten, as its entries are not
    // merged into the shared one.
    if (data->hostcache_kind == HCACHE_PRIVATE) Plix_hash_destroy(data->hostcache);
    data->hostcache = share->hostcache;
    data->hostcache_kind = HCACHE_SHARED;
  }
  if (share->cookies) {
    if (data->cookies != share->cookies) Plix_cookie_cleanup(data->cookies);
    data->cookies = share->cookies;
  }
  Plix_share_unlock(data, PLIX_LOCK_DATA_SHARE);
  return PLIXE_OK;
}

extern "C" {

PLIX_EXTERN PLIXSH* plix_share_init(void) {
  auto* share = static_cast<ShareHandle*>(Plix_ccalloc(1, sizeof(ShareHandle)));
  if (!share) return nullptr;
  // With this bit set from the start, attaching and detaching reach the lock callbacks even when
  // no cache or cookie store is shared.
  share->specifier = 1u << PLIX_LOCK_DATA_SHARE;
  return reinterpret_cast<PLIXSH*>(share);
}

PLIX_EXTERN PLIXSHcode plix_share_setopt(PLIXSH* handle, PLIXSHoption option,
                                         ...) {
  auto* share = reinterpret_cast<ShareHandle*>(handle);
  if (!share) return PLIXSH_INVALID_SHARE;
  if (share->dirty) return PLIXSH_BUSY;
  va_list args;
  va_start(args, option);
  PLIXSHcode result = PLIXSH_OK;
  switch (option) {
    case PLIXSHOPT_SHARE: {
      long kind = va_arg(args, long);
      if (kind == PLIX_LOCK_DATA_DNS) {
        // Sharing the same kind twice keeps the existing store and its contents.
        if (!share->hostcache) share->hostcache = Plix_mk_dnscache();
        if (!share->hostcache) {
          result = PLIXSH_NO_MEMORY;
          break;
        }
      } else if (kind == PLIX_LOCK_DATA_COOKIE) {
        if (!share->cookies)
          share->cookies = Plix_cookie_init(nullptr, nullptr, nullptr, true);
        if (!share->cookies) {
          result = PLIXSH_NO_MEMORY;
          break;
        }
      } else {
        result = PLIXSH_INVALID_OPTION;
        break;
      }
      // Reached only once the store exists, so a failed allocation leaves the kind's bit clear.
      share->specifier |= 1u << kind;
      break;
    }
    case PLIXSHOPT_UNSHARE: {
      long kind = va_arg(args, long);
      if (kind == PLIX_LOCK_DATA_DNS) {
        Plix_hash_destroy(share->hostcache);
        share->hostcache = nullptr;
      } else if (kind == PLIX_LOCK_DATA_COOKIE) {
        Plix_cookie_cleanup(share->cookies);
        share->cookies = nullptr;
      } else if (kind != PLIX_LOCK_DATA_SSL_SESSION &&
                 kind != PLIX_LOCK_DATA_CONNECT) {
        result = PLIXSH_INVALID_OPTION;
        break;
      }
      share->specifier &= ~(1u << kind);
      break;
    }
    case PLIXSHOPT_LOCKFUNC:
      share->lockfunc = va_arg(args, plix_lock_function);
      break;
    case PLIXSHOPT_UNLOCKFUNC:
      share->unlockfunc = va_arg(args, plix_unlock_function);
      break;
    case PLIXSHOPT_USERDATA:
      share->clientdata = va_arg(args, void*);
      break;
    default:
      result = PLIXSH_INVALID_OPTION;
      break;
  }
  va_end(args);
  return result;
}

PLIX_EXTERN PLIXSHcode plix_share_cleanup(PLIXSH* handle) {
  auto* share = reinterpret_cast<ShareHandle*>(handle);
  if (!share) return PLIXSH_INVALID_SHARE;
  // No easy handle is involved here, so the callbacks are called directly and receive a null
  // handle.
  if (share->lockfunc)
    share->lockfunc(nullptr, PLIX_LOCK_DATA_SHARE, PLIX_LOCK_ACCESS_SINGLE,
                    share->clientdata);
  if (share->dirty) {
    if (share->unlockfunc)
      share->unlockfunc(nullptr, PLIX_LOCK_DATA_SHARE, share->clientdata);
    return PLIXSH_BUSY;
  }
  Plix_hash_destroy(share->hostcache);
  Plix_cookie_cleanup(share->cookies);
  // Unlocking comes before the free because the callback and its clientdata are read from the
  // share itself.
  if (share->unlockfunc)
    share->unlockfunc(nullptr, PLIX_LOCK_DATA_SHARE, share->clientdata);
  Plix_cfree(share);
  return PLIXSH_OK;
}

}  // extern "C"
