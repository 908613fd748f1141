#include "core/splay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <utility>
#include <vector>

namespace {

struct timeval tv(long sec, long usec = 0) {
  struct timeval t;
  t.tv_sec = sec;
  t.tv_usec = usec;
  return t;
}

bool is_marker(const struct timeval& t) {
  return t.tv_sec == -1 && t.tv_usec == -1;
}

bool same(const struct timeval& a, const struct timeval& b) {
  return a.tv_sec == b.tv_sec && a.tv_usec == b.tv_usec;
}

bool before(const struct timeval& a, const struct timeval& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_usec < b.tv_usec);
}

using Key = std::pair<long, long>;
Key key_of(const struct timeval& t) { return {t.tv_sec, t.tv_usec}; }

// Walks the tree in order, checking the search order, the chains (marker
// keys, back links) and that no node appears twice; returns every node with
// the key it stands for.
void walk(const SplayTree* node, const struct timeval* low,
          const struct timeval* high,
          std::vector<std::pair<Key, const SplayTree*>>* out) {
  if (!node) return;
  ASSERT_FALSE(is_marker(node->key));
  if (low) {
    ASSERT_TRUE(before(*low, node->key));
  }
  if (high) {
    ASSERT_TRUE(before(node->key, *high));
  }
  walk(node->smaller, low, &node->key, out);
  out->emplace_back(key_of(node->key), node);
  const SplayTree* prev = node;
  for (const SplayTree* c = node->same; c; c = c->same) {
    ASSERT_TRUE(is_marker(c->key));
    ASSERT_EQ(c->smaller, prev);
    out->emplace_back(key_of(node->key), c);
    prev = c;
  }
  walk(node->larger, &node->key, high, out);
}

std::vector<std::pair<Key, const SplayTree*>> contents(const SplayTree* root) {
  std::vector<std::pair<Key, const SplayTree*>> out;
  walk(root, nullptr, nullptr, &out);
  std::set<const SplayTree*> seen;
  for (const auto& entry : out)
    EXPECT_TRUE(seen.insert(entry.second).second) << "node seen twice";
  return out;
}

// Links of every node, to show that an operation left a tree alone.
struct Links {
  const SplayTree* smaller;
  const SplayTree* larger;
  const SplayTree* same;
  bool operator==(const Links&) const = default;
};
std::vector<Links> links(const std::vector<SplayTree>& nodes) {
  std::vector<Links> out;
  for (const SplayTree& n : nodes) out.push_back({n.smaller, n.larger, n.same});
  return out;
}

// Nodes 0 and 4 at 5 s and 20 s, nodes 1, 2, 3 all at 10 s, inserted in
// that order.
class SameKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = Plix_splayinsert(tv(5), root_, &nodes_[0]);
    root_ = Plix_splayinsert(tv(20), root_, &nodes_[4]);
    for (int i = 1; i <= 3; ++i)
      root_ = Plix_splayinsert(tv(10), root_, &nodes_[i]);
  }
  std::vector<SplayTree> nodes_ = std::vector<SplayTree>(5);
  SplayTree* root_ = nullptr;
};

TEST_F(SameKeyTest, OneTreeNodeAndAChainOfTwo) {
  // The newest node stands in the tree, the older ones follow it.
  ASSERT_EQ(root_, &nodes_[3]);
  EXPECT_TRUE(same(root_->key, tv(10)));
  EXPECT_EQ(root_->same, &nodes_[2]);
  EXPECT_EQ(nodes_[2].same, &nodes_[1]);
  EXPECT_EQ(nodes_[1].same, nullptr);
  EXPECT_EQ(nodes_[2].smaller, &nodes_[3]);
  EXPECT_EQ(nodes_[1].smaller, &nodes_[2]);
  EXPECT_TRUE(is_marker(nodes_[2].key));
  EXPECT_TRUE(is_marker(nodes_[1].key));
  EXPECT_EQ(contents(root_).size(), 5u);
}

TEST_F(SameKeyTest, RemovingTheTreeNodePromotesTheFirstChained) {
  SplayTree* smaller = root_->smaller;
  SplayTree* larger = root_->larger;
  ASSERT_NE(smaller, nullptr);
  ASSERT_NE(larger, nullptr);
  SplayTree* new_root = nullptr;
  ASSERT_EQ(Plix_splayremovebyaddr(root_, &nodes_[3], &new_root), 0);
  ASSERT_EQ(new_root, &nodes_[2]);
  EXPECT_TRUE(same(new_root->key, tv(10)));
  EXPECT_EQ(new_root->smaller, smaller);
  EXPECT_EQ(new_root->larger, larger);
  EXPECT_EQ(new_root->same, &nodes_[1]);
  EXPECT_EQ(nodes_[1].smaller, &nodes_[2]);
  EXPECT_EQ(contents(new_root).size(), 4u);
}

