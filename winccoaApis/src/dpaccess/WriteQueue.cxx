/*
 * Queues writes in order and spreads those of one key over successive flushes. Adding takes the
 * key's waiting count as the delay; a purge drops delay 0, lowers the rest and recounts. Keys A,
 * A, B get 0, 1, 0; one purge leaves the second A at 0.
 */
#include "dpaccess/WriteQueue.hxx"

#include <functional>
#include <utility>

namespace {
constexpr std::size_t kFirstSlots = 64;
}  // namespace

PendingWrite& WriteQueue::add(const DpIdentifier& id, std::unique_ptr<Variable> value,
                              std::string_view key) {
  if (count_ == entries_.size()) entries_.emplace_back();
  PendingWrite& entry = entries_[count_];
  entry.key.assign(key);
  entry.hash = std::hash<std::string_view>{}(key);
  entry.id = id;
  entry.value = std::move(value);
  entry.messageBytes = 0;
  entry.heldBytes = 0;
  // count_ must still exclude this entry: growth inside countOf recounts the first count_ entries
  // and would count it twice.
  entry.delay = countOf(count_)++;
  ++count_;
  return entry;
}

// The slot of entry's key, made (count 0, naming entry) when the key has none.
std::uint32_t& WriteQueue::countOf(std::size_t entry) {
  // Half the slots stay free, so the probe below ends; 32 used of 64 triggers doubling.
  if ((usedSlots_.size() + 1) * 2 > slots_.size()) growSlots();
  const PendingWrite& e = entries_[entry];
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t at = e.hash & mask;; at = (at + 1) & mask) {
    KeySlot& slot = slots_[at];
    // The caller must raise the returned 0, or the slot still reads as free.
    if (slot.count == 0) {
      slot.entry = static_cast<std::uint32_t>(entry);
      usedSlots_.push_back(static_cast<std::uint32_t>(at));
      return slot.count;
    }
    const PendingWrite& named = entries_[slot.entry];
    if (named.hash == e.hash && named.key == e.key) return slot.count;
  }
}

void WriteQueue::growSlots() {
  slots_.assign(slots_.empty() ? kFirstSlots : slots_.size() * 2, KeySlot{});
  usedSlots_.clear();
  rebuildCounts();
}

void WriteQueue::rebuildCounts() {
  for (std::uint32_t at : usedSlots_) slots_[at] = KeySlot{};
  usedSlots_.clear();
  for (std::size_t i = 0; i < count_; ++i) ++countOf(i);
}

std::size_t WriteQueue::purgeDue() {
  std::size_t released = 0;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < count_; ++i) {
    PendingWrite& entry = entries_[i];
    if (entry.delay == 0) {
      released += entry.heldBytes;
      entry.value.reset();
      continue;
    }
    --entry.delay;
    // Swapping keeps the dropped entry's key buffer among the spares.
    if (kept != i) std::swap(entries_[kept], entry);
    ++kept;
  }
  count_ = kept;
  rebuildCounts();
  return released;
}
