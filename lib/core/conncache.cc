// The connection cache: creating, resizing and freeing its slots.

#include "core/conncache.h"

#include "core/connect.h"
#include "core/connection.h"
#include "core/memory.h"
#include "easy_handle.h"

namespace {

constexpr long kMaxSlots = 0x1fffffff;
constexpr long kPrivateDefault = 5;
constexpr long kMultiDefault = 10;

}  // namespace

ConnectionCache* Plix_mk_connc(int kind, long count) {
  if (count < 1) count = kind == CONNCACHE_PRIVATE ? kPrivateDefault : kMultiDefault;
  if (count > kMaxSlots) count = kMaxSlots;
  auto* cache =
      static_cast<ConnectionCache*>(Plix_ccalloc(1, sizeof(ConnectionCache)));
  if (!cache) return nullptr;
  cache->slots = static_cast<Connection**>(
      Plix_ccalloc(static_cast<std::size_t>(count), sizeof(Connection*)));
  if (!cache->slots) {
    Plix_cfree(cache);
    return nullptr;
  }
  cache->count = count;
  cache->kind = kind;
  return cache;
}

PLIXcode Plix_ch_connc(EasyHandle* data, ConnectionCache* cache, long count) {
  if (count < 1) count = 1;
  if (count > kMaxSlots) count = kMaxSlots;
  if (!cache) {
    cache = Plix_mk_connc(CONNCACHE_PRIVATE, count);
    if (!cache) return PLIXE_NO_MEMORY;
    data->connc = cache;
    return PLIXE_OK;
  }
  if (count < cache->count) {
    for (long i = count; i < cache->count; ++i) {
      if (!cache->slots[i]) continue;
      cache->slots[i]->owner = data;
      Plix_disconnect(cache->slots[i]);
    }
    if (data->lastconnect >= count) data->lastconnect = -1;
  }
  auto* slots = static_cast<Connection**>(Plix_crealloc(
      cache->slots, static_cast<std::size_t>(count) * sizeof(Connection*)));
  if (!slots) return PLIXE_NO_MEMORY;
  for (long i = cache->count; i < count; ++i) slots[i] = nullptr;
  cache->slots = slots;
  cache->count = count;
  return PLIXE_OK;
}

void Plix_rm_connc(ConnectionCache* cache) {
  if (!cache) return;
  for (long i = 0; i < cache->count; ++i) Plix_release_connection(cache->slots[i]);
  Plix_cfree(cache->slots);
  Plix_cfree(cache);
}
