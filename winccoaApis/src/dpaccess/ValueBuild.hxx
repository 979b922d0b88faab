#pragma once
// Builds the platform Variable of each value kind of the typed setters.

#include <memory>

#include "dpaccess/Values.hxx"
#include "platform/Oa.hxx"

// Scalars. A bit takes bit 0 of the byte; bitFromAnyByte 1 for any non-zero
// byte (the form of setDPConfig2 and the attribute writes).
std::unique_ptr<Variable> toVariable(const char* text);
std::unique_ptr<Variable> toVariable(BitValue value);
std::unique_ptr<Variable> bitFromAnyByte(BitValue value);
std::unique_ptr<Variable> toVariable(CharValue value);
std::unique_ptr<Variable> toVariable(std::int32_t value);
std::unique_ptr<Variable> toVariable(std::uint32_t value);
std::unique_ptr<Variable> toVariable(float value);
std::unique_ptr<Variable> toVariable(double value);
std::unique_ptr<Variable> toVariable(Bit32Value value);
std::unique_ptr<Variable> toVariable(Bit64Value value);
std::unique_ptr<Variable> toVariable(std::int64_t value);
std::unique_ptr<Variable> toVariable(std::uint64_t value);
std::unique_ptr<Variable> toVariable(TimeValue value);
std::unique_ptr<Variable> toVariable(CurrentTime value);

// Dyns: a DynVar built with type 0x10000 holding one entry per array value
// in order. With emptyRule a count of 0 (or less, or no array) first appends
// one entry of the kind and clears the DynVar again; without it nothing is
// appended.
std::unique_ptr<Variable> toVariable(DynText values, bool emptyRule = true);
std::unique_ptr<Variable> toVariable(DynBit values, bool emptyRule = true);
std::unique_ptr<Variable> toVariable(DynChar values, bool emptyRule = true);
std::unique_ptr<Variable> toVariable(DynInt values, bool emptyRule = true);
std::unique_ptr<Variable> toVariable(DynUInt values, bool emptyRule = true);
std::unique_ptr<Variable> toVariable(DynFloat values, bool emptyRule = true);
std::unique_ptr<Variable> toVariable(DynDouble values, bool emptyRule = true);
std::unique_ptr<Variable> toVariable(DynBit32 values, bool emptyRule = true);
std::unique_ptr<Variable> toVariable(DynBit64 values, bool emptyRule = true);
std::unique_ptr<Variable> toVariable(DynLong values, bool emptyRule = true);
std::unique_ptr<Variable> toVariable(DynULong values, bool emptyRule = true);
std::unique_ptr<Variable> toVariable(DynTime values, bool emptyRule = true);

// The Variable of the config forms: a dyn without the empty rule.
template <typename T>
std::unique_ptr<Variable> toConfigVariable(T value) {
  if constexpr (kIsDyn<T>) {
    return toVariable(value, false);
  } else {
    return toVariable(value);
  }
}
