// Doubly linked list with an element destructor.

#include "core/llist.h"

#include "core/memory.h"

namespace {

// Detaches element from list without touching its payload.
void unlink(LinkedList* list, LinkedListElement* element) {
  if (element->prev_)
    element->prev_->next_ = element->next_;
  else
    list->head_ = element->next_;
  if (element->next_)
    element->next_->prev_ = element->prev_;
  else
    list->tail_ = element->prev_;
  element->prev_ = element->next_ = nullptr;
  --list->size_;
}

// Links a detached element after `after` (ignored when the list is empty).
void link_after(LinkedList* list, LinkedListElement* after,
                LinkedListElement* element) {
  if (list->size_ == 0) {
    element->prev_ = element->next_ = nullptr;
    list->head_ = list->tail_ = element;
  } else {
    element->prev_ = after;
    element->next_ = after->next_;
    if (after->next_)
      after->next_->prev_ = element;
    else
      list->tail_ = element;
    after->next_ = element;
  }
  ++list->size_;
}

}  // namespace

void Plix_llist_init(LinkedList* list, Plix_llist_dtor dtor) {
  list->head_ = list->tail_ = nullptr;
  list->dtor_ = dtor;
  list->size_ = 0;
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
  fresh->ptr_ = payload;
  link_after(list, element, fresh);
  return 1;
}

int Plix_llist_remove(LinkedList* list, LinkedListElement* element,
                      void* user) {
  if (!element || list->size_ == 0) return 1;
  unlink(list, element);
  if (list->dtor_) list->dtor_(user, element->ptr_);
  plix::destroy(element);
  return 1;
}

int Plix_llist_move(LinkedList* list, LinkedListElement* element,
                    LinkedList* target, LinkedListElement* target_element) {
  if (!element || list->size_ == 0) return 0;
  if (target->size_ != 0 && !target_element) return 0;
  unlink(list, element);
  link_after(target, target_element, element);
  return 1;
}

void Plix_llist_destroy(LinkedList* list, void* user) {
  if (!list) return;
  while (list->size_ > 0) Plix_llist_remove(list, list->tail_, user);
  plix::destroy(list);
}

std::size_t Plix_llist_count(const LinkedList* list) { return list->size_; }
