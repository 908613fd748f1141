// Public string lists.

#include "core/slist.h"

#include "support/memory.h"

namespace {

// A detached element holding a copy of text; null when out of memory.
plix_slist* new_item(const char* text) {
  char* copy = plix::dup_text(text);
  if (!copy) return nullptr;
  plix_slist* item = plix::create<plix_slist>();
  if (!item) {
    Plix_cfree(copy);
    return nullptr;
  }
  item->data = copy;
  item->next = nullptr;
  return item;
}

}  // namespace

extern "C" PLIX_EXTERN struct plix_slist* plix_slist_append(
    struct plix_slist* list, const char* text) {
  // The element is built before the list is touched, so a null return leaves the caller's list
  // unchanged and still the caller's to free.
  plix_slist* item = new_item(text);
  if (!item) return nullptr;
  if (!list) return item;
  plix_slist* last = list;
  while (last->next) last = last->next;
  last->next = item;
  return list;
}

extern "C" PLIX_EXTERN void plix_slist_free_all(struct plix_slist* list) {
  while (list) {
    // The link is read before destroy ends the element that holds it.
    plix_slist* next = list->next;
    Plix_cfree(list->data);
    plix::destroy(list);
    list = next;
  }
}

struct plix_slist* Plix_slist_duplicate(const struct plix_slist* list) {
  plix_slist* copy = nullptr;
  // tail is the address of the link to fill next: first copy itself, then the next field of the
  // newest element. Order is kept without walking the list.
  plix_slist** tail = &copy;
  for (; list; list = list->next) {
    plix_slist* item = new_item(list->data);
    if (!item) {
      plix_slist_free_all(copy);
      return nullptr;
    }
    *tail = item;
    tail = &item->next;
  }
  return copy;
}
