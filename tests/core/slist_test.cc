/*
 * Tests the string list's append, free and duplicate calls. Appending starts from a null list and
 * hands back the head, which later calls take again; the caller owns the result and frees the
 * whole list once. The checks compare contents through a vector of copied strings, and pointers
 * where ownership matters.
 */
#include "core/slist.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> texts(const plix_slist* list) {
  std::vector<std::string> out;
  for (; list; list = list->next) out.emplace_back(list->data);
  return out;
}

TEST(SlistTest, AppendCopiesAtTheEnd) {
  char buffer[] = "first";
  plix_slist* list = plix_slist_append(nullptr, buffer);
  ASSERT_NE(list, nullptr);
  buffer[0] = 'F';  // the list holds its own copy
  // Appending to an existing list returns the same head.
  EXPECT_EQ(plix_slist_append(list, "second"), list);
  EXPECT_EQ(plix_slist_append(list, ""), list);
  EXPECT_EQ(texts(list), (std::vector<std::string>{"first", "second", ""}));
  plix_slist_free_all(list);
  plix_slist_free_all(nullptr);  // the empty list
}

// A null return means failure, not an empty list: the old list is intact and still has to be freed
// through the saved pointer.
TEST(SlistTest, AppendOfNullFailsAndKeepsTheList) {
  plix_slist* list = plix_slist_append(nullptr, "a");
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(plix_slist_append(list, nullptr), nullptr);
  EXPECT_EQ(texts(list), std::vector<std::string>{"a"});
  EXPECT_EQ(plix_slist_append(nullptr, nullptr), nullptr);
  plix_slist_free_all(list);
}

TEST(SlistTest, DuplicateIsADeepCopy) {
  EXPECT_EQ(Plix_slist_duplicate(nullptr), nullptr);
  plix_slist* list = nullptr;
  for (const char* t : {"Accept: */*", "X-One: 1", "X-Two: 2"})
    list = plix_slist_append(list, t);
  ASSERT_NE(list, nullptr);
  plix_slist* copy = Plix_slist_duplicate(list);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(texts(copy), texts(list));
  for (plix_slist *a = list, *b = copy; a; a = a->next, b = b->next) {
    EXPECT_NE(a, b);
    EXPECT_NE(a->data, b->data);
  }
  // The original goes first, so the copy is read with none of the source's memory left.
  plix_slist_free_all(list);
  EXPECT_EQ(texts(copy), (std::vector<std::string>{"Accept: */*", "X-One: 1",
                                                   "X-Two: 2"}));
  plix_slist_free_all(copy);
}

}  // namespace
