#pragma once
// Type codes of bridged DP elements, the format text grammar of Tav data and
// the byte layout of each type code on the wire.
//
// Everything here is pure computation on its arguments: no platform call, no
// lock, callable from any thread. What each code does is its row in the
// table of element types (ElementType.hxx); the functions here read it.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

// The program's own type codes. The numbers are part of the wire contract
// (they select the byte layout) and of the log texts (typeName).
enum TypeCode : std::int32_t {
  TYPE_STRUCTURE = -2,    // a structure node: expanded, never carried
  TYPE_UNSUPPORTED = -1,  // an element the bridge cannot carry
  TYPE_STRING = 0,
  TYPE_INT = 1,
  TYPE_FLOAT = 2,
  TYPE_DYN_INT = 3,
  TYPE_DYN_FLOAT = 4,
  TYPE_DYN_STRING = 5,
  TYPE_BOOL = 6,
  TYPE_DYN_BOOL = 7,
  TYPE_BITFIELD = 8,
  TYPE_DYN_BITFIELD = 9,
  TYPE_CHAR = 10,
  TYPE_DYN_CHAR = 11,
  TYPE_UINT = 12,
  TYPE_DYN_UINT = 13,
  TYPE_TIME = 14,
  TYPE_DYN_TIME = 15,
  TYPE_LONG = 16,
  TYPE_ULONG = 17,
  TYPE_DYN_LONG = 18,
  TYPE_DYN_ULONG = 19,
  TYPE_BITFIELD64 = 20,
  TYPE_DYN_BITFIELD64 = 21,
  TYPE_LANG_STRING = 22,
};

// Name of a type code for messages ("String" ... "LangString", "Unknown" for
// anything else). Never null; the text is static.
const char* typeName(std::int32_t code);

// True for the array codes whose length varies per value (DynChar is not one:
// it builds a "C" item like a String).
bool isDynamicType(std::int32_t code);

// Classification by the platform's element type (DpElementType value):
// structure nodes give TYPE_STRUCTURE, unlisted values TYPE_UNSUPPORTED.
std::int32_t codeForElementType(int elementType);
// Classification by the platform's attribute variable type (VariableType
// value); unlisted values give TYPE_UNSUPPORTED.
std::int32_t codeForAttributeType(std::uint32_t variableType);

// Reads the format item at `cursor` (a zero-terminated text, may be null) and
// moves the cursor past it. An item is a letter, optionally ":" and a decimal
// count; "L" is read as "I". `count` is 0 when absent. Returns false (and
// leaves `letter`) at the end of the text; a null cursor sets `letter` to 0.
// Note the reader's rule: whatever character follows the letter is skipped as
// if it were the ":", so a count-less item in the middle of a text swallows
// the item after it. Only digits are taken as the count (no sign); a count
// beyond 2^31-1 saturates. Never reads beyond the terminating zero.
bool nextFormatItem(const char*& cursor, char& letter, std::int32_t& count);

// The same as nextFormatItem for the item at `text`, without moving anything.
bool peekFormatItem(const char* text, char& letter, std::int32_t& count);

// The format text of an item: `format` when given (then the result is true
// when the last type is dynamic, false without types), otherwise built from
// the element types ("I:1;F:1;C" ...). Writes `out` (replacing what it held)
// and returns whether a variable (count-less, dynamic) item was produced.
bool buildFormatText(std::span<const std::int32_t> types, const std::optional<std::string>& format,
                     std::string& out);

// How one element value is laid out in the Tav data, by type code and the
// letter of its format item.
enum class WireRepr {
  Text,      // String: characters and a terminating zero; in a field of N
             // bytes cut to N-1 characters, but a one-byte field holds the
             // first character
  LangText,  // LangString: as Text, except that the text is always cut to
             // N-1 characters, so a one-byte field holds only the zero
  TextList,  // DynString: entries' texts with their zeros, back to back; in
             // a field of N bytes cut, the last byte zero
  Signed,    // two's-complement integer of `width` bytes
  Unsigned,  // unsigned integer of `width` bytes
  Real,      // IEEE floating point of `width` bytes
  Boolean,   // 0 or 1 in `width` bytes
  Byte,      // one raw byte (Char, DynChar entries)
  Seconds,   // whole seconds since 1970 UTC (before 1970: 0), low `width` bytes
  None,      // a code the bridge does not carry
};

struct FieldLayout {
  WireRepr repr = WireRepr::None;
  std::int32_t width = 0;  // bytes per scalar / per entry; 1 for texts
  bool perEntry = false;   // an array: the item's count is a number of entries
};

// The layout of code `code` under format letter `letter` (0 when the item has
// none). For perEntry layouts a count N makes the field exactly N entries
// (cut or zero-padded), no count takes all entries. For Text, LangText and
// TextList a count N makes the field exactly N bytes, zero-padded (the cut
// of each is told at its WireRepr). For scalars the count does not change the
// field.
FieldLayout fieldLayout(std::int32_t code, char letter);

// Size in bytes that an element takes in the data when that does not depend
// on the value: scalars always; texts and arrays only with a count. nullopt
// when the size follows the value (a variable field).
std::optional<std::int32_t> fixedFieldSize(std::int32_t code, char letter, std::int32_t count);
