// The main-thread half of receiving: queued values and changed quality
// attributes into the DP elements. Serves every receiving kind (client
// services and server commands) alike. Under the Tav lock, main thread.
#include <algorithm>

#include "items/ElementType.hxx"
#include "items/ReceiveQueue.hxx"
#include "receive/ReceivingItem.hxx"

// The write column of the element's type makes the platform value; a
// scalar needs its bytes, a text or an array may be empty.
bool ReceivingItem::writeValue(DPElem* elem, std::int32_t type, const ValueBuffer& value) {
  const ElementType* row = elementType(type);
  if (row == nullptr || row->write == nullptr) return false;
  if (value.data.empty() && row->group == TypeGroup::Scalar) return false;
  return row->write(*this, elem, value);
}

std::int32_t ReceivingItem::writeReceivedValues() {
  bool allEmpty = true;
  for (const auto& slot : elements) {
    if (slot->hasNewValue == 0) continue;
    if (!slot->queue.empty()) {
      const ValueBuffer& oldest = slot->queue.front();
      // Each value carries the source time of the delivery it came with.
      stampSec = oldest.stampSec;
      stampMsec = oldest.stampMsec;
      if (writeValue(slot->elem.get(), slot->valueType, oldest)) ++counters.writes;
      dropOldestValue(*slot);
    }
    if (slot->queue.empty()) {
      slot->hasNewValue = 0;
    } else {
      allEmpty = false;
    }
  }
  valuePasses = allEmpty ? 0 : std::max(valuePasses - 1, 0);
  return allEmpty ? 1 : 0;
}

void ReceivingItem::valueTooLarge(const char* name, std::size_t bytes) {
  ++counters.drops;
  if (tooLargeReported) return;
  tooLargeReported = true;
  DP::valueTooLarge(name, bytes);
}
