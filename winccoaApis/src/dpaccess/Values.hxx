#pragma once
// Plain value arguments of the typed setters of DP. Kinds that share a C++
// representation (a bit and a char are both a byte, a time and a long both a
// signed 64-bit number, ...) get a wrapper of their own so that the overload
// names the kind. A dyn argument is a pointer to the first entry and a
// signed 32-bit count; the entries are only read during the call.

#include <cstdint>
#include <type_traits>

struct BitValue {
  std::uint8_t byte;
};
struct CharValue {
  std::uint8_t byte;
};
struct Bit32Value {
  std::uint32_t bits;
};
struct Bit64Value {
  std::uint64_t bits;
};
// Seconds since 1970-01-01 UTC; the sub-second part is 0.
struct TimeValue {
  std::int64_t seconds;
};
// The current time, as the platform's default time value holds it.
struct CurrentTime {};

template <typename T, int Tag>
struct DynArg {
  const T* values;
  std::int32_t count;
};
using DynText = DynArg<const char*, 0>;
using DynBit = DynArg<std::uint8_t, 1>;
using DynChar = DynArg<std::uint8_t, 2>;
using DynInt = DynArg<std::int32_t, 3>;
using DynUInt = DynArg<std::uint32_t, 4>;
using DynFloat = DynArg<float, 5>;
using DynDouble = DynArg<double, 6>;
using DynBit32 = DynArg<std::uint32_t, 7>;
using DynBit64 = DynArg<std::uint64_t, 8>;
using DynLong = DynArg<std::int64_t, 9>;
using DynULong = DynArg<std::uint64_t, 10>;
using DynTime = DynArg<std::int64_t, 11>;

template <typename T>
inline constexpr bool kIsDyn = false;
template <typename T, int Tag>
inline constexpr bool kIsDyn<DynArg<T, Tag>> = true;

// A list of value kinds: takes<T> for exactly the kinds listed.
template <typename... Kinds>
struct ValueKinds {
  template <typename T>
  static constexpr bool takes = (std::is_same_v<T, Kinds> || ...);
};
