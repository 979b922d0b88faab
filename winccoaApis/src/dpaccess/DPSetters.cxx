// The typed setters of DP: build the Variable of the value kind, compose the
// identifier name of the form, and write through the single writes.
#include "dpaccess/ApiManager.hxx"
#include "dpaccess/DP.hxx"
#include "dpaccess/DPElem.hxx"
#include "dpaccess/ValueBuild.hxx"

namespace {
constexpr const char* kOriginal = ":_original.._value";
}  // namespace

bool DP::setDPValue1(const char* element, const char* text) {
  return setComposed({dpName.c_str(), element, kOriginal}, *toVariable(text));
}
bool DP::setDPValue1(const char* element, BitValue value) {
  return setComposed({dpName.c_str(), element, kOriginal}, *toVariable(value));
}
bool DP::setDPValue1(const char* element, std::int32_t value) {
  return setComposed({dpName.c_str(), element, kOriginal}, *toVariable(value));
}
bool DP::setDPValue1(const char* element, std::uint32_t value) {
  return setComposed({dpName.c_str(), element, kOriginal}, *toVariable(value));
}
bool DP::setDPValue1(const char* element, float value) {
  return setComposed({dpName.c_str(), element, kOriginal}, *toVariable(value));
}
bool DP::setDPValue1(const char* element, double value) {
  return setComposed({dpName.c_str(), element, kOriginal}, *toVariable(value));
}
bool DP::setDPValue1(const char* element, Bit64Value value) {
  return setComposed({dpName.c_str(), element, kOriginal}, *toVariable(value));
}
bool DP::setDPValue1(const char* element, std::int64_t value) {
  return setComposed({dpName.c_str(), element, kOriginal}, *toVariable(value));
}
bool DP::setDPValue1(const char* element, std::uint64_t value) {
  return setComposed({dpName.c_str(), element, kOriginal}, *toVariable(value));
}
bool DP::setDPValue1(const char* element, TimeValue value) {
  return setComposed({dpName.c_str(), element, kOriginal}, *toVariable(value));
}
bool DP::setDPValue1(const char* element, CurrentTime value) {
  return setComposed({dpName.c_str(), element, kOriginal}, *toVariable(value));
}
bool DP::setDPValue1(const char* element, DynText values) {
  return setComposed({dpName.c_str(), element, kOriginal}, *toVariable(values));
}
bool DP::setDPValue1(const char* element, DynInt values) {
  return setComposed({dpName.c_str(), element, kOriginal}, *toVariable(values));
}
bool DP::setDPValue1(const char* element, DynUInt values) {
  return setComposed({dpName.c_str(), element, kOriginal}, *toVariable(values));
}
bool DP::setDPValue1(const char* element, DynFloat values) {
  return setComposed({dpName.c_str(), element, kOriginal}, *toVariable(values));
}
bool DP::setDPValue1(const char* element, DynDouble values) {
  return setComposed({dpName.c_str(), element, kOriginal}, *toVariable(values));
}
bool DP::setDPValue1(const char* element, DynLong values) {
  return setComposed({dpName.c_str(), element, kOriginal}, *toVariable(values));
}
bool DP::setDPValue1(const char* element, DynULong values) {
  return setComposed({dpName.c_str(), element, kOriginal}, *toVariable(values));
}
bool DP::setDPValue2(const char* dp, const char* element, const char* text) {
  return setComposed({dp, element, kOriginal}, *toVariable(text));
}
bool DP::setDPValue2(const char* dp, const char* element, BitValue value) {
  return setComposed({dp, element, kOriginal}, *toVariable(value));
}
bool DP::setDPValue2(const char* dp, const char* element, CharValue value) {
  return setComposed({dp, element, kOriginal}, *toVariable(value));
}
bool DP::setDPValue2(const char* dp, const char* element, std::int32_t value) {
  return setComposed({dp, element, kOriginal}, *toVariable(value));
}
bool DP::setDPValue2(const char* dp, const char* element, std::uint32_t value) {
  return setComposed({dp, element, kOriginal}, *toVariable(value));
}
bool DP::setDPValue2(const char* dp, const char* element, float value) {
  return setComposed({dp, element, kOriginal}, *toVariable(value));
}
bool DP::setDPValue2(const char* dp, const char* element, double value) {
  return setComposed({dp, element, kOriginal}, *toVariable(value));
}
bool DP::setDPValue2(const char* dp, const char* element, Bit32Value value) {
  return setComposed({dp, element, kOriginal}, *toVariable(value));
}
bool DP::setDPValue2(const char* dp, const char* element, Bit64Value value) {
  return setComposed({dp, element, kOriginal}, *toVariable(value));
}
bool DP::setDPValue2(const char* dp, const char* element, std::int64_t value) {
  return setComposed({dp, element, kOriginal}, *toVariable(value));
}
bool DP::setDPValue2(const char* dp, const char* element, std::uint64_t value) {
  return setComposed({dp, element, kOriginal}, *toVariable(value));
}
bool DP::setDPValue2(const char* dp, const char* element, TimeValue value) {
  return setComposed({dp, element, kOriginal}, *toVariable(value));
}
bool DP::setDPValue2(const char* dp, const char* element, CurrentTime value) {
  return setComposed({dp, element, kOriginal}, *toVariable(value));
}
bool DP::setDPValue2(const char* dp, const char* element, DynText values) {
  return setComposed({dp, element, kOriginal}, *toVariable(values));
}
bool DP::setDPValue2(const char* dp, const char* element, DynBit values) {
  return setComposed({dp, element, kOriginal}, *toVariable(values));
}
bool DP::setDPValue2(const char* dp, const char* element, DynChar values) {
  return setComposed({dp, element, kOriginal}, *toVariable(values));
}
bool DP::setDPValue2(const char* dp, const char* element, DynInt values) {
  return setComposed({dp, element, kOriginal}, *toVariable(values));
}
bool DP::setDPValue2(const char* dp, const char* element, DynUInt values) {
  return setComposed({dp, element, kOriginal}, *toVariable(values));
}
bool DP::setDPValue2(const char* dp, const char* element, DynFloat values) {
  return setComposed({dp, element, kOriginal}, *toVariable(values));
}
bool DP::setDPValue2(const char* dp, const char* element, DynDouble values) {
  return setComposed({dp, element, kOriginal}, *toVariable(values));
}
bool DP::setDPValue2(const char* dp, const char* element, DynBit32 values) {
  return setComposed({dp, element, kOriginal}, *toVariable(values));
}
bool DP::setDPValue2(const char* dp, const char* element, DynBit64 values) {
  return setComposed({dp, element, kOriginal}, *toVariable(values));
}
bool DP::setDPValue2(const char* dp, const char* element, DynLong values) {
  return setComposed({dp, element, kOriginal}, *toVariable(values));
}
bool DP::setDPValue2(const char* dp, const char* element, DynULong values) {
  return setComposed({dp, element, kOriginal}, *toVariable(values));
}
bool DP::setDPValue2(const char* dp, const char* element, DynTime values) {
  return setComposed({dp, element, kOriginal}, *toVariable(values));
}
bool DP::setDPConfig1(const char* element, const char* config, const char* text) {
  return setComposed({dpName.c_str(), element, config}, *toVariable(text));
}
bool DP::setDPConfig1(const char* element, const char* config, BitValue value) {
  return setComposed({dpName.c_str(), element, config}, *toVariable(value));
}
bool DP::setDPConfig1(const char* element, const char* config, std::int32_t value) {
  return setComposed({dpName.c_str(), element, config}, *toVariable(value));
}
bool DP::setDPConfig1(const char* element, const char* config, float value) {
  return setComposed({dpName.c_str(), element, config}, *toVariable(value));
}
bool DP::setDPConfig1(const char* element, const char* config, DynInt values) {
  return setComposed({dpName.c_str(), element, config}, *toVariable(values, false));
}
bool DP::setDPConfig1(const char* element, const char* config, DynFloat values) {
  return setComposed({dpName.c_str(), element, config}, *toVariable(values, false));
}
bool DP::setDPConfig2(const char* dp, const char* element, const char* config, const char* text) {
  return setComposed({dp, element, config}, *toVariable(text));
}
bool DP::setDPConfig2(const char* dp, const char* element, const char* config, BitValue value) {
  return setComposed({dp, element, config}, *bitFromAnyByte(value));
}
bool DP::setDPConfig2(const char* dp, const char* element, const char* config, std::int32_t value) {
  return setComposed({dp, element, config}, *toVariable(value));
}
bool DP::setDPConfig2(const char* dp, const char* element, const char* config, float value) {
  return setComposed({dp, element, config}, *toVariable(value));
}
bool DP::setDPConfig2(const char* dp, const char* element, const char* config, DynInt values) {
  return setComposed({dp, element, config}, *toVariable(values, false));
}
bool DP::setDPConfig2(const char* dp, const char* element, const char* config, DynFloat values) {
  return setComposed({dp, element, config}, *toVariable(values, false));
}
bool DP::setDPElemValue(DPElem* elem, const char* text) {
  return doSetDpValueById(elem, *toVariable(text), ELEM_VALUE);
}
bool DP::setDPElemValue(DPElem* elem, BitValue value) {
  return doSetDpValueById(elem, *toVariable(value), ELEM_VALUE);
}
bool DP::setDPElemValue(DPElem* elem, CharValue value) {
  return doSetDpValueById(elem, *toVariable(value), ELEM_VALUE);
}
bool DP::setDPElemValue(DPElem* elem, std::int32_t value) {
  return doSetDpValueById(elem, *toVariable(value), ELEM_VALUE);
}
bool DP::setDPElemValue(DPElem* elem, std::uint32_t value) {
  return doSetDpValueById(elem, *toVariable(value), ELEM_VALUE);
}
bool DP::setDPElemValue(DPElem* elem, float value) {
  return doSetDpValueById(elem, *toVariable(value), ELEM_VALUE);
}
bool DP::setDPElemValue(DPElem* elem, double value) {
  return doSetDpValueById(elem, *toVariable(value), ELEM_VALUE);
}
bool DP::setDPElemValue(DPElem* elem, Bit32Value value) {
  return doSetDpValueById(elem, *toVariable(value), ELEM_VALUE);
}
bool DP::setDPElemValue(DPElem* elem, Bit64Value value) {
  return doSetDpValueById(elem, *toVariable(value), ELEM_VALUE);
}
bool DP::setDPElemValue(DPElem* elem, std::int64_t value) {
  return doSetDpValueById(elem, *toVariable(value), ELEM_VALUE);
}
bool DP::setDPElemValue(DPElem* elem, std::uint64_t value) {
  return doSetDpValueById(elem, *toVariable(value), ELEM_VALUE);
}
bool DP::setDPElemValue(DPElem* elem, TimeValue value) {
  return doSetDpValueById(elem, *toVariable(value), ELEM_VALUE);
}
bool DP::setDPElemValue(DPElem* elem, DynText values) {
  return doSetDpValueById(elem, *toVariable(values), ELEM_VALUE);
}
bool DP::setDPElemValue(DPElem* elem, DynBit values) {
  return doSetDpValueById(elem, *toVariable(values), ELEM_VALUE);
}
bool DP::setDPElemValue(DPElem* elem, DynChar values) {
  return doSetDpValueById(elem, *toVariable(values), ELEM_VALUE);
}
bool DP::setDPElemValue(DPElem* elem, DynInt values) {
  return doSetDpValueById(elem, *toVariable(values), ELEM_VALUE);
}
bool DP::setDPElemValue(DPElem* elem, DynUInt values) {
  return doSetDpValueById(elem, *toVariable(values), ELEM_VALUE);
}
bool DP::setDPElemValue(DPElem* elem, DynFloat values) {
  return doSetDpValueById(elem, *toVariable(values), ELEM_VALUE);
}
bool DP::setDPElemValue(DPElem* elem, DynDouble values) {
  return doSetDpValueById(elem, *toVariable(values), ELEM_VALUE);
}
bool DP::setDPElemValue(DPElem* elem, DynBit32 values) {
  return doSetDpValueById(elem, *toVariable(values), ELEM_VALUE);
}
bool DP::setDPElemValue(DPElem* elem, DynBit64 values) {
  return doSetDpValueById(elem, *toVariable(values), ELEM_VALUE);
}
bool DP::setDPElemValue(DPElem* elem, DynLong values) {
  return doSetDpValueById(elem, *toVariable(values), ELEM_VALUE);
}
bool DP::setDPElemValue(DPElem* elem, DynULong values) {
  return doSetDpValueById(elem, *toVariable(values), ELEM_VALUE);
}
bool DP::setDPElemValue(DPElem* elem, DynTime values) {
  return doSetDpValueById(elem, *toVariable(values), ELEM_VALUE);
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
