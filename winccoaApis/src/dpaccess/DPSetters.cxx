// The writes of DP by kind that are not one of the typed setter forms (those
// are generated in DP.hxx from the kinds each form takes): the attribute
// bits and the queue operations.
#include "dpaccess/DP.hxx"
#include "dpaccess/DPElem.hxx"
#include "dpaccess/ValueBuild.hxx"

// The element writes of the receive path: the value built for the write
// moves into the batch, no copy made.
bool DP::setElemValue(DPElem* elem, std::unique_ptr<Variable> value) {
  TavLock lock;
  const auto id = elemIdOf(elem, ELEM_VALUE);
  return id && sendOrQueue(*id, std::move(value), elem->name.c_str());
}

bool DP::setDPElemAttr(DPElem* elem, int slot, BitValue value) {
  return doSetDpValueById(elem, *bitFromAnyByte(value), slot);
}

bool DP::addDPValue1(const char* element, const char* text) {
  return queueComposed({dpName.c_str(), element, kOriginal}, *toVariable(text));
}

bool DP::addDPValue2(const char* element, DynText texts) {
  return queueComposed({dpName.c_str(), element, kOriginal}, *toVariable(texts));
}

bool DP::addDPAttr_bit(const char* dp, const char* element, const char* config, BitValue bit) {
  auto value = bitFromAnyByte(bit);
  if (stampSec == 0) return queueComposed({dp, element, config}, *value);
  // As for every queue operation a name that does not resolve is refused in
  // silence; only then does the stamp send the value at once.
  return resolvesComposed({dp, element, config}) && setComposed({dp, element, config}, *value);
}

bool DP::addDPAttr_time_t(const char* dp, const char* element, const char* config,
                          std::int64_t seconds) {
  return queueComposed({dp, element, config}, *toVariable(TimeValue{seconds}));
}
