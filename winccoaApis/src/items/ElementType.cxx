/*
 * Each element type's behaviour sits in one row of a compile-time table, and the row's index is
 * its type code, so the rows must keep the order of the TypeCode values in Format.hxx. The
 * functions above the table are what the write column points to: each turns the bytes of a queued
 * ValueBuffer into the value kind of its element type, hands that to DP::setDPElemValue and
 * returns its result. They share no state. The two lookups at the end are the way in: one gives
 * the row of a code, the other the bound for walking the codes.
 */
#include "items/ElementType.hxx"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "dpaccess/DP.hxx"
#include "items/ElementSlot.hxx"

namespace {

// The first `extra` entries of a queued array, never more than it holds.
template <typename T>
std::vector<T> entriesOf(const ValueBuffer& value) {
  // The division drops a trailing part of an entry: 10 bytes read as 32-bit entries give 2.
  const std::size_t fit = value.data.size() / sizeof(T);
  // A negative `extra` is raised to 0 before the cast, since as a size_t it would turn into a huge
  // count. With 10 bytes, 32-bit entries and `extra` 5, the result is min(2, 5) = 2.
  const std::size_t n = std::min(fit, static_cast<std::size_t>(std::max(value.extra, 0)));
  std::vector<T> entries(n);
  // Copied bytewise because the queued bytes need not be aligned for T. With no entries the copy
  // is skipped, as data() of an empty vector may be null and memcpy must not be given a null
  // pointer.
  if (n > 0) std::memcpy(entries.data(), value.data.data(), n * sizeof(T));
  return entries;
}

// Takes the first sizeof(T) bytes as they lie in memory. A shorter buffer fills only the leading
// bytes of the scalar and the others stay zero; further bytes are ignored, and `extra` is not
// looked at.
template <typename T>
T scalarOf(const ValueBuffer& value) {
  T scalar{};
  std::memcpy(&scalar, value.data.data(), std::min(sizeof scalar, value.data.size()));
  return scalar;
}

// The queued scalar T as the element's value kind.
template <typename T, typename Kind = T>
bool writeScalar(DP& dp, DPElem* elem, const ValueBuffer& value) {
  // The type passed on is what sets rows with the same queued bytes apart: UInt hands over a plain
  // std::uint32_t, Time wraps the same four bytes in a TimeValue. The braces reject a narrowing
  // conversion, so a row that pairs T with too small a Kind does not compile.
  return dp.setDPElemValue(elem, Kind{scalarOf<T>(value)});
}

// The queued entries T as the element's array kind.
template <typename Dyn, typename T>
bool writeArray(DP& dp, DPElem* elem, const ValueBuffer& value) {
  // Kept in a named vector because the Dyn value is built from a pointer into it, which has to
  // stay valid until setDPElemValue has returned.
  const std::vector<T> entries = entriesOf<T>(value);
  return dp.setDPElemValue(elem, Dyn{entries.data(), static_cast<std::int32_t>(entries.size())});
}

// The queued bytes already end in a zero, which becomes part of the string here. Since only
// c_str() is passed on, a reader of it stops at the first zero, and std::string puts one behind
// the last byte in any case.
bool writeText(DP& dp, DPElem* elem, const ValueBuffer& value) {
  const std::string text(reinterpret_cast<const char*>(value.data.data()), value.data.size());
  return dp.setDPElemValue(elem, text.c_str());
}

// A queued DynString: `extra` zero-ended texts back to back.
bool writeTexts(DP& dp, DPElem* elem, const ValueBuffer& value) {
  // These pointers lead into value.data itself, so the buffer must stay unchanged until the write
  // at the end is done.
  std::vector<const char*> texts;
  const char* at = reinterpret_cast<const char*>(value.data.data());
  const char* end = at + value.data.size();
  // Stops at whichever comes first, the count or the end of the bytes. For `extra` 3 and the bytes
  // a b 0 0 c 0 the texts start at offsets 0, 3 and 4: "ab", an empty text and "c". An empty text
  // thus keeps its place as an entry.
  for (std::int32_t i = 0; i < value.extra && at < end; ++i) {
    texts.push_back(at);
    const void* zero = std::memchr(at, '\0', static_cast<std::size_t>(end - at));
    if (zero == nullptr) break;  // the decoder always ends each text
    at = static_cast<const char*>(zero) + 1;
  }
  return dp.setDPElemValue(elem, DynText{texts.data(), static_cast<std::int32_t>(texts.size())});
}

// Only the first byte counts, and any value but 0 is written as 1. The queued value must hold at
// least one byte.
bool writeBool(DP& dp, DPElem* elem, const ValueBuffer& value) {
  return dp.setDPElemValue(elem, BitValue{static_cast<std::uint8_t>(value.data[0] != 0)});
}

// Passes the first byte on unchanged, so a zero byte is a value like any other here. As in
// writeBool, one byte has to be there.
bool writeChar(DP& dp, DPElem* elem, const ValueBuffer& value) {
  return dp.setDPElemValue(elem, CharValue{value.data[0]});
}

// Times are queued as 32-bit seconds and written as 64-bit ones.
bool writeTimes(DP& dp, DPElem* elem, const ValueBuffer& value) {
  // The entries are read as unsigned before they are widened, so seconds past 2^31-1 stay
  // positive: 0xffffffff becomes 4294967295, not -1. As entriesOf takes whole entries only, 10
  // queued bytes give at most two times.
  std::vector<std::int64_t> times;
  for (std::uint32_t seconds : entriesOf<std::uint32_t>(value)) times.push_back(seconds);
  return dp.setDPElemValue(elem, DynTime{times.data(), static_cast<std::int32_t>(times.size())});
}

using G = TypeGroup;
using W = WireRepr;
using Q = QueuedForm;
using R = TextRender;
using D = DefaultForm;

// clang-format off
// Columns: name, group, dynamic, element type, attribute type(s), built
// format item; sending: layout, widths, unformatted letter; command widths;
// receiving: letters taken, reads, queued form; text render and room, no-link
// default, write, quirks.
constexpr std::array<ElementType, 23> kElementTypes = {{
    {"String", G::Text, false, 25, 0x80000, 0, "C",
     W::Text, {"*1"}, 0, {"C1 *1"},
     "C", {""}, Q::Text,
     R::Text, 0, D::Text, writeText, kQuirkNone},
    {"Int", G::Scalar, false, 21, 0x50000, 0, "I:1",
     W::Signed, {"X8 *4"}, 'X', {"S2 I4 X8 *0"},
     "IS", {"Ct Ss2 *s4"}, Q::I32,
     R::Signed, 16, D::Int32, writeScalar<std::int32_t>, kQuirkNone},
    {"Float", G::Scalar, false, 22, 0x70000, 0, "F:1",
     W::Real, {"D8 *4"}, 'D', {"F4 D8 *0"},
     "FDIC", {"Ct Dr8 Is4 *r4"}, Q::F64,
     R::Real, 16, D::Float, writeScalar<double>, kQuirkNone},
    {"DynInt", G::Array, true, 5, 0xf0000, 0, "I",
     W::Signed, {"*4"}, 0, {"I4 *4"},
     "IS", {"Ss2 *s4"}, Q::I32,
     R::Signed, 16, D::Int32, writeArray<DynInt, std::int32_t>, kQuirkNone},
    {"DynFloat", G::Array, true, 6, 0x110000, 0, "F",
     W::Real, {"D8 *4"}, 'D', {"F4 D8 *0"},
     "FD", {"Dr8 *r4"}, Q::F64,
     R::Real, 16, D::Float, writeArray<DynDouble, double>,
     kQuirkWidthFromOwnItem | kQuirkLookAheadFirst},
    {"DynString", G::Text, true, 9, 0x120000, 0x290000, "C",
     W::TextList, {"*1"}, 0, {"C1 *1"},
     "C", {""}, Q::TextList,
     R::None, 0, D::Text, writeTexts, kQuirkNone},
    {"Bool", G::Scalar, false, 23, 0x40000, 0, "I:1",
     W::Boolean, {"C1 S2 *4"}, 0, {"C1 S2 I4 *0"},
     "CSI", {"Cb1 Sb2 Ib4 F-4 X-8 D-8 *-0"}, Q::U8,
     R::Signed, 16, D::Int32, writeBool, kQuirkAlwaysChecked},
    {"DynBool", G::Array, true, 7, 0xe0000, 0, "I",
     W::Boolean, {"C1 S2 *4"}, 0, {"C1 S2 I4 *0"},
     "CSI", {"Cb1 Sb2 *b4"}, Q::U8,
     R::Signed, 16, D::Int32, writeArray<DynBit, std::uint8_t>,
     kQuirkWidthFromOwnItem | kQuirkLookAheadFirst},
    {"Bitfield", G::Scalar, false, 24, 0x90000, 0, "I:1",
     W::Unsigned, {"X8 *4"}, 'X', {"I4 *0"},
     "I", {"*u4"}, Q::U32,
     R::Unsigned, 16, D::Int32, writeScalar<std::uint32_t, Bit32Value>, kQuirkNone},
    {"BynBitfield", G::Array, true, 8, 0x130000, 0, "I",
     W::Unsigned, {"*4"}, 0, {"I4 *4"},
     "IS", {"Ss2 *s4"}, Q::I32,
     R::Unsigned, 16, D::Int32, writeArray<DynBit32, std::uint32_t>, kQuirkNone},
    {"Char", G::Scalar, false, 19, 0xa0000, 0, "C:1",
     W::Byte, {"*1"}, 0, {"C1 *1"},
     "C", {"*b1"}, Q::U8,
     R::None, 0, D::Text, writeChar, kQuirkNone},
    {"DynChar", G::Array, false, 3, 0x140000, 0, "C",
     W::Byte, {"*1"}, 0, {"C1 *1"},
     "C", {"*b1"}, Q::U8,
     R::None, 0, D::Text, writeArray<DynChar, std::uint8_t>, kQuirkNone},
    {"UInt", G::Scalar, false, 20, 0x60000, 0, "I:1",
     W::Unsigned, {"X8 *4"}, 'X', {"S2 I4 X8 *0"},
     "IS", {"Ct Ss2 *s4"}, Q::I32,
     R::Unsigned, 16, D::Int32, writeScalar<std::uint32_t>, kQuirkNone},
    {"DynUInt", G::Array, true, 4, 0x100000, 0, "I",
     W::Unsigned, {"*4"}, 0, {"I4 *4"},
     "IS", {"Ss2 *s4"}, Q::I32,
     R::Unsigned, 16, D::Int32, writeArray<DynUInt, std::uint32_t>, kQuirkNone},
    {"Time", G::Scalar, false, 26, 0x30000, 0, "I:1",
     W::Seconds, {"X8 *4"}, 'X', {"S2 I4 X8 *0"},
     "I", {"*u4"}, Q::U32,
     R::Seconds, 16, D::Int32, writeScalar<std::uint32_t, TimeValue>, kQuirkNone},
    {"DynTime", G::Array, true, 10, 0xd0000, 0, "I",
     W::Seconds, {"*4"}, 0, {"I4 *4"},
     "I", {"*u4"}, Q::U32,
     R::Seconds, 16, D::Int32, writeTimes, kQuirkCountlessTakesRest},
    {"Long", G::Scalar, false, 54, 0x460000, 0, "X:1",
     W::Signed, {"I4 *8"}, 'X', {"S2 I4 X8 *0"},
     "ISX", {"Ct Ss2 Xs8 *s4"}, Q::I64,
     R::Signed, 32, D::Int64, writeScalar<std::int64_t>, kQuirkNone},
    {"ULong", G::Scalar, false, 58, 0x490000, 0, "X:1",
     W::Unsigned, {"I4 *8"}, 'X', {"S2 I4 X8 *0"},
     "ISX", {"Ct Ss2 Xs8 *s4"}, Q::I64,
     R::Unsigned, 32, D::Int64, writeScalar<std::uint64_t>, kQuirkNone},
    // Entries under "L" are their low four bytes, as under "I": the command
    // sizing reads "L" as "I", so must the sending layout.
    {"DynLong", G::Array, true, 55, 0x470000, 0, "X",
     W::Signed, {"I4 L4 *8"}, 'X', {"I4 X8 *0"},
     "ISX", {"Xs8 Ss2 *s4"}, Q::I64,
     R::Signed, 16, D::Int64, writeArray<DynLong, std::int64_t>, kQuirkNone},
    {"DynULong", G::Array, true, 59, 0x4a0000, 0, "X",
     W::Unsigned, {"I4 L4 *8"}, 'X', {"I4 X8 *0"},
     "ISX", {"Xs8 Ss2 *s4"}, Q::I64,
     R::Unsigned, 16, D::Int64, writeArray<DynULong, std::uint64_t>, kQuirkNone},
    {"Bitfield64", G::Scalar, false, 50, 0x4c0000, 0, "X:1",
     W::Unsigned, {"I4 *8"}, 'X', {"I4 X8 *0"},
     "XI", {"Xu8 *u4"}, Q::U64,
     R::Unsigned, 32, D::Int64, writeScalar<std::uint64_t, Bit64Value>, kQuirkNone},
    {"BynBitfield64", G::Array, true, 51, 0x4d0000, 0, "X",
     W::Unsigned, {"I4 L4 *8"}, 'X', {"I4 X8 *0"},
     "ISX", {"Xs8 Ss2 *s4"}, Q::I64,
     R::Unsigned, 16, D::Int64, writeArray<DynBit64, std::uint64_t>, kQuirkNone},
    // A LangString has no element type of its own: only attributes carry
    // it, it contributes no format item, and it is only ever sent.
    {"LangString", G::None, false, -1, 0x280000, 0, "",
     W::LangText, {"*1"}, 0, {"*0"},
     "", {""}, Q::None,
     R::None, 0, D::Text, nullptr, kQuirkNone},
}};
// clang-format on

}  // namespace

// The row belongs to the static table: callers must not free it, and the pointer stays valid for
// the whole run.
const ElementType* elementType(std::int32_t code) {
  // The sign is checked before the cast to an index. The negative codes TYPE_STRUCTURE and
  // TYPE_UNSUPPORTED therefore end here with null, as does 23, the first code past the last row.
  if (code < 0 || code >= static_cast<std::int32_t>(kElementTypes.size())) return nullptr;
  return &kElementTypes[static_cast<std::size_t>(code)];
}

// Each code from 0 up to this count has a row, so the searches in Format.cxx use the result of
// elementType without a null check.
std::int32_t elementTypeCount() { return static_cast<std::int32_t>(kElementTypes.size()); }