TEST_F(SameKeyTest, RemovingAChainedNodeLeavesTheTree) {
  std::vector<Links> before_links = links(nodes_);
  SplayTree* new_root = nullptr;
  ASSERT_EQ(Plix_splayremovebyaddr(root_, &nodes_[2], &new_root), 0);
  EXPECT_EQ(new_root, root_);
  // Only the chain changed: 3 -> 1, with 1 pointing back to 3.
  before_links[3].same = &nodes_[1];
  before_links[1].smaller = &nodes_[3];
  std::vector<Links> after = links(nodes_);
  for (int i : {0, 1, 3, 4}) EXPECT_EQ(after[i], before_links[i]) << i;
  EXPECT_EQ(contents(root_).size(), 4u);

  // A second removal of the same node is refused and harms nothing.
  EXPECT_EQ(Plix_splayremovebyaddr(root_, &nodes_[2], &new_root), 3);
  // The last chained node goes the same way.
  ASSERT_EQ(Plix_splayremovebyaddr(root_, &nodes_[1], &new_root), 0);
  EXPECT_EQ(new_root, root_);
  EXPECT_EQ(root_->same, nullptr);
  EXPECT_EQ(contents(root_).size(), 3u);
}

TEST_F(SameKeyTest, GetbestTakesTheChainOneByOne) {
  SplayTree* removed = nullptr;
  std::vector<SplayTree*> order;
  for (;;) {
    root_ = Plix_splaygetbest(tv(10), root_, &removed);
    if (!removed) break;
    order.push_back(removed);
  }
  // Nothing later than 10 s comes out; each node once.
  std::sort(order.begin(), order.end());
  EXPECT_EQ(order, (std::vector<SplayTree*>{&nodes_[0], &nodes_[1],
                                            &nodes_[2], &nodes_[3]}));
  auto left = contents(root_);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].second, &nodes_[4]);
}

TEST_F(SameKeyTest, GetbestBeforeEveryKeyRemovesNothing) {
  SplayTree* removed = &nodes_[0];
  for (const struct timeval& t : {tv(4, 999999), tv(-5), tv(0)}) {
    root_ = Plix_splaygetbest(t, root_, &removed);
    EXPECT_EQ(removed, nullptr);
    // Splayed: the earliest node is at the root.
    EXPECT_EQ(root_, &nodes_[0]);
    EXPECT_EQ(contents(root_).size(), 5u);
  }
}

TEST_F(SameKeyTest, RemoveByAddrRefusals) {
  SplayTree* new_root = &nodes_[0];
  EXPECT_EQ(Plix_splayremovebyaddr(nullptr, &nodes_[0], &new_root), 1);
  EXPECT_EQ(Plix_splayremovebyaddr(root_, nullptr, &new_root), 1);

  // A stranger, even one with the key of a tree node: the tree is splayed
  // and its new root handed back.
  SplayTree stranger{};
  for (const struct timeval& t : {tv(10), tv(7)}) {
    stranger.key = t;
    new_root = nullptr;
    EXPECT_EQ(Plix_splayremovebyaddr(root_, &stranger, &new_root), 2);
    ASSERT_NE(new_root, nullptr);
    root_ = new_root;
    EXPECT_EQ(contents(root_).size(), 5u);
  }
}

TEST(SplayTest, EmptyTreeAndNullNode) {
  SplayTree* removed = nullptr;
  EXPECT_EQ(Plix_splay(tv(1), nullptr), nullptr);
  EXPECT_EQ(Plix_splaygetbest(tv(1), nullptr, &removed), nullptr);
  EXPECT_EQ(removed, nullptr);
  SplayTree node{};
  SplayTree* root = Plix_splayinsert(tv(3), nullptr, &node);
  EXPECT_EQ(Plix_splayinsert(tv(4), root, nullptr), root);
  EXPECT_EQ(contents(root).size(), 1u);
}

