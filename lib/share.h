#ifndef PLIX_LIB_SHARE_H
#define PLIX_LIB_SHARE_H
// The share handle: a DNS cache and a cookie store used by several easy
// handles, guarded only by the application's lock callbacks. The library
// calls Plix_share_lock/Plix_share_unlock around every access to shared
// data; it never locks anything itself.

#include "plix/plix.h"

struct EasyHandle;
struct HashTable;
struct CookieStore;

struct ShareHandle {
  unsigned specifier;           // bit n set: data kind n is shared
  unsigned dirty;               // easy handles attached
  plix_lock_function lockfunc;
  plix_unlock_function unlockfunc;
  void* clientdata;
  HashTable* hostcache;         // while DNS is shared
  CookieStore* cookies;         // while cookies are shared
};

// Locks or unlocks one kind of shared data for the handle's share.
PLIXSHcode Plix_share_lock(EasyHandle* data, plix_lock_data kind,
                           plix_lock_access access);
PLIXSHcode Plix_share_unlock(EasyHandle* data, plix_lock_data kind);

// Detaches the handle from its share (if any) and attaches it to share
// (null only detaches), taking the share's DNS cache and cookie store.
PLIXcode Plix_share_attach(EasyHandle* data, ShareHandle* share);

#endif  // PLIX_LIB_SHARE_H
