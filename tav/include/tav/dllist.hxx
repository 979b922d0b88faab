// A doubly linked list of caller-owned items.
//
// The list is circular around a sentinel that the list holds, so an item is
// unlinked by relinking its neighbours directly
// (item->prev->next = item->next; item->next->prev = item->prev) whether it
// is the head, the tail or in between. The list never allocates, never owns
// or deletes its items and is not thread-safe: callers serialise access (the
// Tav users do so with tav_lock).
#ifndef TAV_DLLIST_HXX
#define TAV_DLLIST_HXX

class DLLItem {
 public:
  DLLItem() = default;
  virtual ~DLLItem() = default;
  DLLItem(const DLLItem&) = delete;
  DLLItem& operator=(const DLLItem&) = delete;
  // Links; null while the item is in no list.
  DLLItem* next = nullptr;
  DLLItem* prev = nullptr;
};

class DLList {
 public:
  DLList();
  DLList(const DLList&) = delete;
  DLList& operator=(const DLList&) = delete;
  // Appends item at the end. The item must not be in a list.
  void add(DLLItem* item);
  // The first item (null when empty); also starts the walk of getNext.
  DLLItem* getHead();
  // The item after the one getHead or getNext returned last; null at the end.
  DLLItem* getNext();
  // The last item, null when empty.
  DLLItem* getLast();
  // Unlinks and returns the first item, null when empty.
  DLLItem* removeHead();
  // Unlinks item, which must be in this list.
  void remove(DLLItem* item);
  bool isEmpty() const;

 private:
  DLLItem* itemOrNull(DLLItem* item);
  DLLItem sentinel_;
  DLLItem* cursor_ = nullptr;
};

#endif