TEST(SplayTest, MicrosecondsOrderWithinASecond) {
  std::vector<SplayTree> nodes(3);
  SplayTree* root = nullptr;
  root = Plix_splayinsert(tv(2, 5), root, &nodes[0]);
  root = Plix_splayinsert(tv(2, 999999), root, &nodes[1]);
  root = Plix_splayinsert(tv(1, 999999), root, &nodes[2]);
  auto all = contents(root);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].second, &nodes[2]);
  EXPECT_EQ(all[1].second, &nodes[0]);
  EXPECT_EQ(all[2].second, &nodes[1]);
  SplayTree* removed = nullptr;
  root = Plix_splaygetbest(tv(2, 4), root, &removed);
  EXPECT_EQ(removed, &nodes[2]);
  root = Plix_splaygetbest(tv(2, 4), root, &removed);
  EXPECT_EQ(removed, nullptr);
}

// Random inserts, getbest and removals against a multimap of what should be
// in the tree; the tree is checked in full after every step, and is drained
// in time order at the end.
TEST(SplayTest, RandomOperationsAgainstAReference) {
  constexpr int kNodes = 64;
  std::mt19937 rng(20260101);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    std::vector<SplayTree> nodes(kNodes);
    std::vector<bool> in_tree(kNodes, false);
    std::multimap<Key, const SplayTree*> reference;
    SplayTree* root = nullptr;
    // Few distinct keys, so that chains are common.
    auto random_key = [&] {
      return tv(std::uniform_int_distribution<long>(0, 9)(rng),
                std::uniform_int_distribution<long>(0, 2)(rng) * 400000);
    };
    auto drop = [&](const SplayTree* node) {
      for (auto it = reference.begin(); it != reference.end(); ++it)
        if (it->second == node) {
          reference.erase(it);
          return true;
        }
      return false;
    };
    auto check = [&] {
      auto got = contents(root);
      std::vector<std::pair<Key, const SplayTree*>> want(reference.begin(),
                                                         reference.end());
      std::sort(got.begin(), got.end());
      std::sort(want.begin(), want.end());
      ASSERT_EQ(got, want);
    };

    for (int step = 0; step < 400; ++step) {
      int pick = std::uniform_int_distribution<int>(0, kNodes - 1)(rng);
      switch (std::uniform_int_distribution<int>(0, 2)(rng)) {
        case 0:
          if (in_tree[pick]) break;
          {
            struct timeval key = random_key();
            root = Plix_splayinsert(key, root, &nodes[pick]);
            reference.emplace(key_of(key), &nodes[pick]);
            in_tree[pick] = true;
          }
          break;
        case 1: {
          struct timeval t = random_key();
          SplayTree* removed = nullptr;
          root = Plix_splaygetbest(t, root, &removed);
          bool any_due = !reference.empty() &&
                         reference.begin()->first <= key_of(t);
          ASSERT_EQ(removed != nullptr, any_due);
          if (removed) {
            // It stood for a key no later than t.
            Key k{};
            for (const auto& [rk, n] : reference)
              if (n == removed) k = rk;
            EXPECT_LE(k, key_of(t));
            ASSERT_TRUE(drop(removed));
            in_tree[removed - nodes.data()] = false;
          }
          break;
        }
        case 2: {
          SplayTree* new_root = nullptr;
          int rc = Plix_splayremovebyaddr(root, &nodes[pick], &new_root);
          if (!root) {
            EXPECT_EQ(rc, 1);
          } else if (in_tree[pick]) {
            ASSERT_EQ(rc, 0);
            root = new_root;
            ASSERT_TRUE(drop(&nodes[pick]));
            in_tree[pick] = false;
          } else {
            // A removed chained node keeps the marker and reports 3.
            ASSERT_EQ(rc, is_marker(nodes[pick].key) ? 3 : 2);
            if (rc == 2) root = new_root;
          }
          break;
        }
      }
      check();
      if (HasFatalFailure()) return;
    }

    // Drain in time order: at each key only nodes of that key come out.
    std::set<const SplayTree*> out;
    while (!reference.empty()) {
      Key k = reference.begin()->first;
      SplayTree* removed = nullptr;
      for (;;) {
        root = Plix_splaygetbest(tv(k.first, k.second), root, &removed);
        if (!removed) break;
        ASSERT_TRUE(out.insert(removed).second) << "node came out twice";
        auto it = reference.begin();
        while (it != reference.end() && it->second != removed) ++it;
        ASSERT_NE(it, reference.end()) << "node not in the tree came out";
        EXPECT_EQ(it->first, k);
        reference.erase(it);
      }
      ASSERT_TRUE(reference.empty() || reference.begin()->first > k);
    }
    EXPECT_EQ(root, nullptr);
  }
}

}  // namespace
