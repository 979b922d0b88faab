/*
 * Converts values by passing every numeric source through one intermediate Number, so that no pair
 * of numeric types needs code of its own. convertValue picks the path by target type: dyn targets
 * convert item by item by calling it again, texts and times take their own branches, and the rest
 * is read into a Number and written out as the target kind. A refusal is a null pointer, and one
 * refused item refuses the whole dyn. The input stays unchanged; each result is a new object that
 * the caller owns.
 */
#include "core/Convert.hxx"

#include <cmath>
#include <cstdint>
#include <limits>

#include "core/ElementTypes.hxx"

namespace oa {
namespace {

// A number as read from any numeric Variable.
struct Number {
  // Only the member that kind selects carries the value. The others stay 0, which isZero relies
  // on, and readNumber fills the members by position, so their order matters.
  enum Kind { Signed, Unsigned, Real } kind;
  std::int64_t s = 0;
  std::uint64_t u = 0;
  double r = 0;
};

// False for texts, times and dyns, with n left as it was. Bools and bit patterns read as unsigned,
// so true becomes 1.
bool readNumber(const Variable& v, Number& n) {
  switch (v.isA()) {
    case BIT_VAR:
      n = {Number::Unsigned, 0, static_cast<const BitVar&>(v).getValue() ? 1u : 0u};
      return true;
    case CHAR_VAR:
      n = {Number::Unsigned, 0, static_cast<const CharVar&>(v).getValue()};
      return true;
    case UINTEGER_VAR:
      n = {Number::Unsigned, 0, static_cast<const UIntegerVar&>(v).getValue()};
      return true;
    case BIT32_VAR:
      n = {Number::Unsigned, 0, static_cast<const Bit32Var&>(v).getValue()};
      return true;
    case ULONG_VAR:
      n = {Number::Unsigned, 0, static_cast<const ULongVar&>(v).getValue()};
      return true;
    case BIT64_VAR:
      n = {Number::Unsigned, 0, static_cast<const Bit64Var&>(v).getValue()};
      return true;
    case INTEGER_VAR:
      n = {Number::Signed, static_cast<const IntegerVar&>(v).getValue()};
      return true;
    case LONG_VAR:
      n = {Number::Signed, static_cast<const LongVar&>(v).getValue()};
      return true;
    case FLOAT_VAR:
      n = {Number::Real, 0, 0, static_cast<const FloatVar&>(v).getValue()};
      return true;
    default:
      return false;
  }
}

// Saturating conversion into [lo, hi].
template <typename T>
T saturate(const Number& n) {
  constexpr auto lo = std::numeric_limits<T>::lowest();
  constexpr auto hi = std::numeric_limits<T>::max();
  switch (n.kind) {
    case Number::Signed:
      if constexpr (std::is_signed_v<T>) {
        if (n.s < static_cast<std::int64_t>(lo)) return lo;
        if (n.s > static_cast<std::int64_t>(hi)) return hi;
        return static_cast<T>(n.s);
      } else {
        // The sign is tested before the cast to unsigned; otherwise -1 would turn into the largest
        // 64-bit value and come out as hi instead of 0.
        if (n.s < 0) return 0;
        if (static_cast<std::uint64_t>(n.s) > static_cast<std::uint64_t>(hi)) return hi;
        return static_cast<T>(n.s);
      }
    case Number::Unsigned:
      if (n.u > static_cast<std::uint64_t>(hi)) return hi;
      return static_cast<T>(n.u);
    case Number::Real:
      // NaN fails both range tests below and has no integer value to cast to, so it becomes 0.
      if (std::isnan(n.r)) return 0;
      if (n.r <= static_cast<double>(lo)) return lo;
      // The largest 64-bit integers round up when made double (2^63 - 1 becomes 2^63), so equality
      // must saturate too; casting 2^63 itself would overflow.
      if (n.r >= static_cast<double>(hi)) return hi;
      return static_cast<T>(n.r);
  }
  return 0;
}

// Bit patterns keep the low bits of integers; reals saturate.
template <typename T>
T bitPattern(const Number& n) {
  // For a 32-bit target, the integer -1 gives 0xffffffff and 0x100000001 gives 1, while the real
  // -1.0 saturates to 0.
  switch (n.kind) {
    case Number::Signed:
      return static_cast<T>(n.s);
    case Number::Unsigned:
      return static_cast<T>(n.u);
    case Number::Real:
      return saturate<T>(n);
  }
  return 0;
}

// Integers beyond 2^53 in magnitude may lose their lowest bits here.
double toReal(const Number& n) {
  switch (n.kind) {
    case Number::Signed:
      return static_cast<double>(n.s);
    case Number::Unsigned:
      return static_cast<double>(n.u);
    case Number::Real:
      return n.r;
  }
  return 0;
}

// Decides what becomes a false bit: 0.5 and NaN are not zero and so give true, although an integer
// target would make both 0.
bool isZero(const Number& n) { return n.kind == Number::Real ? n.r == 0 : (n.s == 0 && n.u == 0); }

std::unique_ptr<Variable> convertNumber(const Number& n, VariableType target) {
  switch (target) {
    case BIT_VAR:
      return std::make_unique<BitVar>(!isZero(n));
    case CHAR_VAR:
      return std::make_unique<CharVar>(saturate<std::uint8_t>(n));
    case UINTEGER_VAR:
      return std::make_unique<UIntegerVar>(saturate<std::uint32_t>(n));
    case INTEGER_VAR:
      return std::make_unique<IntegerVar>(saturate<std::int32_t>(n));
    case LONG_VAR:
      return std::make_unique<LongVar>(saturate<std::int64_t>(n));
    case ULONG_VAR:
      return std::make_unique<ULongVar>(saturate<std::uint64_t>(n));
    case BIT32_VAR:
      return std::make_unique<Bit32Var>(bitPattern<std::uint32_t>(n));
    case BIT64_VAR:
      return std::make_unique<Bit64Var>(bitPattern<std::uint64_t>(n));
    case FLOAT_VAR:
      return std::make_unique<FloatVar>(toReal(n));
    default:
      return nullptr;
  }
}

std::unique_ptr<Variable> convertText(const Variable& value, VariableType target) {
  std::string text;
  if (value.isA() == TEXT_VAR)
    text = static_cast<const TextVar&>(value).getString();
  else if (value.isA() == LANGTEXT_VAR)
    text = static_cast<const LangTextVar&>(value).getValue().getText();
  else
    return nullptr;
  // A language text turned into a plain text keeps only the one text that getText() returns
  // without an index.
  if (target == TEXT_VAR) return std::make_unique<TextVar>(std::move(text));
  // Cloning keeps the texts of all languages, which a rebuild from the single text would lose.
  if (value.isA() == LANGTEXT_VAR) return value.clone();
  return std::make_unique<LangTextVar>(LangText(std::move(text)));
}

std::unique_ptr<Variable> convertDyn(const Variable& value, VariableType target) {
  if (value.isA() != DYN_VAR) return nullptr;
  const VariableType item = itemTypeOfDynValue(target);
  const auto& in = static_cast<const DynVar&>(value);
  auto out = std::make_unique<DynVar>(target);
  for (std::size_t i = 0; i < in.getArrayLength(); ++i) {
    // The item type comes from the target, not from the source: reals 1.7 and 300.2 going into a
    // dyn of CHAR_VAR items become 1 and 255.
    auto converted = convertValue(*in.getAt(i), item);
    if (!converted) return nullptr;
    out->append(std::move(converted));
  }
  return out;
}

bool isDynType(VariableType t) { return itemTypeOfDynValue(t) != NO_VAR; }

}  // namespace

// Numbers and texts do not mix: a text fails in readNumber when the target is numeric, and a
// number fails in convertText.
std::unique_ptr<Variable> convertValue(const Variable& value, VariableType target) {
  if (isDynType(target)) return convertDyn(value, target);
  if (target == TEXT_VAR || target == LANGTEXT_VAR) return convertText(value, target);
  if (target == TIME_VAR) return value.isA() == TIME_VAR ? value.clone() : nullptr;
  Number n;
  if (!readNumber(value, n)) return nullptr;
  return convertNumber(n, target);
}

bool convertsToItself(const Variable& value, VariableType target) {
  // readNumber serves only as the test for a numeric kind, and n is discarded. Texts, times and
  // dyns therefore give false even when they are of the target type already.
  Number n;
  // Every number read back into its own kind is the number it was.
  return value.isA() == target && readNumber(value, n);
}

std::unique_ptr<Variable> defaultValue(VariableType type) {
  if (isDynType(type)) return std::make_unique<DynVar>(type);
  if (type == TEXT_VAR) return std::make_unique<TextVar>();
  if (type == LANGTEXT_VAR) return std::make_unique<LangTextVar>(LangText(""));
  if (type == TIME_VAR) return std::make_unique<TimeVar>(PVSSTime());
  // A type that is neither handled above nor numeric, such as NO_VAR, gives null.
  return convertNumber(Number{Number::Unsigned, 0, 0}, type);
}

}  // namespace oa
