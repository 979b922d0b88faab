// Decoding received data into an item's element queues.
#include <cstring>

#include "base/Log.hxx"
#include "items/Format.hxx"
#include "items/ReceiveQueue.hxx"
#include "items/TypeError.hxx"
#include "receive/Decoder.hxx"
#include "receive/ReceivingItem.hxx"

namespace {

// The decoded value's bytes; one buffer serves every decode (they run one at
// a time, under the Tav lock).
std::vector<std::uint8_t>& scratch() {
  static std::vector<std::uint8_t> bytes;
  return bytes;
}

}  // namespace

// The returned byte count moves the caller on to the next element even when no value was queued,
// so a field of the wrong type does not shift the ones after it.
std::int32_t ReceivingItem::decodeElement(std::int32_t type, const char* name,
                                          const std::uint8_t* data, std::int32_t remaining,
                                          const char*& cursor, ElementSlot& slot, bool onlyChanges,
                                          bool remember, bool firstElement) {
  std::vector<std::uint8_t>& value = scratch();
  const DecodedField field =
      decodeField(decoderState(), type, data, remaining, cursor, firstElement, value);
  if (field.error) {
    ++counters.typeErrors;
    reportTypeError(slot, name, type, field.error->letter, field.error->kind);
  }
  // An error does not rule out a value: an item claiming 5 entries of 8 bytes with 24 bytes left
  // is reported, yet its 3 whole entries are queued.
  if (field.hasValue) queueDecoded(slot, type, value, field.count, onlyChanges, remember);
  return field.consumed;
}

void ReceivingItem::queueDecoded(ElementSlot& slot, std::int32_t type,
                                 const std::vector<std::uint8_t>& value, std::int32_t count,
                                 bool onlyChanges, bool remember) {
  const std::size_t before = slot.queue.size();
  // Must be read before the push, which may remove this value; its size is needed afterwards to
  // give its bytes back.
  const std::size_t oldest = before > 0 ? slot.queue.front().data.size() : 0;
  const auto size = static_cast<std::int32_t>(value.size());
  if (slot.pushValue(value.data(), size, onlyChanges, remember, discardOldData)) return;
  // "-discard_old_data" made room by dropping the oldest value.
  if (slot.queue.size() == before) releaseQueuedBytes(oldest);
  addQueuedBytes(value.size());
  ValueBuffer& queued = slot.queue.back();
  queued.extra = count;
  // The stamp comes from the item, so a handler has to set it before it decodes.
  queued.stampSec = stampSec;
  queued.stampMsec = stampMsec;
  while (overQueueBound(slot)) dropOverBound(slot);
  slot.valueType = type;
  slot.hasNewValue = 1;
  valuesPending = 1;
  // One write pass writes one value of every element, so the item needs as
  // many passes (pending nodes) as its longest queue holds values.
  if (slot.queue.size() > static_cast<std::size_t>(valuePasses)) {
    ++valuePasses;
    if (owner != nullptr) owner->queuePending(this, kActionPublish);
  }
}

// Every drop is counted, but the log is told once per element.
void ReceivingItem::dropOverBound(ElementSlot& slot) {
  dropOldestValue(slot);
  ++counters.drops;
  if (slot.dropReported != 0) return;
  slot.dropReported = 1;
  logReport("%s: Receive queue full, oldest values dropped", slot.elem->name.c_str());
}

bool ReceivingItem::decodeBuffer(const std::uint8_t* data, std::int32_t size,
                                 const char* formatText, bool onlyChanges) {
  const char* cursor = formatText;
  std::int32_t remaining = size;
  std::int32_t last = -1;
  for (std::int32_t i = 0; i < elementCount; ++i) {
    ElementSlot& slot = *elements[static_cast<std::size_t>(i)];
    const std::int32_t used =
        decodeElement(elementTypes[static_cast<std::size_t>(i)], slot.elem->name.c_str(), data,
                      remaining, cursor, slot, onlyChanges, onlyChanges, i == 0);
    last = i;
    data += used;
    remaining -= used;
    // Tested after the decode, so an empty buffer still reaches the first element, where a string
    // queues an empty text. Elements past the end of the data get no new value.
    if (remaining <= 0) break;
  }
  // Values decoded so far stay queued even when false is returned. With no elements, last stays -1
  // and must not be used as an index.
  if (cursor == nullptr || *cursor == '\0' || last < 0) return true;
  ElementSlot& slot = *elements[static_cast<std::size_t>(last)];
  ++counters.typeErrors;
  reportTypeError(slot, slot.elem->name.c_str(), elementTypes[static_cast<std::size_t>(last)],
                  decoderState().currentLetter, TYPE_ERROR_SIZE_TYPE_MISMATCH);
  return false;
}
