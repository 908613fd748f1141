#ifndef PLIX_LIB_CORE_SLIST_H
#define PLIX_LIB_CORE_SLIST_H
// The public string list (struct plix_slist, plix_slist_append and
// plix_slist_free_all in plix/plix.h) and its copy, used where the library
// keeps its own copy of a list-valued option or hands a list to the
// application. Each element owns its text; a list is the pointer to its
// first element, null being the empty list.

#include "plix/plix.h"

// Returns a copy of list with copies of its texts; null for an empty list
// or when out of memory (a partial copy is freed).
struct plix_slist* Plix_slist_duplicate(const struct plix_slist* list);

#endif  // PLIX_LIB_CORE_SLIST_H
