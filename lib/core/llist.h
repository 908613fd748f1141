#ifndef PLIX_LIB_CORE_LLIST_H
#define PLIX_LIB_CORE_LLIST_H
// Doubly linked list of opaque payloads with an element destructor. The
// hash table keeps its buckets in these lists; the multi interface, the
// connection code and others keep their queues in them. The list owns its
// element records (allocated through the memory functions); what happens to
// a payload on removal is up to the destructor. No locking.

#include <cstddef>

// Called as (user, payload) for every element removed; user is whatever the
// caller of Plix_llist_remove or Plix_llist_destroy passes.
using Plix_llist_dtor = void (*)(void* user, void* payload);

struct LinkedListElement {
  void* ptr;
  LinkedListElement* prev;
  LinkedListElement* next;
};

struct LinkedList {
  LinkedListElement* head;
  LinkedListElement* tail;
  Plix_llist_dtor dtor;
  std::size_t size;
};

// Makes list an empty list with the given destructor.
void Plix_llist_init(LinkedList* list, Plix_llist_dtor dtor);

// Allocates an empty list; null when out of memory. Freed by
// Plix_llist_destroy.
LinkedList* Plix_llist_alloc(Plix_llist_dtor dtor);

// Inserts payload right after element, which must belong to the list (pass
// the tail to append). In an empty list element is ignored and the new
// element becomes head and tail. Returns 1, or 0 when out of memory (the
// list is then unchanged).
int Plix_llist_insert_next(LinkedList* list, LinkedListElement* element,
                           void* payload);

// Inserts the detached element record fresh, carrying payload, after
// element, as Plix_llist_insert_next does with a record of its own. Lets a
// caller that keeps a record between uses (Plix_llist_detach) go without an
// allocation.
void Plix_llist_link_next(LinkedList* list, LinkedListElement* element,
                          LinkedListElement* fresh, void* payload);

// Unlinks element and calls the destructor with (user, payload) like
// Plix_llist_remove, but hands the element record to the caller instead of
// freeing it; it goes back through Plix_llist_link_next or
// Plix_llist_free_element.
void Plix_llist_detach(LinkedList* list, LinkedListElement* element, void* user);

// Frees an element record given out by Plix_llist_detach; null is ignored.
void Plix_llist_free_element(LinkedListElement* element);

// Unlinks element, calls the destructor with (user, payload) and frees the
// element record. A null element or an empty list changes nothing. Returns 1.
int Plix_llist_remove(LinkedList* list, LinkedListElement* element,
                      void* user);

// Moves element from list to right after target_element in target (or makes
// it the only element of an empty target) without calling the destructor.
// Returns 1, or 0 (nothing moved) for a null element, an empty source list
// or a null target element in a non-empty target.
int Plix_llist_move(LinkedList* list, LinkedListElement* element,
                    LinkedList* target, LinkedListElement* target_element);

// Removes every element, the tail first, then frees a list made by
// Plix_llist_alloc. A null list is ignored.
void Plix_llist_destroy(LinkedList* list, void* user);

std::size_t Plix_llist_count(const LinkedList* list);

#endif  // PLIX_LIB_CORE_LLIST_H
