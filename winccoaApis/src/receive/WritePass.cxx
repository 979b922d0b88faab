// The main-thread half of receiving: queued values and changed quality
// attributes into the DP elements. The values of every receiving kind
// (client services and server commands) alike; the attributes are a client
// service's. Under the Tav lock, main thread.
#include <algorithm>

#include "items/ElementType.hxx"
#include "items/ReceiveQueue.hxx"
#include "receive/ClientService.hxx"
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

std::int32_t ClientService::writeQualityAttributes() {
  stampSec = attributeStampSec;
  stampMsec = attributeStampMsec;
  for (const auto& slot : elements) {
    DPElem* elem = slot->elem.get();
    if ((attributesPending & 2) != 0) {
      for (int bit = 0; bit < 4; ++bit)
        setDPElemAttr(elem, ELEM_USERBIT1 + bit, BitValue{slot->qualityBits[bit]});
    }
    if ((attributesPending & 1) != 0) {
      setDPElemAttr(elem, ELEM_EXP_INV, BitValue{slot->invalid});
      setDPElemAttr(elem, ELEM_BAD, BitValue{slot->invalidOrBad});
    }
  }
  return 1;
}
