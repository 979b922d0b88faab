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
// The texts are read when the table is compiled (LetterTable).
//
// Pure data and lookups: no lock, callable from any thread (the write
// column is called where the write pass runs).

#include <array>
#include <cstddef>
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

// One entry of a letters text.
struct LetterEntry {
  char letter = 0;
  char kind = '-';  // reads only
  std::int8_t width = 0;
};

// A letters text read once, when the table is compiled: a text that is not
// well formed (an entry without its kind or width, an unknown kind, no '*'
// entry, more than kMaxListed letters) does not compile. Looking a letter up
// is a scan of the few entries.
class LetterTable {
 public:
  static constexpr std::size_t kMaxListed = 7;
  consteval LetterTable(const char* text, bool withKind) {
    if (text[0] == '\0') return;  // a type that has no such side
    bool sawOther = false;
    for (const char* p = text; *p != '\0';) {
      LetterEntry entry;
      entry.letter = *p++;
      if (withKind) {
        if (*p == '\0' || !isKind(*p)) throw "a reads entry needs its kind";
        entry.kind = *p++;
      }
      const char* digits = p;
      int width = 0;
      while (*p >= '0' && *p <= '9') width = width * 10 + (*p++ - '0');
      if (p == digits && entry.kind != 't') throw "an entry needs its width";
      if (width > 8) throw "no field is wider than 8 bytes";
      entry.width = static_cast<std::int8_t>(width);
      if (*p == ' ') ++p;
      if (entry.letter == '*') {
        other_ = entry;
        sawOther = true;
      } else {
        if (count_ == kMaxListed) throw "too many letters";
        listed_[count_++] = entry;
      }
    }
    if (!sawOther) throw "a letters text needs its '*' entry";
  }
  // The entry that lists `letter`, else the '*' entry.
  const LetterEntry& of(char letter) const {
    if (letter != '\0') {
      for (std::size_t i = 0; i < count_; ++i) {
        if (listed_[i].letter == letter) return listed_[i];
      }
    }
    return other_;
  }
  bool lists(char letter) const { return &of(letter) != &other_; }

 private:
  static consteval bool isKind(char c) {
    return c == 't' || c == 's' || c == 'u' || c == 'r' || c == 'b' || c == '-';
  }

  std::array<LetterEntry, kMaxListed> listed_{};
  std::size_t count_ = 0;
  LetterEntry other_;
};

// A widths text ("X8 *4"): the width a letter gives, and whether the letter
// is one the text lists.
struct LetterWidths {
  consteval LetterWidths(const char* text) : table(text, false) {}  // NOLINT
  std::int32_t of(char letter) const { return table.of(letter).width; }
  bool lists(char letter) const { return table.lists(letter); }
  LetterTable table;
};

// One field as a reads text gives it.
struct WireRead {
  char kind = '-';
  std::int32_t width = 0;
};
struct LetterReads {
  consteval LetterReads(const char* text) : table(text, true) {}  // NOLINT
  WireRead of(char letter) const {
    const LetterEntry& entry = table.of(letter);
    return {entry.kind, entry.width};
  }
  LetterTable table;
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
