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
  SplayTree* x = root->same;
  if (x) {
    x->key = root->key;
    x->smaller = root->smaller;
    x->larger = root->larger;
  } else if (root->smaller) {
    // Every key down there is earlier, so the splay brings up its latest
    // node, which has no larger subtree.
    x = Plix_splay(key, root->smaller);
    x->larger = root->larger;
  } else {
    x = root->larger;
  }
  return x;
}

}  // namespace

SplayTree* Plix_splay(struct timeval key, SplayTree* t) {
  if (!t) return t;
  // Roots of the assembled trees: the left one hangs from header.larger,
  // the right one from header.smaller.
  SplayTree header{};
  SplayTree* l = &header;
  SplayTree* r = &header;
  for (;;) {
    int c = compare(key, t->key);
    if (c < 0) {
      if (!t->smaller) break;
      if (compare(key, t->smaller->key) < 0) {
        SplayTree* y = t->smaller;  // rotate right
        t->smaller = y->larger;
        y->larger = t;
        t = y;
        if (!t->smaller) break;
      }
      r->smaller = t;  // link right
      r = t;
      t = t->smaller;
    } else if (c > 0) {
      if (!t->larger) break;
      if (compare(key, t->larger->key) > 0) {
        SplayTree* y = t->larger;  // rotate left
        t->larger = y->smaller;
        y->smaller = t;
        t = y;
        if (!t->larger) break;
      }
      l->larger = t;  // link left
      l = t;
      t = t->larger;
    } else {
      break;
    }
  }
  l->larger = t->smaller;
  r->smaller = t->larger;
  t->smaller = header.larger;
  t->larger = header.smaller;
  return t;
}

SplayTree* Plix_splayinsert(struct timeval key, SplayTree* t,
                            SplayTree* node) {
  if (!node) return t;
  if (t) {
    t = Plix_splay(key, t);
    if (compare(key, t->key) == 0) {
      // The new node takes the root's place; the root heads its chain.
      node->same = t;
      node->key = key;
      node->smaller = t->smaller;
      node->larger = t->larger;
      t->smaller = node;
      t->key = kChained;
      return node;
    }
  }
  if (!t) {
    node->smaller = node->larger = nullptr;
  } else if (compare(key, t->key) < 0) {
    node->smaller = t->smaller;
    node->larger = t;
    t->smaller = nullptr;
  } else {
    node->larger = t->larger;
    node->smaller = t;
    t->larger = nullptr;
  }
  node->key = key;
  node->same = nullptr;
  return node;
}

SplayTree* Plix_splaygetbest(struct timeval key, SplayTree* t,
                             SplayTree** removed) {
  *removed = nullptr;
  if (!t) return nullptr;
  t = Plix_splay(key, t);
  if (compare(key, t->key) < 0) {
    // The root is later; its smaller subtree holds only earlier keys.
    if (!t->smaller) return t;
    t = Plix_splay(t->smaller->key, t);
    if (compare(key, t->key) < 0) return t;
  }
  *removed = t;
  return remove_root(key, t);
}

int Plix_splayremovebyaddr(SplayTree* t, SplayTree* node,
                           SplayTree** new_root) {
  if (!t || !node) return 1;
  if (compare(kChained, node->key) == 0) {
    // A chained node: unlink it, the tree itself does not change.
    if (!node->smaller) return 3;
    node->smaller->same = node->same;
    if (node->same) node->same->smaller = node->smaller;
    node->smaller = node->same = nullptr;
    *new_root = t;
    return 0;
  }
  t = Plix_splay(node->key, t);
  *new_root = t;
  if (t != node) return 2;
  *new_root = remove_root(node->key, t);
  return 0;
}
