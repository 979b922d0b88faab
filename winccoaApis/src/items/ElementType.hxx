#pragma once
// The table of element types: one row per type code, holding everything the
// bridge does differently by type. The encoder, the command sizing, the
// format builder, the decoder, the write pass and the format messages all
// read their row here, so adding a type is adding a row.
//
// Letters by which a row says how a format letter lays a value out are
// written as short texts, read left to right, whose '*' entry stands for
// every letter not listed (and for no letter at all):
//   widths  "X8 *4"          letter and byte width
//   reads   "Ct Dr8 Is4 *r4" letter, how the field is read, byte width:
//           t a number written as text, s a signed integer, u an unsigned
//           integer, r IEEE floating point, b the field's first byte,
//           - a field that is passed over (no value)
// The texts are constant; reading one is a scan of a few characters.
//
// Pure data and lookups: no lock, callable from any thread (the write
// column is called where the write pass runs).

#include <cstdint>

#include "items/Format.hxx"

class DP;
class DPElem;
struct ValueBuffer;

// How the command sizing and the decoder walk the format for an element.
enum class TypeGroup : std::uint8_t {
  Text,    // takes a "C" item of its own: a count is its bytes
  Scalar,  // one value; an item's count covers that many scalar elements
  Array,   // entries; an item's count is a number of entries
  None,    // not carried in received data or commands
};

// The form in which the decoder queues a received value for the write pass.
enum class QueuedForm : std::uint8_t {
  None,
  Text,      // the characters and a zero
  TextList,  // zero-ended texts back to back, `extra` of them
  I32,
  I64,
  U32,
  U64,
  F64,
  U8,
};

// How a text-mode command shows the value (renderValueText).
enum class TextRender : std::uint8_t { None, Text, Signed, Unsigned, Real, Seconds };

// What a client service's default text (its no-link data) becomes.
enum class DefaultForm : std::uint8_t { Text, Int32, Int64, Float };

// Behaviours of single types that received data and commands have always
// had; kept so that every peer reads the same bytes the same way.
enum TypeQuirk : std::uint8_t {
  kQuirkNone = 0,
  // The decoder checks the letter in force even when the element took no
  // item (a Bool after the end of the format text still reports).
  kQuirkAlwaysChecked = 1,
  // Without an item of its own, an array's entries take the width of no
  // letter rather than that of the letter left from the element before.
  kQuirkWidthFromOwnItem = 2,
  // A count-less item takes every byte left, not only whole entries.
  kQuirkCountlessTakesRest = 4,
  // The sizing looks for an item after a count-less one before checking the
  // letter (which of the two messages an element shows).
  kQuirkLookAheadFirst = 8,
};

// A widths text ("X8 *4"): the width a letter gives, and whether the letter
// is one the text lists.
struct LetterWidths {
  const char* spec;
  std::int32_t of(char letter) const;
  bool lists(char letter) const;
};

// One field as a reads text gives it.
struct WireRead {
  char kind = '-';
  std::int32_t width = 0;
};
struct LetterReads {
  const char* spec;
  WireRead of(char letter) const;
};

using WriteValue = bool (*)(DP& dp, DPElem* elem, const ValueBuffer& value);

struct ElementType {
  const char* name;  // for messages
  TypeGroup group;
  bool dynamic;  // entries vary in number per value (isDynamicType)
  // The platform element type and attribute variable type(s) it stands for
  // (-1 / 0 where it has none).
  int elementType;
  std::uint32_t attributeType;
  std::uint32_t otherAttributeType;
  const char* formatItem;  // what a format text built from the types holds
  // Sending (encodeValue): the layout and its width by letter as the item
  // gives it ("L" is not read as "I" here), and the letter that loses
  // nothing of a value while the format is not known yet.
  WireRepr repr;
  LetterWidths sendWidths;
  char unformattedLetter;
  // Command sizing: the letters listed are those the type takes; '*' the
  // width for any other letter (0: the element sends nothing).
  LetterWidths commandWidths;
  // Receiving: the letters taken without a message, how each letter's field
  // is read, and the queued form.
  const char* receiveLetters;
  LetterReads reads;
  QueuedForm queued;
  // Text mode and client services.
  TextRender render;
  std::int32_t textRoom;  // per value (scalars) or per 4 bytes (arrays)
  DefaultForm noLinkDefault;
  WriteValue write;  // the queued value into the element; null: not written
  std::uint8_t quirks;
};

// The row of `code`; null for a code outside the table.
const ElementType* elementType(std::int32_t code);

// Every row, in code order (code 0 first).
std::int32_t elementTypeCount();
