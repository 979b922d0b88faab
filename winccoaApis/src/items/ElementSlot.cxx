/*
 * Keeps element values as byte fields in small buffers and rings of them. When sending, storeValue
 * fills current and switches to the queue from the second pending value on; takeNextValue brings
 * queued values back to current one at a time, but does not lower queuedCount. When receiving,
 * pushValue goes straight to the queue and touches neither current nor queuedCount.
 */
#include "items/ElementSlot.hxx"

#include <algorithm>
#include <cstring>

namespace {

std::size_t byteCount(std::int32_t size) { return size > 0 ? static_cast<std::size_t>(size) : 0; }

}  // namespace

ValueBuffer::ValueBuffer(const void* bytes, std::int32_t byteCountValue, std::int32_t extraValue)
    : extra(extraValue) {
  data.assign(bytes, byteCount(byteCountValue));
}

SmallBytes::~SmallBytes() {
  if (onHeap()) std::unique_ptr<std::uint8_t[]> owned(heap_);
}

SmallBytes::SmallBytes(SmallBytes&& other) noexcept { *this = std::move(other); }

SmallBytes& SmallBytes::operator=(SmallBytes&& other) noexcept {
  if (this == &other) return *this;
  if (onHeap()) std::unique_ptr<std::uint8_t[]> old(heap_);
  if (other.onHeap()) {
    heap_ = other.heap_;
  } else {
    std::memcpy(inPlace_, other.inPlace_, kInPlace);
  }
  size_ = other.size_;
  capacity_ = other.capacity_;
  // The source must forget its heap buffer, or both objects would free it; with capacity_ at
  // kInPlace its destructor frees nothing.
  other.size_ = 0;
  other.capacity_ = kInPlace;
  return *this;
}

void SmallBytes::assign(const void* bytes, std::size_t size) {
  if (size > capacity_) {
    // With size_ at 0, resize copies none of the old bytes. Growing frees an old heap buffer, so
    // bytes must not point into it.
    size_ = 0;
    resize(size);
  } else {
    size_ = static_cast<std::uint32_t>(size);
  }
  if (size > 0) std::memcpy(data(), bytes, size);
}

void SmallBytes::clear(std::size_t keep) {
  size_ = 0;
  if (!onHeap() || capacity_ <= keep) return;
  std::unique_ptr<std::uint8_t[]> old(heap_);
  capacity_ = kInPlace;
}

// --- ValueQueue ----------------------------------------------------------------

void ValueQueue::grow() {
  if (!ring_) ring_ = std::make_unique<Ring>();
  const std::size_t capacity = ring_->entries.empty() ? 2 : ring_->entries.size() * 2;
  std::vector<ValueBuffer> entries(capacity);
  // at() still walks the old ring, so this puts the entries in order: with four entries and head
  // 3, entries 3, 0, 1, 2 move to 0 to 3, and head can restart at 0.
  for (std::size_t i = 0; i < ring_->count; ++i) entries[i] = std::move(at(i));
  ring_->entries = std::move(entries);
  ring_->head = 0;
}

ValueBuffer& ValueQueue::emplace_back(const void* bytes, std::int32_t size, std::int32_t extra) {
  if (!ring_ || ring_->count == ring_->entries.size()) grow();
  // This may be a popped entry with old contents, so each of its fields is set again below.
  ValueBuffer& entry = at(ring_->count);
  ++ring_->count;
  entry.data.assign(bytes, byteCount(size));
  entry.extra = extra;
  entry.stampSec = 0;
  entry.stampMsec = 0;
  return entry;
}

void ValueQueue::pop_front() {
  front().data.clear(kKeptBytes);
  ring_->head = (ring_->head + 1) % ring_->entries.size();
  --ring_->count;
  // A drained ring of 8 entries is freed; one of 4 stays for the next values.
  if (ring_->count == 0 && ring_->entries.size() > kKeptEntries) ring_.reset();
}

