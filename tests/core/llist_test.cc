#include "core/llist.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace {

// Destructor calls as (user, payload value) in the order they happened.
std::vector<std::pair<void*, int>> g_calls;

void record(void* user, void* payload) {
  g_calls.emplace_back(user, *static_cast<int*>(payload));
}

// Reads the payloads head to tail, checking the back links and the count
// on the way.
std::vector<int> contents(const LinkedList& list) {
  std::vector<int> out;
  const LinkedListElement* prev = nullptr;
  for (const LinkedListElement* e = list.head; e; e = e->next) {
    EXPECT_EQ(e->prev, prev);
    out.push_back(*static_cast<int*>(e->ptr));
    prev = e;
  }
  EXPECT_EQ(list.tail, prev);
  EXPECT_EQ(Plix_llist_count(&list), out.size());
  return out;
}

LinkedListElement* at(const LinkedList& list, int index) {
  LinkedListElement* e = list.head;
  while (index-- > 0) e = e->next;
  return e;
}

class LlistTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_calls.clear();
    list_ = Plix_llist_alloc(record);
    ASSERT_NE(list_, nullptr);
  }
  void TearDown() override { Plix_llist_destroy(list_, nullptr); }

  // Appends values_[0..n) by passing the tail each time.
  void fill(int n) {
    for (int i = 0; i < n; ++i)
      ASSERT_EQ(Plix_llist_insert_next(list_, list_->tail, &values_[i]), 1);
  }

  int values_[8] = {0, 1, 2, 3, 4, 5, 6, 7};
  LinkedList* list_ = nullptr;
};

TEST_F(LlistTest, InsertNextPlacesAfterTheGivenElement) {
  // Into an empty list the element argument is ignored.
  LinkedListElement bogus{};
  ASSERT_EQ(Plix_llist_insert_next(list_, &bogus, &values_[0]), 1);
  EXPECT_EQ(contents(*list_), (std::vector<int>{0}));
  ASSERT_EQ(Plix_llist_insert_next(list_, list_->tail, &values_[1]), 1);
  ASSERT_EQ(Plix_llist_insert_next(list_, list_->head, &values_[2]), 1);
  ASSERT_EQ(Plix_llist_insert_next(list_, at(*list_, 1), &values_[3]), 1);
  EXPECT_EQ(contents(*list_), (std::vector<int>{0, 2, 3, 1}));
  EXPECT_TRUE(g_calls.empty());
}

TEST_F(LlistTest, RemoveUnlinksAndCallsTheDestructorWithUser) {
  struct Case {
    int size;
    int index;
    std::vector<int> left;
  };
  const Case cases[] = {
      {1, 0, {}},        {3, 0, {1, 2}},       {3, 1, {0, 2}},
      {3, 2, {0, 1}},    {5, 4, {0, 1, 2, 3}},
  };
  int user = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "size " << c.size << " index " << c.index);
    Plix_llist_destroy(list_, nullptr);
    list_ = Plix_llist_alloc(record);
    fill(c.size);
    g_calls.clear();
    EXPECT_EQ(Plix_llist_remove(list_, at(*list_, c.index), &user), 1);
    EXPECT_EQ(contents(*list_), c.left);
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0], std::make_pair(static_cast<void*>(&user), c.index));
  }
}

TEST_F(LlistTest, RemoveOfNothingLeavesTheListAlone) {
  EXPECT_EQ(Plix_llist_remove(list_, nullptr, nullptr), 1);
  // A stale element handed to an empty list is not touched.
  LinkedListElement stale{&values_[5], nullptr, nullptr};
  EXPECT_EQ(Plix_llist_remove(list_, &stale, nullptr), 1);
  EXPECT_EQ(contents(*list_), std::vector<int>{});
  fill(2);
  EXPECT_EQ(Plix_llist_remove(list_, nullptr, nullptr), 1);
  EXPECT_EQ(contents(*list_), (std::vector<int>{0, 1}));
  EXPECT_TRUE(g_calls.empty());
}

