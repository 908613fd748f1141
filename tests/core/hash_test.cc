/*
 * Checks a chained hash table that maps byte-string keys to pointers, together with its two hash
 * functions and its key comparison. The parameterised tests share one fixture: helpers turn
 * strings and small numbers into table calls, and the destructor writes the released numbers to a
 * global list that the tests compare. That list outlives a single test, so it is emptied at the
 * start of the tests that use it. The hash functions are also tested alone, the string one against
 * an independent formula, and the socket one once more inside a table whose keys are socket
 * numbers.
 */
#include "core/hash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Values are ints of a fixed array; the destructor records which ones the
// table released.
std::vector<int> g_destroyed;
// Element i holds i, so the index given to add is also the number that pick and record report.
int g_values[8] = {0, 1, 2, 3, 4, 5, 6, 7};

// Notes the number and frees nothing, since the values live in a static array.
void record(void* value) { g_destroyed.push_back(*static_cast<int*>(value)); }

int value_of(void* p) { return p ? *static_cast<int*>(p) : -1; }

class HashTest : public ::testing::TestWithParam<std::size_t> {
 protected:
  void SetUp() override {
    g_destroyed.clear();
    table = Plix_hash_alloc(GetParam(), Plix_hash_str, Plix_str_key_compare,
                             record);
    ASSERT_NE(table, nullptr);
  }
  void TearDown() override { Plix_hash_destroy(table); }

  // Passes pointer and length, so keys may be empty or contain NUL bytes.
  void* add(const std::string& key, int value) {
    return Plix_hash_add(table, key.data(), key.size(), &g_values[value]);
  }
  int pick(const std::string& key) {
    return value_of(Plix_hash_pick(table, key.data(), key.size()));
  }

  HashTable* table = nullptr;
};

// One bucket puts every key in the same chain; 7 is the DNS cache's size.
INSTANTIATE_TEST_SUITE_P(Buckets, HashTest, ::testing::Values(1, 7));

TEST_P(HashTest, AddPickAndReplace) {
  EXPECT_EQ(value_of(add("localhost:80", 1)), 1);
  EXPECT_EQ(value_of(add("example.com:443", 2)), 2);
  // The length is part of the key.
  EXPECT_EQ(value_of(add(std::string("localhost:80\0", 13), 3)), 3);
  EXPECT_EQ(pick("localhost:80"), 1);
  EXPECT_EQ(pick(std::string("localhost:80\0", 13)), 3);
  EXPECT_EQ(pick("example.com:443"), 2);
  EXPECT_EQ(pick("localhost:8"), -1);
  EXPECT_TRUE(g_destroyed.empty());

  // An existing key keeps its value; the new one is destroyed.
  EXPECT_EQ(value_of(add("example.com:443", 4)), 2);
  EXPECT_EQ(g_destroyed, std::vector<int>{4});
  EXPECT_EQ(pick("example.com:443"), 2);
}

TEST_P(HashTest, DeleteDestroysTheValue) {
  add("a", 1);
  add("b", 2);
  add("c", 3);
  EXPECT_EQ(Plix_hash_delete(table, "b", 1), 0);
  EXPECT_EQ(g_destroyed, std::vector<int>{2});
  // Delete returns 0 when it removed an entry and 1 when the key is not there, as on this second
  // try.
  EXPECT_EQ(Plix_hash_delete(table, "b", 1), 1);
  EXPECT_EQ(Plix_hash_delete(table, "zz", 2), 1);
  EXPECT_EQ(pick("a"), 1);
  EXPECT_EQ(pick("b"), -1);
  EXPECT_EQ(pick("c"), 3);
  EXPECT_EQ(g_destroyed.size(), 1u);
}

TEST_P(HashTest, CleanWithCriteriumRemovesOnlyMatches) {
  for (int i = 0; i < 8; ++i) add("key" + std::to_string(i), i);
  int user = 0;
  // A non-zero answer removes the entry, so the odd values go. The callback also receives the user
  // pointer.
  Plix_hash_clean_with_criterium(table, &user, [](void* u, void* value) {
    EXPECT_NE(u, nullptr);
    return *static_cast<int*>(value) % 2;
  });
  std::sort(g_destroyed.begin(), g_destroyed.end());
  EXPECT_EQ(g_destroyed, (std::vector<int>{1, 3, 5, 7}));
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(pick("key" + std::to_string(i)), i % 2 ? -1 : i) << i;
}

TEST_P(HashTest, CleanDestroysEveryValueAndKeepsTheRecord) {
  for (int i = 0; i < 5; ++i) add(std::string(i, 'x'), i);  // "" included
  EXPECT_EQ(pick(""), 0);
  // Clean releases the entries but not the record itself, which is why it can be initialised again
  // and then destroyed in TearDown.
  Plix_hash_clean(table);
  std::sort(g_destroyed.begin(), g_destroyed.end());
  EXPECT_EQ(g_destroyed, (std::vector<int>{0, 1, 2, 3, 4}));
  // The record can be set up again.
  ASSERT_EQ(Plix_hash_init(table, 3, Plix_hash_str, Plix_str_key_compare,
                           record), 0);
  add("again", 6);
  EXPECT_EQ(pick("again"), 6);
}

