// Doubly linked list with an element destructor.

#include "core/llist.h"

#include "support/memory.h"

namespace {

// Detaches element from list without touching its payload.
void unlink(LinkedList* list, LinkedListElement* element) {
  // A missing neighbour means the element sits at that end, so head or tail takes its place; for a
  // sole element both become null.
  if (element->prev)
    element->prev->next = element->next;
  else
    list->head = element->next;
  if (element->next)
    element->next->prev = element->prev;
  else
    list->tail = element->prev;
  // Callers still read the payload after this, so only the links are cleared.
  element->prev = element->next = nullptr;
  --list->size;
}

// Links a detached element after `after` (ignored when the list is empty).
void link_after(LinkedList* list, LinkedListElement* after,
                LinkedListElement* element) {
  // The test is on size, so a null `after`, such as the tail of an empty list, is never
  // dereferenced.
  if (list->size == 0) {
    element->prev = element->next = nullptr;
    list->head = list->tail = element;
  } else {
    element->prev = after;
    // Must be read before after->next is overwritten below, or the rest of the list would be lost.
    element->next = after->next;
    if (after->next)
      after->next->prev = element;
    else
      list->tail = element;
    after->next = element;
  }
  ++list->size;
}

}  // namespace

void Plix_llist_init(LinkedList* list, Plix_llist_dtor dtor) {
  list->head = list->tail = nullptr;
  list->dtor = dtor;
  list->size = 0;
}

LinkedList* Plix_llist_alloc(Plix_llist_dtor dtor) {
  LinkedList* list = plix::create<LinkedList>();
  if (list) Plix_llist_init(list, dtor);
  return list;
}

int Plix_llist_insert_next(LinkedList* list, LinkedListElement* element,
                           void* payload) {
  LinkedListElement* fresh = plix::create<LinkedListElement>();
  if (!fresh) return 0;
  // Only the payload is set here; link_after writes both links on either path.
  fresh->ptr = payload;
  link_after(list, element, fresh);
  return 1;
}

void Plix_llist_link_next(LinkedList* list, LinkedListElement* element,
                          LinkedListElement* fresh, void* payload) {
  fresh->ptr = payload;
  link_after(list, element, fresh);
}

void Plix_llist_detach(LinkedList* list, LinkedListElement* element, void* user) {
  unlink(list, element);
  // The destructor runs with the element already out of the list and size reduced.
  if (list->dtor) list->dtor(user, element->ptr);
}

void Plix_llist_free_element(LinkedListElement* element) { plix::destroy(element); }

int Plix_llist_remove(LinkedList* list, LinkedListElement* element,
                      void* user) {
  if (!element || list->size == 0) return 1;
  unlink(list, element);
  if (list->dtor) list->dtor(user, element->ptr);
  // Freed last, because the destructor's payload argument is read from this record.
  plix::destroy(element);
  return 1;
}

int Plix_llist_move(LinkedList* list, LinkedListElement* element,
                    LinkedList* target, LinkedListElement* target_element) {
  if (!element || list->size == 0) return 0;
  // Both refusals come before the unlink, so a 0 leaves both lists as they were.
  if (target->size != 0 && !target_element) return 0;
  // Unlinking first means that, within one list of several elements, target_element must not be
  // element itself: it would be linked to itself.
  unlink(list, element);
  link_after(target, target_element, element);
  return 1;
}

void Plix_llist_destroy(LinkedList* list, void* user) {
  if (!list) return;
  while (list->size > 0) Plix_llist_remove(list, list->tail, user);
  // The list record goes last, since each removal reads its dtor and updates its size.
  plix::destroy(list);
}

std::size_t Plix_llist_count(const LinkedList* list) { return list->size; }
