#pragma once
// The queued writes of the write batch, in the order they were queued, each
// under a key (the name it was written under). Values of one key leave one
// per flush, in order: an entry's delay is the number of entries of its key
// queued before it and still waiting.
//
// A flush cycle allocates nothing of its own once the queue has held as
// many entries as a flush carries: the entries (and their keys' buffers)
// are reused, the values move into the set list and the count of each key
// lives in an open-addressing table rebuilt from the waiting entries at each
// purge. The platform's value object of each write is the one allocation.
//
// Thread contract: main thread (the write batch's owner); the bytes it holds
// are counted by its owner.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Oa.hxx"

struct PendingWrite {
  std::string key;
  std::size_t hash = 0;  // of key
  DpIdentifier id;
  std::unique_ptr<Variable> value;  // moved into the set list by the flush that sends it
  // Flushes this value still waits: entries queued before it under the same
  // key that are still waiting.
  std::uint32_t delay = 0;
  std::size_t messageBytes = 0;  // what the item takes in a set message
  std::size_t heldBytes = 0;     // what the entry holds, counted in batchedBytes
};

class WriteQueue {
 public:
  int size() const { return static_cast<int>(count_); }
  // Appends a write under key; its delay is the number of waiting entries
  // of that key.
  PendingWrite& add(const DpIdentifier& id, std::unique_ptr<Variable> value, std::string_view key);
  // The waiting entries in queue order.
  PendingWrite* begin() { return entries_.data(); }
  PendingWrite* end() { return entries_.data() + count_; }
  // Drops the entries whose delay is 0 (sent), counts the others' delay
  // down, and returns the held bytes of the dropped ones.
  std::size_t purgeDue();

 private:
  // Waiting entries per key: a slot names one entry of its key (an index,
  // stable until the next purge) and their count (0: a free slot).
  struct KeySlot {
    std::uint32_t entry = 0;
    std::uint32_t count = 0;
  };
  std::uint32_t& countOf(std::size_t entry);
  void rebuildCounts();
  void growSlots();

  std::vector<PendingWrite> entries_;  // the first count_ are waiting, the rest spare
  std::size_t count_ = 0;
  std::vector<KeySlot> slots_;            // power-of-two size
  std::vector<std::uint32_t> usedSlots_;  // indices of the slots in use
};