void SmallBytes::resize(std::size_t size) {
  if (size <= size_) {
    size_ = static_cast<std::uint32_t>(size);
    return;
  }
  if (size > capacity_) {
    auto grown = std::make_unique<std::uint8_t[]>(size);
    std::memcpy(grown.get(), data(), size_);
    if (onHeap()) std::unique_ptr<std::uint8_t[]> old(heap_);
    // heap_ shares its storage with inPlace_, so it may be set only after the old bytes are copied
    // and the old buffer is released.
    heap_ = grown.release();
    capacity_ = static_cast<std::uint32_t>(size);
  } else {
    // Bytes past size_ can be left over from a longer value, so they are cleared before they count
    // again.
    std::memset(data() + size_, 0, size - size_);
  }
  size_ = static_cast<std::uint32_t>(size);
}

void ElementSlot::setCurrent(const void* value, std::int32_t size, std::int32_t fieldSize) {
  const std::size_t field = byteCount(fieldSize);
  if (current.size() < field) current.resize(field);
  // Clears the whole buffer before the copy, so value must not point into current.
  std::fill(current.begin(), current.end(), 0);
  currentSize = static_cast<std::int32_t>(field);
  const std::size_t taken = std::min(byteCount(size), field);
  if (taken > 0) std::memcpy(current.data(), value, taken);
}

// For values A, B, C: A goes to current; B first copies A to the queue and then follows it; C is
// only appended. The queue then holds A, B, C and queuedCount is 3.
void ElementSlot::storeValue(const void* value, std::int32_t size, std::int32_t fieldSize) {
  if (queuedCount == 0) {
    setCurrent(value, size, fieldSize);
  } else {
    if (queuedCount == 1) {
      // From the second pending value on, all pending values wait in the
      // queue, the one in `current` first.
      queue.emplace_back(current.data(), currentSize);
    }
    // A zeroed field holding the first bytes of the value.
    ValueBuffer& next = queue.emplace_back(nullptr, 0);
    next.data.resize(byteCount(fieldSize));
    const std::size_t taken = std::min(byteCount(size), next.data.size());
    if (taken > 0) std::memcpy(next.data.data(), value, taken);
  }
  ++queuedCount;
}

void ElementSlot::takeNextValue() {
  if (queue.empty()) return;
  const ValueBuffer& head = queue.front();
  if (current.size() < head.data.size()) current.resize(head.data.size());
  currentSize = head.size();
  // Copied before pop_front, which empties the head entry and may free the ring.
  if (!head.data.empty()) std::memcpy(current.data(), head.data.data(), head.data.size());
  queue.pop_front();
}

void ElementSlot::relayStored(const Relay& relay) {
  const std::vector<std::uint8_t> field = relay(current.data(), currentSize);
  const auto size = static_cast<std::int32_t>(field.size());
  setCurrent(field.data(), size, size);
  queue.forEach([&](ValueBuffer& value) {
    const std::vector<std::uint8_t> relayed = relay(value.data.data(), value.size());
    value.data.assign(relayed.data(), relayed.size());
  });
}

bool ElementSlot::pushValue(const void* value, std::int32_t size, bool onlyChanges, bool remember,
                            bool newestOnly) {
  const std::size_t n = byteCount(size);
  // hasLastValue tells a remembered empty value from none at all, so a first empty value is still
  // stored.
  if (onlyChanges && hasLastValue && byteCount(lastSize) == n &&
      (n == 0 || std::memcmp(lastValue.data(), value, n) == 0)) {
    return true;
  }
  if (newestOnly && !queue.empty()) queue.pop_front();
  queue.emplace_back(value, static_cast<std::int32_t>(n));
  if (remember) {
    if (lastValue.size() < n) lastValue.resize(n);
    if (n > 0) std::memcpy(lastValue.data(), value, n);
    lastSize = static_cast<std::int32_t>(n);
    hasLastValue = true;
  }
  return false;
}
