#include "items/ElementSlot.hxx"

#include <algorithm>
#include <cstring>

namespace {

std::size_t byteCount(std::int32_t size) { return size > 0 ? static_cast<std::size_t>(size) : 0; }

// A zeroed buffer of fieldSize bytes holding the first bytes of value.
std::vector<std::uint8_t> fieldCopy(const void* value, std::int32_t size, std::int32_t fieldSize) {
  std::vector<std::uint8_t> field(byteCount(fieldSize), 0);
  const std::size_t taken = std::min(byteCount(size), field.size());
  if (taken > 0) std::memcpy(field.data(), value, taken);
  return field;
}

}  // namespace

ValueBuffer::ValueBuffer(const void* bytes, std::int32_t byteCountValue, std::int32_t extraValue)
    : extra(extraValue) {
  const std::size_t n = byteCount(byteCountValue);
  if (n > 0) {
    const auto* begin = static_cast<const std::uint8_t*>(bytes);
    data.assign(begin, begin + n);
  }
}

SmallBytes::~SmallBytes() {
  if (onHeap()) std::unique_ptr<std::uint8_t[]> owned(heap_);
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
    heap_ = grown.release();
    capacity_ = static_cast<std::uint32_t>(size);
  } else {
    std::memset(data() + size_, 0, size - size_);
  }
  size_ = static_cast<std::uint32_t>(size);
}

void ElementSlot::setCurrent(const void* value, std::int32_t size, std::int32_t fieldSize) {
  const std::size_t field = byteCount(fieldSize);
  if (current.size() < field) current.resize(field);
  std::fill(current.begin(), current.end(), 0);
  currentSize = static_cast<std::int32_t>(field);
  const std::size_t taken = std::min(byteCount(size), field);
  if (taken > 0) std::memcpy(current.data(), value, taken);
}

void ElementSlot::storeValue(const void* value, std::int32_t size, std::int32_t fieldSize) {
  if (queuedCount == 0) {
    setCurrent(value, size, fieldSize);
  } else {
    if (queuedCount == 1) {
      // From the second pending value on, all pending values wait in the
      // queue, the one in `current` first.
      queue.emplace_back(current.data(), currentSize);
    }
    ValueBuffer next;
    next.data = fieldCopy(value, size, fieldSize);
    queue.push_back(std::move(next));
  }
  ++queuedCount;
}

void ElementSlot::takeNextValue() {
  if (queue.empty()) return;
  const ValueBuffer& head = queue.front();
  if (current.size() < head.data.size()) current.resize(head.data.size());
  currentSize = head.size();
  if (!head.data.empty()) std::memcpy(current.data(), head.data.data(), head.data.size());
  queue.pop_front();
}

void ElementSlot::relayStored(const Relay& relay) {
  const std::vector<std::uint8_t> field = relay(current.data(), currentSize);
  const auto size = static_cast<std::int32_t>(field.size());
  setCurrent(field.data(), size, size);
  queue.forEach([&](ValueBuffer& value) { value.data = relay(value.data.data(), value.size()); });
}

bool ElementSlot::pushValue(const void* value, std::int32_t size, bool onlyChanges, bool remember,
                            bool newestOnly) {
  const std::size_t n = byteCount(size);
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
