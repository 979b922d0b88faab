#pragma once
// Conversion of a value to the type an element or attribute holds, as the
// event manager applies it to every set: numbers and bools convert among each
// other (integers saturate at the target's range, floats truncate toward
// zero, bit patterns keep the low bits), texts and language texts convert
// among each other, dyn values convert item by item. Everything else is
// refused.

#include <memory>

#include "oa/Variable.hxx"

namespace oa {

// Null when `value` cannot become a `target`.
std::unique_ptr<Variable> convertValue(const Variable& value, VariableType target);
// True when convertValue would give back an equal value of the same kind:
// a number (or bool, bit pattern, char) that is a `target` already. Its
// holder may then keep the value itself instead of a converted copy.
bool convertsToItself(const Variable& value, VariableType target);
// The zero value of a type (empty text, empty dyn, time 0).
std::unique_ptr<Variable> defaultValue(VariableType type);

}  // namespace oa
