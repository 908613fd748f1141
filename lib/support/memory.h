#ifndef PLIX_LIB_SUPPORT_MEMORY_H
#define PLIX_LIB_SUPPORT_MEMORY_H
// Every allocation of the library goes through the five replaceable memory
// functions below (installed by plix_global_init_mem, the C library's by
// default). This header also gives C++ code a natural way to use them: an
// allocator adapter for standard containers and strings, and owners that
// release through Plix_cfree.
//
// Containers using plix::Allocator throw std::bad_alloc when an allocation
// fails; every public entry point catches it and answers PLIXE_NO_MEMORY
// (see plix::guard), so no exception leaves the library.

#include <cstddef>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plix/plix.h"

extern plix_malloc_callback Plix_cmalloc;
extern plix_free_callback Plix_cfree;
extern plix_realloc_callback Plix_crealloc;
extern plix_strdup_callback Plix_cstrdup;
extern plix_calloc_callback Plix_ccalloc;

// Restores the C library's functions.
void Plix_memory_defaults();

namespace plix {

template <class T>
struct Allocator {
  using value_type = T;
  Allocator() noexcept = default;
  template <class U>
  Allocator(const Allocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
    void* p = Plix_cmalloc(n * sizeof(T));
    if (!p) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t) noexcept { Plix_cfree(p); }

  template <class U>
  bool operator==(const Allocator<U>&) const noexcept {
    return true;
  }
};

using String = std::basic_string<char, std::char_traits<char>, Allocator<char>>;
template <class T>
using Vector = std::vector<T, Allocator<T>>;

// Releases memory obtained from Plix_cmalloc and its relatives.
struct Freer {
  void operator()(void* p) const noexcept { Plix_cfree(p); }
};
// Owns a C buffer (text, bytes) from the memory functions.
template <class T>
using CPtr = std::unique_ptr<T, Freer>;

// Allocates and constructs a T through the memory functions; null when the
// allocation fails. T's constructor must not throw.
template <class T, class... Args>
T* create(Args&&... args) noexcept {
  void* p = Plix_cmalloc(sizeof(T));
  if (!p) return nullptr;
  return new (p) T(std::forward<Args>(args)...);
}

// Destroys and frees an object made by create(); null is ignored.
template <class T>
void destroy(T* p) noexcept {
  if (!p) return;
  p->~T();
  Plix_cfree(p);
}

template <class T>
struct Destroyer {
  void operator()(T* p) const noexcept { destroy(p); }
};
// Owns an object made by create().
template <class T>
using Owned = std::unique_ptr<T, Destroyer<T>>;

// Copies a text through the memory functions; null for null or on failure.
char* dup_text(const char* text) noexcept;
// Copies length bytes and adds a terminating NUL; null on failure.
char* dup_bytes(const char* data, std::size_t length) noexcept;

// Runs body and turns an allocation failure thrown inside it into
// on_failure; used at every public entry point.
template <class R, class F>
R guard(R on_failure, F&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return on_failure;
  } catch (...) {
    return on_failure;
  }
}

}  // namespace plix

#endif  // PLIX_LIB_SUPPORT_MEMORY_H
