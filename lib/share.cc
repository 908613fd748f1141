// The share interface and its locking.

#include "share.h"

#include "easy_handle.h"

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
