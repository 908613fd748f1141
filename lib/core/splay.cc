// Top-down splay tree of time stamps with same-key chains.

#include "core/splay.h"

namespace {

constexpr struct timeval kChained = {-1, -1};

// Negative when a is earlier than b, zero when equal, positive when later.
int compare(const struct timeval& a, const struct timeval& b) {
  if (a.tv_sec != b.tv_sec) return a.tv_sec < b.tv_sec ? -1 : 1;
  if (a.tv_usec != b.tv_usec) return a.tv_usec < b.tv_usec ? -1 : 1;
  return 0;
}

// Takes root (whose key is that of key, after a splay) out of the tree and
// returns the new root: the first same-key node if there is one, else the
// two subtrees joined.
SplayTree* remove_root(struct timeval key, SplayTree* root) {
  SplayTree* x = root->same_;
  if (x) {
    x->key_ = root->key_;
    x->smaller_ = root->smaller_;
    x->larger_ = root->larger_;
  } else if (root->smaller_) {
    // Every key down there is earlier, so the splay brings up its latest
    // node, which has no larger subtree.
    x = Plix_splay(key, root->smaller_);
    x->larger_ = root->larger_;
  } else {
    x = root->larger_;
  }
  return x;
}

}  // namespace

SplayTree* Plix_splay(struct timeval key, SplayTree* t) {
  if (!t) return t;
  // Roots of the assembled trees: the left one hangs from header.larger_,
  // the right one from header.smaller_.
  SplayTree header{};
  SplayTree* l = &header;
  SplayTree* r = &header;
  for (;;) {
    int c = compare(key, t->key_);
    if (c < 0) {
      if (!t->smaller_) break;
      if (compare(key, t->smaller_->key_) < 0) {
        SplayTree* y = t->smaller_;  // rotate right
        t->smaller_ = y->larger_;
        y->larger_ = t;
        t = y;
        if (!t->smaller_) break;
      }
      r->smaller_ = t;  // link right
      r = t;
      t = t->smaller_;
    } else if (c > 0) {
      if (!t->larger_) break;
      if (compare(key, t->larger_->key_) > 0) {
        SplayTree* y = t->larger_;  // rotate left
        t->larger_ = y->smaller_;
        y->smaller_ = t;
        t = y;
        if (!t->larger_) break;
      }
      l->larger_ = t;  // link left
      l = t;
      t = t->larger_;
    } else {
      break;
    }
  }
  l->larger_ = t->smaller_;
  r->smaller_ = t->larger_;
  t->smaller_ = header.larger_;
  t->larger_ = header.smaller_;
  return t;
}

SplayTree* Plix_splayinsert(struct timeval key, SplayTree* t,
                            SplayTree* node) {
  if (!node) return t;
  if (t) {
    t = Plix_splay(key, t);
    if (compare(key, t->key_) == 0) {
      // The new node takes the root's place; the root heads its chain.
      node->same_ = t;
      node->key_ = key;
      node->smaller_ = t->smaller_;
      node->larger_ = t->larger_;
      t->smaller_ = node;
      t->key_ = kChained;
      return node;
    }
  }
  if (!t) {
    node->smaller_ = node->larger_ = nullptr;
  } else if (compare(key, t->key_) < 0) {
    node->smaller_ = t->smaller_;
    node->larger_ = t;
    t->smaller_ = nullptr;
  } else {
    node->larger_ = t->larger_;
    node->smaller_ = t;
    t->larger_ = nullptr;
  }
  node->key_ = key;
  node->same_ = nullptr;
  return node;
}

SplayTree* Plix_splaygetbest(struct timeval key, SplayTree* t,
                             SplayTree** removed) {
  *removed = nullptr;
  if (!t) return nullptr;
  t = Plix_splay(key, t);
  if (compare(key, t->key_) < 0) {
    // The root is later; its smaller subtree holds only earlier keys.
    if (!t->smaller_) return t;
    t = Plix_splay(t->smaller_->key_, t);
    if (compare(key, t->key_) < 0) return t;
  }
  *removed = t;
  return remove_root(key, t);
}

int Plix_splayremovebyaddr(SplayTree* t, SplayTree* node,
                           SplayTree** new_root) {
  if (!t || !node) return 1;
  if (compare(kChained, node->key_) == 0) {
    // A chained node: unlink it, the tree itself does not change.
    if (!node->smaller_) return 3;
    node->smaller_->same_ = node->same_;
    if (node->same_) node->same_->smaller_ = node->smaller_;
    node->smaller_ = node->same_ = nullptr;
    *new_root = t;
    return 0;
  }
  t = Plix_splay(node->key_, t);
  *new_root = t;
  if (t != node) return 2;
  *new_root = remove_root(node->key_, t);
  return 0;
}
