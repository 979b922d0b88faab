// The main-thread half of receiving: queued values and changed quality
// attributes into the DP elements. Serves every receiving kind (client
// services and server commands) alike. Under the Tav lock, main thread.
#include <algorithm>
#include <cstring>
#include <vector>

#include "items/Format.hxx"
#include "items/ReceiveQueue.hxx"
#include "items/TavObject.hxx"

namespace {

// The first n entries of a queued dynamic value, never more than it holds.
template <typename T>
std::vector<T> entriesOf(const ValueBuffer& value) {
  const std::size_t fit = value.data.size() / sizeof(T);
  const std::size_t n = std::min(fit, static_cast<std::size_t>(std::max(value.extra, 0)));
  std::vector<T> entries(n);
  if (n > 0) std::memcpy(entries.data(), value.data.data(), n * sizeof(T));
  return entries;
}

template <typename T>
T scalarOf(const ValueBuffer& value) {
  T scalar{};
  std::memcpy(&scalar, value.data.data(), std::min(sizeof scalar, value.data.size()));
  return scalar;
}

template <typename Dyn, typename T>
Dyn dynOf(const std::vector<T>& entries) {
  return Dyn{entries.data(), static_cast<std::int32_t>(entries.size())};
}

// The texts of a queued DynString: `extra` zero-ended texts back to back.
std::vector<const char*> textsOf(const ValueBuffer& value) {
  std::vector<const char*> texts;
  const char* at = reinterpret_cast<const char*>(value.data.data());
  const char* end = at + value.data.size();
  for (std::int32_t i = 0; i < value.extra && at < end; ++i) {
    texts.push_back(at);
    const void* zero = std::memchr(at, '\0', static_cast<std::size_t>(end - at));
    if (zero == nullptr) break;  // the decoder always ends each text
    at = static_cast<const char*>(zero) + 1;
  }
  return texts;
}

std::vector<std::int64_t> timesOf(const ValueBuffer& value) {
  std::vector<std::int64_t> times;
  for (std::uint32_t seconds : entriesOf<std::uint32_t>(value)) times.push_back(seconds);
  return times;
}

}  // namespace

bool TavObject::writeValue(DPElem* elem, std::int32_t type, const ValueBuffer& value) {
  if (value.data.empty() && type != TYPE_STRING && !isDynamicType(type) && type != TYPE_DYN_CHAR)
    return false;
  switch (type) {
    case TYPE_STRING: {
      std::string text(reinterpret_cast<const char*>(value.data.data()), value.data.size());
      return setDPElemValue(elem, text.c_str());
    }
    case TYPE_INT:
      return setDPElemValue(elem, scalarOf<std::int32_t>(value));
    case TYPE_FLOAT:
      return setDPElemValue(elem, scalarOf<double>(value));
    case TYPE_DYN_INT:
      return setDPElemValue(elem, dynOf<DynInt>(entriesOf<std::int32_t>(value)));
    case TYPE_DYN_FLOAT:
      return setDPElemValue(elem, dynOf<DynDouble>(entriesOf<double>(value)));
    case TYPE_DYN_STRING:
      return setDPElemValue(elem, dynOf<DynText>(textsOf(value)));
    case TYPE_BOOL:
      return setDPElemValue(elem, BitValue{static_cast<std::uint8_t>(value.data[0] != 0)});
    case TYPE_DYN_BOOL:
      return setDPElemValue(elem, dynOf<DynBit>(entriesOf<std::uint8_t>(value)));
    case TYPE_BITFIELD:
      return setDPElemValue(elem, Bit32Value{scalarOf<std::uint32_t>(value)});
    case TYPE_DYN_BITFIELD:
      return setDPElemValue(elem, dynOf<DynBit32>(entriesOf<std::uint32_t>(value)));
    case TYPE_CHAR:
      return setDPElemValue(elem, CharValue{value.data[0]});
    case TYPE_DYN_CHAR:
      return setDPElemValue(elem, dynOf<DynChar>(entriesOf<std::uint8_t>(value)));
    case TYPE_UINT:
      return setDPElemValue(elem, scalarOf<std::uint32_t>(value));
    case TYPE_DYN_UINT:
      return setDPElemValue(elem, dynOf<DynUInt>(entriesOf<std::uint32_t>(value)));
    case TYPE_TIME:
      return setDPElemValue(elem, TimeValue{scalarOf<std::uint32_t>(value)});
    case TYPE_DYN_TIME:
      return setDPElemValue(elem, dynOf<DynTime>(timesOf(value)));
    case TYPE_LONG:
      return setDPElemValue(elem, scalarOf<std::int64_t>(value));
    case TYPE_ULONG:
      return setDPElemValue(elem, scalarOf<std::uint64_t>(value));
    case TYPE_DYN_LONG:
      return setDPElemValue(elem, dynOf<DynLong>(entriesOf<std::int64_t>(value)));
    case TYPE_DYN_ULONG:
      return setDPElemValue(elem, dynOf<DynULong>(entriesOf<std::uint64_t>(value)));
    case TYPE_BITFIELD64:
      return setDPElemValue(elem, Bit64Value{scalarOf<std::uint64_t>(value)});
    case TYPE_DYN_BITFIELD64:
      return setDPElemValue(elem, dynOf<DynBit64>(entriesOf<std::uint64_t>(value)));
    default:
      return false;
  }
}

std::int32_t TavObject::writeReceivedValues() {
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

void TavObject::valueTooLarge(const char* name, std::size_t bytes) {
  ++counters.drops;
  if (tooLargeReported) return;
  tooLargeReported = true;
  DP::valueTooLarge(name, bytes);
}

std::int32_t TavObject::writeQualityAttributes() {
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