TEST_F(LlistTest, MoveRelinksWithoutDestroying) {
  fill(4);
  LinkedList* other = Plix_llist_alloc(record);
  ASSERT_NE(other, nullptr);
  // Into an empty target; the target element is ignored there.
  EXPECT_EQ(Plix_llist_move(list_, at(*list_, 1), other, nullptr), 1);
  // After the target's tail: a new tail.
  EXPECT_EQ(Plix_llist_move(list_, list_->head, other, other->tail), 1);
  // After the target's head, from the source's tail.
  EXPECT_EQ(Plix_llist_move(list_, list_->tail, other, other->head), 1);
  EXPECT_EQ(contents(*list_), (std::vector<int>{2}));
  EXPECT_EQ(contents(*other), (std::vector<int>{1, 3, 0}));
  // Within one list: the head goes after the tail.
  EXPECT_EQ(Plix_llist_move(other, other->head, other, other->tail), 1);
  EXPECT_EQ(contents(*other), (std::vector<int>{3, 0, 1}));
  EXPECT_TRUE(g_calls.empty());

  // Refused moves change nothing.
  EXPECT_EQ(Plix_llist_move(list_, nullptr, other, other->tail), 0);
  EXPECT_EQ(Plix_llist_move(list_, list_->head, other, nullptr), 0);
  EXPECT_EQ(contents(*list_), (std::vector<int>{2}));
  EXPECT_EQ(contents(*other), (std::vector<int>{3, 0, 1}));
  Plix_llist_destroy(other, nullptr);
}

// A detached record is the caller's: it takes a new payload back into a
// list (an empty one, after the head, after the tail) and the list stays
// whole each time; the destructor runs on detaching, as on removal.
TEST_F(LlistTest, DetachedRecordGoesBackWithoutAllocation) {
  fill(3);
  int user = 0;
  LinkedListElement* kept = at(*list_, 1);
  Plix_llist_detach(list_, kept, &user);
  EXPECT_EQ(contents(*list_), (std::vector<int>{0, 2}));
  EXPECT_EQ(g_calls, (std::vector<std::pair<void*, int>>{{&user, 1}}));
  Plix_llist_link_next(list_, list_->head, kept, &values_[5]);
  EXPECT_EQ(contents(*list_), (std::vector<int>{0, 5, 2}));
  EXPECT_EQ(at(*list_, 1), kept);

  LinkedListElement* tail = list_->tail;
  Plix_llist_detach(list_, tail, nullptr);
  LinkedList other{};
  Plix_llist_link_next(&other, nullptr, tail, &values_[6]);
  Plix_llist_detach(list_, kept, nullptr);
  Plix_llist_link_next(&other, other.tail, kept, &values_[7]);
  EXPECT_EQ(contents(*list_), (std::vector<int>{0}));
  EXPECT_EQ(contents(other), (std::vector<int>{6, 7}));
  Plix_llist_detach(&other, other.head, nullptr);
  Plix_llist_free_element(tail);
  Plix_llist_detach(&other, other.head, nullptr);
  Plix_llist_free_element(kept);
  EXPECT_EQ(contents(other), (std::vector<int>{}));
  Plix_llist_free_element(nullptr);  // ignored
}

TEST_F(LlistTest, DestroyRemovesTheTailFirst) {
  fill(4);
  int user = 0;
  Plix_llist_destroy(list_, &user);
  list_ = nullptr;
  void* u = &user;
  EXPECT_EQ(g_calls, (std::vector<std::pair<void*, int>>{
                         {u, 3}, {u, 2}, {u, 1}, {u, 0}}));
  Plix_llist_destroy(nullptr, &user);  // ignored
}

TEST(LlistInitTest, EmbeddedListWithoutDestructor) {
  LinkedList list;
  Plix_llist_init(&list, nullptr);
  int value = 7;
  ASSERT_EQ(Plix_llist_insert_next(&list, nullptr, &value), 1);
  EXPECT_EQ(contents(list), (std::vector<int>{7}));
  EXPECT_EQ(Plix_llist_remove(&list, list.head, nullptr), 1);
  EXPECT_EQ(Plix_llist_count(&list), 0u);
  EXPECT_EQ(list.head, nullptr);
  EXPECT_EQ(list.tail, nullptr);
}

}  // namespace
