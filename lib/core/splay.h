#ifndef PLIX_LIB_CORE_SPLAY_H
#define PLIX_LIB_CORE_SPLAY_H
// Top-down splay tree of time stamps: the multi interface's timers. Nodes
// are embedded in their owners (the tree allocates nothing). Only one node
// per key is in the tree; later nodes with the same key hang off it in a
// chain whose members carry the marker key (-1, -1) and point back to their
// predecessor through "smaller". Every function takes and returns the root.
// No locking.

#include <sys/time.h>

struct SplayTree {
  SplayTree* smaller;  // in a chain: the predecessor
  SplayTree* larger;
  SplayTree* same;  // next node with the same key
  struct timeval key;
  void* payload;  // the owner of the timer, set by the multi interface
};

// Splays the node with key, or the last node on its search path, to the
// root and returns it.
SplayTree* Plix_splay(struct timeval key, SplayTree* root);

// Inserts node under key; a null node leaves the tree as it is.
SplayTree* Plix_splayinsert(struct timeval key, SplayTree* root,
                            SplayTree* node);

// Removes a node whose key is not later than key, if there is one, and
// stores it in *removed (null when nothing was removed). Returns the root.
SplayTree* Plix_splaygetbest(struct timeval key, SplayTree* root,
                             SplayTree** removed);

// Removes node from the tree or from its same-key chain and stores the new
// root in *new_root. Returns 0, 1 for a null root or node, 2 when node is
// not in the tree (the tree was splayed: *new_root still receives the
// root), 3 for a chained node without a predecessor link (such as one
// removed already).
int Plix_splayremovebyaddr(SplayTree* root, SplayTree* node,
                           SplayTree** new_root);

#endif  // PLIX_LIB_CORE_SPLAY_H
