#ifndef PLIX_LIB_CORE_CONNCACHE_H
#define PLIX_LIB_CORE_CONNCACHE_H
// The slots in which connections wait between requests: private to one
// easy handle (5 slots by default) or shared by the handles of a multi
// handle (10 at first). Invariant: a stored connection's connection_id is
// its slot index.

#include "plix/plix.h"

struct Connection;
struct EasyHandle;

enum ConnCacheKind { CONNCACHE_PRIVATE = 0, CONNCACHE_MULTI = 1 };

struct ConnectionCache {
  Connection** slots;  // empty slot = nullptr
  long count;
  int kind;
};

// Creates a cache; a count below 1 gives the kind's default size.
ConnectionCache* Plix_mk_connc(int kind, long count);

// Resizes the handle's cache (creating a private one when it has none),
// closing connections in slots that go away.
PLIXcode Plix_ch_connc(EasyHandle* data, ConnectionCache* cache, long count);

// Frees the cache and every connection still stored, without goodbyes.
void Plix_rm_connc(ConnectionCache* cache);

// Finds an idle cached connection that can serve the request needle was
// prepared for, closing dead ones on the way; marks it in use.
Connection* Plix_find_reusable_connection(EasyHandle* data,
                                          const Connection* needle);

// Stores a new connection in the handle's cache (evicting the oldest idle
// one when full). A connection that does not fit keeps connection_id -1.
void Plix_cache_put_connection(EasyHandle* data, Connection* conn);

// Closes every idle connection of the handle's cache, oldest first.
void Plix_close_all_idle(EasyHandle* data);

#endif  // PLIX_LIB_CORE_CONNCACHE_H
