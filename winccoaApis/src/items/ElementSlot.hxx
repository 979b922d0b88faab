#pragma once
// Per-element records of a bridged item: the value queue node and the slot
// that holds an element's current, queued and remembered values.
//
// Thread contract: a slot belongs to one TavObject and is read and written
// only under the Tav lock (the item's callers hold it).
//
// Queues are rings: most slots never queue anything, and an empty queue
// costs one pointer and no allocation (a plant holds a million slots); a
// slot that receives keeps its ring and the entries' buffers, so that a
// steady stream of values allocates nothing per value.
// Queues are unbounded on the sending side (one entry per DP change between
// two publishes); the receiving side bounds its queue to one entry when
// "-discard_old_data" is given (pushValue drops the oldest), and otherwise
// the receive handling bounds it (see items/ReceiveQueue.hxx).

#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "dpaccess/DPElem.hxx"

// The bytes of one value: up to eight in place (most element values), more
// on the heap; grows, never shrinks unless told to. The part of a vector's
// interface the slots' users need.
class SmallBytes {
 public:
  static constexpr std::size_t kInPlace = 8;

  SmallBytes() = default;
  ~SmallBytes();
  SmallBytes(const SmallBytes&) = delete;
  SmallBytes& operator=(const SmallBytes&) = delete;
  SmallBytes(SmallBytes&& other) noexcept;
  SmallBytes& operator=(SmallBytes&& other) noexcept;

  std::uint8_t* data() { return onHeap() ? heap_ : inPlace_; }
  const std::uint8_t* data() const { return onHeap() ? heap_ : inPlace_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::uint8_t* begin() { return data(); }
  std::uint8_t* end() { return data() + size_; }
  const std::uint8_t* begin() const { return data(); }
  const std::uint8_t* end() const { return data() + size_; }
  std::uint8_t operator[](std::size_t at) const { return data()[at]; }
  // New bytes are zero.
  void resize(std::size_t size);
  // The bytes become a copy of `size` bytes at `bytes` (none for 0).
  void assign(const void* bytes, std::size_t size);
  // Empty; a heap buffer of more than `keep` bytes is given back, so that a
  // reused buffer does not hold on to the largest value it ever held.
  void clear(std::size_t keep);

 private:
  bool onHeap() const { return capacity_ > kInPlace; }

  union {
    std::uint8_t inPlace_[kInPlace] = {};
    std::uint8_t* heap_;
  };
  std::uint32_t size_ = 0;
  std::uint32_t capacity_ = kInPlace;
};

// One queued value: owned bytes plus one number whose meaning depends on the
// queue (the entry count of a decoded dynamic value, the requesting client id
// of a waiting RPC request, else 0).
struct ValueBuffer {
  ValueBuffer() = default;
  ValueBuffer(const void* bytes, std::int32_t byteCount, std::int32_t extraValue = 0);

  std::int32_t size() const { return static_cast<std::int32_t>(data.size()); }

  // In this order the entry takes 32 bytes (a ring holds up to a thousand).
  SmallBytes data;
  // Receiving side: the source time of the delivery the value came with
  // (0: none), so that each value is written with its own time.
  std::int64_t stampSec = 0;
  std::int32_t extra = 0;
  std::int32_t stampMsec = 0;
};
static_assert(sizeof(ValueBuffer) == 32);

// The slot's DPElem, held in the slot itself (one allocation less per
// element); used like the owning pointer it replaces. Before emplace it
// holds an element of no name that resolves to nothing.
class SlotElem {
 public:
  SlotElem() { new (storage_) DPElem(); }
  ~SlotElem() { get()->~DPElem(); }
  SlotElem(const SlotElem&) = delete;
  SlotElem& operator=(const SlotElem&) = delete;

  template <typename... Args>
  DPElem& emplace(Args&&... args) {
    get()->~DPElem();
    return *new (storage_) DPElem(std::forward<Args>(args)...);
  }
  DPElem* get() const {
    return std::launder(reinterpret_cast<DPElem*>(const_cast<unsigned char*>(storage_)));
  }
  DPElem* operator->() const { return get(); }
  DPElem& operator*() const { return *get(); }

 private:
  alignas(DPElem) unsigned char storage_[sizeof(DPElem)];
};

// A slot's queue of values, oldest first: a ring made on the first value,
// doubled when full (at most to the receive bound and a little over) and
// given back once it drains from more than kKeptEntries, so that what a
// burst made does not stay with every slot it reached. Popped entries keep
// their buffers for the next values (up to kKeptBytes each). The part of
// std::list's interface the slots' users need.
class ValueQueue {
 public:
  static constexpr std::size_t kKeptEntries = 4;
  static constexpr std::size_t kKeptBytes = 64;

  class ConstIterator {
   public:
    ConstIterator(const ValueQueue* queue, std::size_t at) : queue_(queue), at_(at) {}
    const ValueBuffer& operator*() const { return queue_->at(at_); }
    ConstIterator& operator++() {
      ++at_;
      return *this;
    }
    bool operator==(const ConstIterator&) const = default;

