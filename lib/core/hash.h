#ifndef PLIX_LIB_CORE_HASH_H
#define PLIX_LIB_CORE_HASH_H
// Chained hash table: a fixed array of buckets, each a LinkedList of
// HashElement records that own a copy of their key. Used by the DNS cache
// (text keys, Plix_hash_str) and the multi interface's socket table (socket
// keys, Plix_hash_socket). The table owns its values: they are released
// through its value destructor when deleted, replaced or cleaned. No locking.

#include <cstddef>

#include "core/llist.h"

// Maps a key to a bucket index below bucket_count.
using Plix_hash_function = std::size_t (*)(const void* key,
                                           std::size_t key_length,
                                           std::size_t bucket_count);
// Returns non-zero when the two keys are equal.
using Plix_hash_compare = std::size_t (*)(const void* key1,
                                          std::size_t length1,
                                          const void* key2,
                                          std::size_t length2);
using Plix_hash_dtor = void (*)(void* value);
// Predicate of Plix_hash_clean_with_criterium: non-zero removes the value.
using Plix_hash_criterium = int (*)(void* user, void* value);

struct HashTable {
  LinkedList** table;  // slots bucket lists
  Plix_hash_function hash_func;
  Plix_hash_compare comp_func;
  Plix_hash_dtor dtor;
  std::size_t slots;
};

struct HashElement {
  void* ptr;
  char* key;  // owned copy
  std::size_t key_len;
};

// Sets up table with bucket_count empty buckets. Returns 0, or 1 for a zero
// bucket count, a missing function or an allocation failure (nothing is
// then left allocated).
int Plix_hash_init(HashTable* table, std::size_t bucket_count,
                   Plix_hash_function hash_func, Plix_hash_compare comp_func,
                   Plix_hash_dtor dtor);

// Allocates and sets up a table; null on failure. Freed by
// Plix_hash_destroy.
HashTable* Plix_hash_alloc(std::size_t bucket_count,
                           Plix_hash_function hash_func,
                           Plix_hash_compare comp_func, Plix_hash_dtor dtor);

// Stores value under a copy of key and returns it. When the key is already
// present, value is passed to the destructor and the stored value returned.
// Returns null when out of memory; value is then neither stored nor
// destroyed.
void* Plix_hash_add(HashTable* table, const void* key, std::size_t key_length,
                    void* value);

// Removes the key and destroys its value: 0, or 1 when the key is absent.
int Plix_hash_delete(HashTable* table, const void* key,
                     std::size_t key_length);

// Returns the value stored under key, or null.
void* Plix_hash_pick(HashTable* table, const void* key,
                     std::size_t key_length);

// Destroys every element and the bucket array; the record stays (and may be
// set up again with Plix_hash_init).
void Plix_hash_clean(HashTable* table);

// Removes and destroys every value for which criterium(user, value) holds.
void Plix_hash_clean_with_criterium(HashTable* table, void* user,
                                    Plix_hash_criterium criterium);

// Cleans and frees a table made by Plix_hash_alloc; null is ignored.
void Plix_hash_destroy(HashTable* table);

// djb2 over the key bytes, each taken as a signed char (so bytes >= 0x80
// are sign-extended), in unsigned 32-bit arithmetic; modulo bucket_count.
std::size_t Plix_hash_str(const void* key, std::size_t key_length,
                          std::size_t bucket_count);

// 1 when both keys have the same length and bytes, else 0.
std::size_t Plix_str_key_compare(const void* key1, std::size_t length1,
                                 const void* key2, std::size_t length2);

// The key is an int socket descriptor: its signed remainder by
// bucket_count. Only valid (non-negative) descriptors are stored.
std::size_t Plix_hash_socket(const void* key, std::size_t key_length,
                             std::size_t bucket_count);

#endif  // PLIX_LIB_CORE_HASH_H
