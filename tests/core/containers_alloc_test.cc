// Every container operation that allocates, failed at each allocation in
// turn: the failing call reports it, what the caller had is intact, and
// nothing leaks.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "alloc_fault.h"
#include "core/hash.h"
#include "core/llist.h"
#include "core/slist.h"
#include "support/memory.h"

namespace {

using plixtest::walk_allocation_failures;

// The allocator is installed before each body runs; if that fails, the fatal assertion keeps the
// body from running, since its counts would mean nothing.
class ContainersAllocTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(plixtest::install_counting_allocator());
  }
};

// Copies the texts out, so that a list can be compared with its state before a call.
std::vector<std::string> texts(const plix_slist* list) {
  std::vector<std::string> out;
  for (; list; list = list->next) out.emplace_back(list->data);
  return out;
}

TEST_F(ContainersAllocTest, BuildingAList) {
  static int values[5] = {0, 1, 2, 3, 4};
  // The body returns false when it met a reported failure, after freeing what it holds, and true
  // when it ran to the end.
  long count = walk_allocation_failures([] {
    LinkedList* list = Plix_llist_alloc(nullptr);
    if (!list) return false;
    for (int i = 0; i < 5; ++i) {
      // Inserting after the tail appends; the tail is null while the list is empty.
      if (!Plix_llist_insert_next(list, list->tail, &values[i])) {
        // The elements in so far are all there, in order.
        EXPECT_EQ(Plix_llist_count(list), static_cast<std::size_t>(i));
        int expected = 0;
        for (LinkedListElement* e = list->head; e; e = e->next)
          EXPECT_EQ(*static_cast<int*>(e->ptr), expected++);
        EXPECT_EQ(list->tail ? list->tail->next : nullptr, nullptr);
        Plix_llist_destroy(list, nullptr);
        return false;
      }
    }
    Plix_llist_destroy(list, nullptr);
    return true;
  });
  // One allocation for the list and one for each of the five elements.
  EXPECT_EQ(count, 6);
}

TEST_F(ContainersAllocTest, HashInitFailsMidwayThroughItsBuckets) {
  long count = walk_allocation_failures([] {
    HashTable table{};
    if (Plix_hash_init(&table, 7, Plix_hash_str, Plix_str_key_compare,
                       [](void* p) { Plix_cfree(p); }) != 0) {
      // A failed init leaves no bucket array behind, so there is nothing to clean.
      EXPECT_EQ(table.table, nullptr);
      return false;
    }
    Plix_hash_clean(&table);
    return true;
  });
  // The bucket array and its seven lists.
  EXPECT_EQ(count, 8);
}

TEST_F(ContainersAllocTest, HashTableWithSeveralAdds) {
  // Three distinct keys and one repeat: adding localhost:80 again keeps the first value and
  // destroys the new one through the table's destructor.
  const std::vector<std::string> keys = {"localhost:80", "example.com:443",
                                         "localhost:80", "[::1]:21"};
  long count = walk_allocation_failures([&] {
    HashTable* table = Plix_hash_alloc(7, Plix_hash_str, Plix_str_key_compare,
                                       [](void* p) { Plix_cfree(p); });
    if (!table) return false;
    std::vector<std::string> stored;
    for (const std::string& key : keys) {
      char* value = plix::dup_text(key.c_str());
      if (!value) {
        Plix_hash_destroy(table);
        return false;
      }
      void* got = Plix_hash_add(table, key.data(), key.size(), value);
      // The key must not be found after a failed add. For the repeated key the pick would find the
      // first value, so the check also demands that a repeat does not fail for lack of memory.
      if (!got) {
        // Not stored, not destroyed: still ours. The others are in place.
        EXPECT_EQ(Plix_hash_pick(table, key.data(), key.size()), nullptr);
        for (const std::string& k : stored)
          EXPECT_STREQ(static_cast<char*>(
                           Plix_hash_pick(table, k.data(), k.size())),
                       k.c_str());
        Plix_cfree(value);
        Plix_hash_destroy(table);
        return false;
      }
      stored.push_back(key);
    }
    bool ok = Plix_hash_delete(table, "[::1]:21", 8) == 0;
    Plix_hash_destroy(table);
    return ok;
  });
  // Eight allocations already go to the bucket array and its seven lists; the values and entries
  // come on top.
  EXPECT_GT(count, 8);
}

TEST_F(ContainersAllocTest, SlistAppendChain) {
  const char* const items[] = {"one", "two", "three", "four"};
  walk_allocation_failures([&] {
    plix_slist* list = nullptr;
    for (int i = 0; i < 4; ++i) {
      std::vector<std::string> before = texts(list);
      // The result goes into a second pointer, since null on failure would otherwise lose the list
      // so far.
      plix_slist* grown = plix_slist_append(list, items[i]);
      if (!grown) {
        EXPECT_EQ(texts(list), before);
        plix_slist_free_all(list);
        return false;
      }
      list = grown;
    }
    EXPECT_EQ(texts(list).size(), 4u);
    plix_slist_free_all(list);
    return true;
  });
}

TEST_F(ContainersAllocTest, SlistDuplicate) {
  plix_slist* source = nullptr;
  for (const char* t : {"a", "bb", "ccc"}) source = plix_slist_append(source, t);
  ASSERT_NE(source, nullptr);
  long count = walk_allocation_failures([&] {
    plix_slist* copy = Plix_slist_duplicate(source);
    // Holds on failure as well: duplicating must not touch the source.
    EXPECT_EQ(texts(source), (std::vector<std::string>{"a", "bb", "ccc"}));
    if (!copy) return false;
    // Whatever comes back is the whole copy.
    EXPECT_EQ(texts(copy), texts(source));
    plix_slist_free_all(copy);
    return true;
  });
  // Two allocations for each of the three elements, the node and its text.
  EXPECT_EQ(count, 6);
  plix_slist_free_all(source);
}

}  // namespace