   private:
    const ValueQueue* queue_;
    std::size_t at_;
  };

  bool empty() const { return size() == 0; }
  std::size_t size() const { return ring_ ? ring_->count : 0; }
  ValueBuffer& front() { return at(0); }
  const ValueBuffer& front() const { return at(0); }
  ValueBuffer& back() { return at(size() - 1); }
  const ValueBuffer& back() const { return at(size() - 1); }
  void pop_front();
  // A new last entry holding a copy of the bytes, with `extra` and no
  // source time.
  ValueBuffer& emplace_back(const void* bytes, std::int32_t size, std::int32_t extra = 0);
  template <typename Visit>
  void forEach(Visit visit) {
    for (std::size_t i = 0; i < size(); ++i) visit(at(i));
  }
  ConstIterator begin() const { return ConstIterator(this, 0); }
  ConstIterator end() const { return ConstIterator(this, size()); }

 private:
  struct Ring {
    std::vector<ValueBuffer> entries;
    std::size_t head = 0;
    std::size_t count = 0;
  };
  ValueBuffer& at(std::size_t index) const {
    return ring_->entries[(ring_->head + index) % ring_->entries.size()];
  }
  void grow();

  std::unique_ptr<Ring> ring_;
};

// File mode: the contents of the file an element names, read at each send.
struct FileContents {
  std::vector<std::uint8_t> data;
  std::int32_t size = 0;
};

class ElementSlot {
 public:
  ElementSlot() = default;
  ElementSlot(const ElementSlot&) = delete;
  ElementSlot& operator=(const ElementSlot&) = delete;

  // Sending side: stores one encoded value of `size` bytes that takes
  // `fieldSize` bytes in the Tav data (longer values are cut, shorter ones
  // zero-padded). A single pending value lives in `current`; from the second
  // on, all pending values are in `queue`, oldest first. Negative sizes count
  // as 0.
  void storeValue(const void* value, std::int32_t size, std::int32_t fieldSize);
  // Sending side: moves the head of `queue` into `current`; without queued
  // values `current` keeps the last value.
  void takeNextValue();
  // Sending side: replaces `current` and every queued value by the field
  // that relay makes of its bytes (values laid out anew).
  using Relay = std::function<std::vector<std::uint8_t>(const std::uint8_t*, std::int32_t)>;
  void relayStored(const Relay& relay);
  // Receiving side: queues one decoded value. With onlyChanges, a value equal
  // (same size, same bytes) to the remembered one is not stored and the
  // result is true. With newestOnly ("-discard_old_data") the queue keeps
  // only the newest value. With remember the value becomes the remembered one.
  bool pushValue(const void* value, std::int32_t size, bool onlyChanges, bool remember,
                 bool newestOnly);

  // Sized to what a slot holds: one per element, a million in a plant. The
  // flags are bytes; the numbers stay 32-bit; what few slots use (a queue,
  // a file's contents) costs a pointer until it is used.
  ValueQueue queue;
  SmallBytes lastValue;  // remembered value (buffer grows, never shrinks)
  std::int32_t lastSize = 0;
  std::int32_t valueType = 0;
  SlotElem elem;
  SmallBytes current;            // capacity in bytes = current.size(); grows only
  std::int32_t currentSize = 0;  // bytes of `current` that the next publish uses
  std::int32_t queuedCount = 0;
  std::unique_ptr<FileContents> file;  // file mode, from the first send on
  std::uint8_t qualityBits[4] = {0, 0, 0, 0};
  std::uint8_t invalid = 0;
  std::uint8_t invalidOrBad = 0;
  bool hasLastValue = false;  // a value was remembered (also an empty one)
  std::uint8_t hasNewValue = 0;
  std::uint8_t isFileName = 0;
  std::uint8_t typeErrorReported = 0;
  std::uint8_t dropReported = 0;  // a full receive queue was reported once

 private:
  void setCurrent(const void* value, std::int32_t size, std::int32_t fieldSize);
};

// An item's slots in one allocation, a fixed number from set-up on. Used like
// the vector of owning pointers it replaces: an index or a walk gives a
// pointer to the slot.
class SlotArray {
 public:
  class Iterator {
   public:
    explicit Iterator(ElementSlot* at) : at_(at) {}
    ElementSlot* operator*() const { return at_; }
    Iterator& operator++() {
      ++at_;
      return *this;
    }
    bool operator==(const Iterator&) const = default;

   private:
    ElementSlot* at_;
  };

  // Replaces the slots with `count` empty ones.
  void reset(std::size_t count) {
    slots_ = std::make_unique<ElementSlot[]>(count);
    size_ = count;
  }
  void clear() {
    slots_.reset();
    size_ = 0;
  }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  ElementSlot* operator[](std::size_t index) const { return &slots_[index]; }
  Iterator begin() const { return Iterator(slots_.get()); }
  Iterator end() const { return Iterator(slots_.get() + size_); }

 private:
  std::unique_ptr<ElementSlot[]> slots_;
  std::size_t size_ = 0;
};