TEST(HashInitTest, RefusesMissingParts) {
  struct Case {
    std::size_t buckets;
    Plix_hash_function hash;
    Plix_hash_compare compare;
    Plix_hash_dtor dtor;
  };
  const Case cases[] = {
      {0, Plix_hash_str, Plix_str_key_compare, record},
      {7, nullptr, Plix_str_key_compare, record},
      {7, Plix_hash_str, nullptr, record},
      {7, Plix_hash_str, Plix_str_key_compare, nullptr},
  };
  for (const Case& c : cases) {
    HashTable table{};
    EXPECT_EQ(Plix_hash_init(&table, c.buckets, c.hash, c.compare, c.dtor), 1);
    EXPECT_EQ(table.table, nullptr);
    EXPECT_EQ(Plix_hash_alloc(c.buckets, c.hash, c.compare, c.dtor), nullptr);
  }
  Plix_hash_destroy(nullptr);  // ignored
}

// djb2 computed here from its definition: each byte is a signed char, and
// the sign-extended value is XORed into the 32-bit state.
std::uint32_t djb2(const std::string& key, bool sign_extend) {
  std::uint32_t h = 5381;
  for (unsigned char byte : key) {
    std::int32_t b = byte;
    // 0xe9 is 233 and becomes -23, or 0xffffffe9 as 32 bits, so its XOR also flips the upper 24
    // bits.
    if (sign_extend && byte >= 0x80) b = static_cast<std::int32_t>(byte) - 256;
    // The multiplication binds tighter than the XOR and wraps modulo 2^32. For "a": 5381 * 33 =
    // 177573, and XOR with 97 gives 177604.
    h = h * 33u ^ static_cast<std::uint32_t>(b);
  }
  return h;
}

TEST(HashStrTest, MatchesTheSignedByteFormula) {
  // Expected 32-bit states, computed once with a short script from the
  // definition above.
  struct Case {
    std::string key;
    std::uint32_t state;
  };
  const Case cases[] = {
      {"", 5381u},
      {"a", 177604u},
      {std::string("localhost:80\0", 13), 4031955546u},
      {std::string("\xe9t\xe9:21\0", 7), 3047033992u},
      {"\xff", 4294789722u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    // The helper is checked against the fixed states before the library is, so a mismatch shows
    // which of the two is off.
    EXPECT_EQ(djb2(c.key, true), c.state);
    for (std::size_t buckets : {1u, 7u, 911u, 4096u})
      EXPECT_EQ(Plix_hash_str(c.key.data(), c.key.size(), buckets),
                c.state % buckets);
  }
}

TEST(HashStrTest, HighBytesAreSignExtended) {
  const std::string key("\xe9t\xe9:21\0", 7);
  std::size_t signed_bucket = djb2(key, true) % 7;
  std::size_t unsigned_bucket = djb2(key, false) % 7;
  // If both readings led to the same bucket, the key could not tell them apart and the last check
  // would prove nothing.
  ASSERT_NE(signed_bucket, unsigned_bucket);
  EXPECT_EQ(Plix_hash_str(key.data(), key.size(), 7), signed_bucket);
}

TEST(HashKeyTest, CompareAndSocketHash) {
  EXPECT_EQ(Plix_str_key_compare("abc", 3, "abc", 3), 1u);
  EXPECT_EQ(Plix_str_key_compare("abc", 3, "abd", 3), 0u);
  EXPECT_EQ(Plix_str_key_compare("abc", 3, "abc", 2), 0u);
  // With length 0 the bytes are not compared. Note that 1 means equal, unlike memcmp.
  EXPECT_EQ(Plix_str_key_compare("", 0, "x", 0), 1u);

  struct Case {
    int socket;
    std::size_t buckets;
    std::size_t index;
  };
  // The index is the socket number modulo the buckets: 1000 - 911 = 89 and 1823 - 2 * 911 = 1.
  const Case cases[] = {{0, 911, 0}, {5, 911, 5}, {911, 911, 0},
                        {1000, 911, 89}, {1823, 911, 1}};
  for (const Case& c : cases)
    EXPECT_EQ(Plix_hash_socket(&c.socket, sizeof c.socket, c.buckets), c.index)
        << c.socket;
}

TEST(HashSocketTableTest, SocketsAsKeys) {
  g_destroyed.clear();
  HashTable* table =
      Plix_hash_alloc(911, Plix_hash_socket, Plix_str_key_compare, record);
  ASSERT_NE(table, nullptr);
  // 3 and 914 share a bucket.
  const int sockets[] = {3, 914, 7};
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(Plix_hash_add(table, &sockets[i], sizeof(int), &g_values[i]),
              &g_values[i]);
  int probe = 914;
  EXPECT_EQ(value_of(Plix_hash_pick(table, &probe, sizeof probe)), 1);
  // Removing one of two entries in a chain must leave the other reachable. The probe is a separate
  // variable, so keys match by content and not by address.
  EXPECT_EQ(Plix_hash_delete(table, &probe, sizeof probe), 0);
  probe = 3;
  EXPECT_EQ(value_of(Plix_hash_pick(table, &probe, sizeof probe)), 0);
  Plix_hash_destroy(table);
  std::sort(g_destroyed.begin(), g_destroyed.end());
  // 1 was released by the delete, 0 and 2 by destroying the table.
  EXPECT_EQ(g_destroyed, (std::vector<int>{0, 1, 2}));
}

}  // namespace
