#pragma once
// Laying out one platform value as the bytes of its field in the Tav data,
// and the readable rendering of text-mode commands. Pure functions of the
// value, the element's type code and its format item: no platform call, no
// lock, no item state.
//
// A value whose class does not match the type code (the platform converts
// values to the element's type, so this does not happen in practice) is read
// as the nearest thing the code can carry (numbers from any number class, a
// text from any value's rendering, an empty array from a non-array) rather
// than misread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Oa.hxx"

// The letter and count of one format item as the encoder reads it: the
// item's first character unchanged ("L" stays "L"), and the decimal number
// that starts two characters after it when anything follows the letter.
struct EncodeItem {
  char letter = 0;  // 0: no item
  std::int32_t count = 0;
};
EncodeItem encodeItemOf(std::optional<std::string_view> item);

// The bytes of one value and the length of its field in the data: for texts
// and arrays with a count the count's bytes (or entries), else the bytes'
// own length. bytes may be shorter than the field (the rest is zero fill)
// but never longer.
struct EncodedValue {
  std::vector<std::uint8_t> bytes;
  std::int32_t fieldLength = 0;
};

// Lays out `value` for type code `code` and the item. langText receives a
// multi-language text (kept by the caller for as long as it wants it). False,
// with an empty value, for a code outside the table of element types.
bool encodeValue(std::int32_t code, const Variable* value, EncodeItem item, LangText& langText,
                 EncodedValue& out);

// A client command's values are laid out before its format is known, and
// again once it is (relayValue): meanwhile each takes the layout that loses
// nothing of it, every number in its widest field and texts and arrays
// whole. This is the item to lay them out under then.
EncodeItem unformattedItem(std::int32_t code);
// Lays out under `item` a value that encodeValue laid out under
// unformattedItem(code) into `size` bytes: the result is what encodeValue
// gives for the value itself under `item`. False, with an empty value, for
// a code outside the table of element types.
bool relayValue(std::int32_t code, const std::uint8_t* bytes, std::int32_t size, EncodeItem item,
                EncodedValue& out);

// Text mode: the value as text ("42", "3.500", "1 2 3 " ...; nothing for the
// codes that have no rendering: Char, DynChar, DynString, LangString).
std::string renderValueText(std::int32_t code, const Variable* value);
// Text mode: the room reserved for the value text by code and the length of
// the value's layout.
std::int32_t textRoom(std::int32_t code, std::int32_t valueLength);
