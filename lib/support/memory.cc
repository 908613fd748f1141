// The library's five memory functions, as replaceable function pointers.

#include "support/memory.h"

#include <cstdlib>
#include <cstring>

// Holds the allocation functions as swappable pointers, with text and byte copying built on them.
// A block has to be released by the set that allocated it, so the pointers must not change while
// blocks are outstanding.
plix_malloc_callback Plix_cmalloc = std::malloc;
plix_free_callback Plix_cfree = std::free;
plix_realloc_callback Plix_crealloc = std::realloc;
plix_strdup_callback Plix_cstrdup = ::strdup;
plix_calloc_callback Plix_ccalloc = std::calloc;

void Plix_memory_defaults() {
  Plix_cmalloc = std::malloc;
  Plix_cfree = std::free;
  Plix_crealloc = std::realloc;
  Plix_cstrdup = ::strdup;
  Plix_ccalloc = std::calloc;
}

namespace plix {

char* dup_text(const char* text) noexcept {
  return text ? Plix_cstrdup(text) : nullptr;
}

char* dup_bytes(const char* data, std::size_t length) noexcept {
  // Here length + 1 would wrap to 0.
  if (length == static_cast<std::size_t>(-1)) return nullptr;
  char* copy = static_cast<char*>(Plix_cmalloc(length + 1));
  if (!copy) return nullptr;
  // Skipping the copy lets data be null when length is 0.
  if (length) std::memcpy(copy, data, length);
  copy[length] = '\0';
  return copy;
}

}  // namespace plix

extern "C" PLIX_EXTERN void plix_free(void* pointer) {
  if (pointer) Plix_cfree(pointer);
}
