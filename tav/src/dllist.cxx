/*
 * Keeps a circular doubly linked list around a sentinel, so linking and unlinking need no special
 * case for an end or an empty list. getHead starts a walk and getNext continues it through the one
 * shared cursor_, so two walks cannot be interleaved.
 */
#include <tav/dllist.hxx>

DLList::DLList() {
  sentinel_.next = &sentinel_;
  sentinel_.prev = &sentinel_;
}

DLLItem* DLList::itemOrNull(DLLItem* item) { return item == &sentinel_ ? nullptr : item; }

void DLList::add(DLLItem* item) {
  item->prev = sentinel_.prev;
  item->next = &sentinel_;
  sentinel_.prev->next = item;
  sentinel_.prev = item;
}

DLLItem* DLList::getHead() {
  cursor_ = itemOrNull(sentinel_.next);
  return cursor_;
}

DLLItem* DLList::getNext() {
  if (cursor_ == nullptr || cursor_->next == nullptr) {
    cursor_ = nullptr;
    return nullptr;
  }
  cursor_ = itemOrNull(cursor_->next);
  return cursor_;
}

DLLItem* DLList::getLast() { return itemOrNull(sentinel_.prev); }

DLLItem* DLList::removeHead() {
  DLLItem* head = itemOrNull(sentinel_.next);
  if (head != nullptr) remove(head);
  return head;
}

// The item must be linked, since its neighbours are used unchecked. Removing the head mid-walk
// leaves cursor_ on the sentinel, whose next is the new head.
void DLList::remove(DLLItem* item) {
  item->prev->next = item->next;
  item->next->prev = item->prev;
  // A walk standing on the removed item goes on with its successor.
  if (cursor_ == item) cursor_ = item->prev;
  item->next = nullptr;
  item->prev = nullptr;
}

bool DLList::isEmpty() const { return sentinel_.next == &sentinel_; }
