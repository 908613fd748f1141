// Chained hash table over linked-list buckets.

#include "core/hash.h"

#include <cassert>
#include <cstdint>
#include <cstring>

#include "support/memory.h"

namespace {

// Bucket destructor; user is the table, whose value destructor applies.
void hash_element_dtor(void* user, void* payload) {
  auto* table = static_cast<HashTable*>(user);
  auto* element = static_cast<HashElement*>(payload);
  Plix_cfree(element->key);
  // A null value is legal in the table and is skipped here, so a value destructor never has to
  // cope with null.
  if (element->ptr) table->dtor(element->ptr);
  plix::destroy(element);
}

// Picks the list that add, delete and pick then search. The table must be set up: after
// Plix_hash_clean the array is null and slots is 0. Both checks are asserts, so a build with
// NDEBUG relies on the caller and on the hash function staying below slots.
LinkedList* bucket_for(const HashTable* table, const void* key,
                       std::size_t key_length) {
  assert(table->table);
  std::size_t index = table->hash_func(key, key_length, table->slots);
  assert(index < table->slots);
  return table->table[index];
}

// The first match is the only one, because Plix_hash_add searches here before it inserts and so
// keeps each key unique.
LinkedListElement* find(const HashTable* table, LinkedList* bucket,
                        const void* key, std::size_t key_length) {
  for (LinkedListElement* le = bucket->head; le; le = le->next) {
    auto* element = static_cast<HashElement*>(le->ptr);
    if (table->comp_func(element->key, element->key_len, key, key_length))
      return le;
  }
  return nullptr;
}

}  // namespace

int Plix_hash_init(HashTable* table, std::size_t bucket_count,
                   Plix_hash_function hash_func, Plix_hash_compare comp_func,
                   Plix_hash_dtor dtor) {
  if (bucket_count == 0 || !hash_func || !comp_func || !dtor) return 1;
  // Keeps the byte count of the allocation below from wrapping round to a small number.
  if (bucket_count > SIZE_MAX / sizeof(LinkedList*)) return 1;
  auto** buckets = static_cast<LinkedList**>(
      Plix_cmalloc(bucket_count * sizeof(LinkedList*)));
  if (!buckets) return 1;
  for (std::size_t i = 0; i < bucket_count; ++i) {
    buckets[i] = Plix_llist_alloc(hash_element_dtor);
    if (!buckets[i]) {
      // The buckets made so far are empty: no destructor call needed.
      while (i > 0) Plix_llist_destroy(buckets[--i], nullptr);
      Plix_cfree(buckets);
      return 1;
    }
  }
  // The record is filled in only after every allocation has succeeded, so a failed call leaves it
  // as it was.
  table->table = buckets;
  table->hash_func = hash_func;
  table->comp_func = comp_func;
  table->dtor = dtor;
  table->slots = bucket_count;
  return 0;
}

HashTable* Plix_hash_alloc(std::size_t bucket_count,
                           Plix_hash_function hash_func,
                           Plix_hash_compare comp_func, Plix_hash_dtor dtor) {
  HashTable* table = plix::create<HashTable>();
  if (!table) return nullptr;
  if (Plix_hash_init(table, bucket_count, hash_func, comp_func, dtor) != 0) {
    plix::destroy(table);
    return nullptr;
  }
  return table;
}

void* Plix_hash_add(HashTable* table, const void* key, std::size_t key_length,
                    void* value) {
  LinkedList* bucket = bucket_for(table, key, key_length);
  if (LinkedListElement* le = find(table, bucket, key, key_length)) {
    // The stored value wins and the new one is destroyed, so the caller must go on with the
    // returned pointer. A null result is ambiguous if null values are stored: it can also mean
    // success.
    if (value) table->dtor(value);
    return static_cast<HashElement*>(le->ptr)->ptr;
  }
  HashElement* element = plix::create<HashElement>();
  if (!element) return nullptr;
  // One byte at least, so that an empty key still has a distinct copy.
  element->key =
      static_cast<char*>(Plix_cmalloc(key_length ? key_length : 1));
  if (!element->key) {
    plix::destroy(element);
    return nullptr;
  }
  if (key_length) std::memcpy(element->key, key, key_length);
  element->key_len = key_length;
  element->ptr = value;
  // Adding after the tail keeps a bucket in insertion order. On failure the key and record are
  // freed by hand, since hash_element_dtor would also destroy the value, which still belongs to
  // the caller.
  if (!Plix_llist_insert_next(bucket, bucket->tail, element)) {
    Plix_cfree(element->key);
    plix::destroy(element);
    return nullptr;
  }
  return value;
}

int Plix_hash_delete(HashTable* table, const void* key,
                     std::size_t key_length) {
  LinkedList* bucket = bucket_for(table, key, key_length);
  LinkedListElement* le = find(table, bucket, key, key_length);
  if (!le) return 1;
  // The table travels as the user pointer to hash_element_dtor, which needs it to find the value
  // destructor.
  Plix_llist_remove(bucket, le, table);
  return 0;
}

void* Plix_hash_pick(HashTable* table, const void* key,
                     std::size_t key_length) {
  LinkedList* bucket = bucket_for(table, key, key_length);
  LinkedListElement* le = find(table, bucket, key, key_length);
  return le ? static_cast<HashElement*>(le->ptr)->ptr : nullptr;
}

void Plix_hash_clean(HashTable* table) {
  for (std::size_t i = 0; i < table->slots; ++i)
    Plix_llist_destroy(table->table[i], table);
  Plix_cfree(table->table);
  // With slots at 0 as well, a second clean visits no bucket.
  table->table = nullptr;
  table->slots = 0;
}

void Plix_hash_clean_with_criterium(HashTable* table, void* user,
                                    Plix_hash_criterium criterium) {
  for (std::size_t i = 0; i < table->slots; ++i) {
    LinkedList* bucket = table->table[i];
    LinkedListElement* le = bucket->head;
    while (le) {
      // Read before the removal, after which le must not be touched.
      LinkedListElement* next = le->next;
      if (criterium(user, static_cast<HashElement*>(le->ptr)->ptr))
        Plix_llist_remove(bucket, le, table);
      le = next;
    }
  }
}

void Plix_hash_destroy(HashTable* table) {
  if (!table) return;
  Plix_hash_clean(table);
  plix::destroy(table);
}

std::size_t Plix_hash_str(const void* key, std::size_t key_length,
                          std::size_t bucket_count) {
  const auto* bytes = static_cast<const signed char*>(key);
  // For the one-byte key "a" (97), 5381 * 33 = 177573, and XOR 97 gives 177604; with 10 buckets
  // that is index 4. An empty key hashes to 5381 before the modulo.
  std::uint32_t h = 5381;
  for (std::size_t i = 0; i < key_length; ++i)
    h = (h * 33) ^ static_cast<std::uint32_t>(static_cast<std::int32_t>(bytes[i]));
  return h % bucket_count;
}

std::size_t Plix_str_key_compare(const void* key1, std::size_t length1,
                                 const void* key2, std::size_t length2) {
  if (length1 != length2) return 0;
  // Two empty keys are equal without calling memcmp, so their pointers are not read.
  return length1 == 0 || std::memcmp(key1, key2, length1) == 0;
}

std::size_t Plix_hash_socket(const void* key, std::size_t key_length,
                             std::size_t bucket_count) {
  assert(key_length == sizeof(int));
  (void)key_length;
  int socket;
  // Copying the bytes avoids any demand on the alignment of key.
  std::memcpy(&socket, key, sizeof socket);
  // Descriptor 20 with 7 buckets gives 6. A negative one would give a negative remainder, which
  // the cast turns into a huge index that bucket_for asserts against.
  return static_cast<std::size_t>(socket % static_cast<int>(bucket_count));
}
