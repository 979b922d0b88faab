/*
 * Works out how many bytes each element takes in a client command and then lays the fields out one
 * after the other. sizeCommand leads a single format cursor through the elements in their order
 * and stores every result in fieldSize; assembleCommand relies on those sizes, so it has to run
 * second. The cursor carries the current letter and the unused repeat count from one element to
 * the next, which makes a field's size depend on the elements before it. A mismatch between type
 * and letter is reported through the element's slot and does not stop the sizing.
 */
#include "items/CommandSizing.hxx"

#include <algorithm>
#include <cstring>
#include <limits>

#include "items/ElementSlot.hxx"
#include "items/Format.hxx"
#include "items/TypeError.hxx"

namespace {

// Lives for one element only, but refers to the shared cursor: what a field function consumes
// through c is gone for the elements after it.
struct Sizing {
  std::int32_t typeCode;
  const char* name;
  std::int32_t valueLength;
  CommandCursor& c;
  ElementSlot& slot;

  bool readItem(std::int32_t& count) { return nextFormatItem(c.cursor, c.letter, count); }
  // The message takes the letter from the cursor, so the item must have been read before a wrong
  // letter is reported.
  void report(int kind) { reportTypeError(slot, name, typeCode, c.letter, kind); }
  // Called for a field without a count, whose length follows the value: a further format item
  // after it is reported. The peeked item goes into locals, so c.letter remains that of the
  // current field.
  void lookAhead() {
    char letter = 0;
    std::int32_t count = 0;
    if (peekFormatItem(c.cursor, letter, count)) report(TYPE_ERROR_DYNAMIC_NOT_AT_END);
  }
  // The size for letter `size`, or 0 with the wrong-type message when the
  // element takes no such letter.
  std::int32_t sized(std::int32_t size) {
    if (size == 0) report(TYPE_ERROR_WRONG_TYPE);
    return size;
  }
};

// A result of 0 means the type does not take the letter; a Bool takes 2 bytes under S and none
// under F.
std::int32_t scalarSize(std::int32_t code, char letter) {
  switch (code) {
    case TYPE_BOOL:
      return letter == 'C' ? 1 : letter == 'S' ? 2 : letter == 'I' ? 4 : 0;
    case TYPE_BITFIELD:
      return letter == 'I' ? 4 : 0;
    case TYPE_BITFIELD64:
      return letter == 'I' ? 4 : letter == 'X' ? 8 : 0;
    case TYPE_FLOAT:
      return letter == 'F' ? 4 : letter == 'D' ? 8 : 0;
    default:  // Int, UInt, Time, Long, ULong
      return letter == 'S' ? 2 : letter == 'I' ? 4 : letter == 'X' ? 8 : 0;
  }
}

std::int32_t scalarField(Sizing& s) {
  std::int32_t count = s.c.repeatLeft;
  if (count <= 0) {
    if (!s.readItem(count)) return 0;
    if (count == 0) count = 1;
  }
  // Counted down before the type is checked, so an element of the wrong type still uses up its
  // place in the repeat.
  s.c.repeatLeft = count - 1;
  if (s.typeCode == TYPE_CHAR) {
    // A Char always sends its byte; another letter is still reported.
    if (s.c.letter != 'C') s.report(TYPE_ERROR_WRONG_TYPE);
    return 1;
  }
  return s.sized(scalarSize(s.typeCode, s.c.letter));
}

// The count is a width in bytes here, not a repeat: a count of 10 gives a 10-byte field whatever
// the text's length. Without a count the value's own length applies, and only a list of strings
// must then stand last. A letter other than C is reported but the size still holds.
std::int32_t textField(Sizing& s, bool list) {
  std::int32_t count = 0;
  if (!s.readItem(count)) return 0;
  if (s.c.letter != 'C') s.report(TYPE_ERROR_WRONG_TYPE);
  if (count > 0) return count;
  if (list) s.lookAhead();
  return s.valueLength;
}

// Bytes per entry under the letter, 0 for a letter the array does not take.
std::int32_t entryWidth(std::int32_t code, char letter) {
  // The kinds with a fixed width ignore the letter: an Int array under C is reported by
  // arrayField, yet still sized at 4 bytes per entry.
  switch (code) {
    case TYPE_DYN_CHAR:
      return 1;
    case TYPE_DYN_INT:
    case TYPE_DYN_BITFIELD:
    case TYPE_DYN_UINT:
    case TYPE_DYN_TIME:
      return 4;
    case TYPE_DYN_BOOL:
      return letter == 'C' ? 1 : letter == 'S' ? 2 : letter == 'I' ? 4 : 0;
    case TYPE_DYN_FLOAT:
      return letter == 'F' ? 4 : letter == 'D' ? 8 : 0;
    default:  // DynLong, DynULong, BynBitfield64
      return letter == 'I' ? 4 : letter == 'X' ? 8 : 0;
  }
}

bool letterExpected(std::int32_t code, char letter) {
  switch (code) {
    case TYPE_DYN_CHAR:
      return letter == 'C';
    case TYPE_DYN_INT:
    case TYPE_DYN_BITFIELD:
    case TYPE_DYN_UINT:
    case TYPE_DYN_TIME:
      return letter == 'I';
    default:
      return entryWidth(code, letter) != 0;
  }
}

// An array takes all that is left of a repeat as its entry count. If a scalar used one of a count
// of 3 under I, a following Int array gets 2 entries, 8 bytes.
std::int32_t arrayField(Sizing& s) {
  std::int32_t count = 0;
  if (s.c.repeatLeft > 0) {
    count = s.c.repeatLeft;
    s.c.repeatLeft = 0;
  } else if (!s.readItem(count)) {
    return 0;
  }
  // Which message an element shows when both apply follows this order.
  const bool lookFirst = s.typeCode == TYPE_DYN_BOOL || s.typeCode == TYPE_DYN_FLOAT;
  if (count == 0 && lookFirst) s.lookAhead();
  if (!letterExpected(s.typeCode, s.c.letter)) s.report(TYPE_ERROR_WRONG_TYPE);
  if (count == 0) {
    if (!lookFirst) s.lookAhead();
    return s.valueLength;
  }
  const std::int32_t width = entryWidth(s.typeCode, s.c.letter);
  // Multiplied in 64 bits and then capped: 1000000000 entries of 4 bytes would not fit the 32-bit
  // result, which becomes 2147483647 instead of wrapping negative.
  const std::int64_t bytes = static_cast<std::int64_t>(count) * width;
  return static_cast<std::int32_t>(
      std::min<std::int64_t>(bytes, std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

std::int32_t commandFieldSize(std::int32_t typeCode, const char* elementName,
                              std::int32_t valueLength, CommandCursor& cursor, ElementSlot& slot) {
  Sizing s{typeCode, elementName ? elementName : "", std::max(valueLength, 0), cursor, slot};
  switch (typeCode) {
    case TYPE_INT:
    case TYPE_FLOAT:
    case TYPE_BOOL:
    case TYPE_BITFIELD:
    case TYPE_CHAR:
    case TYPE_UINT:
    case TYPE_TIME:
    case TYPE_LONG:
    case TYPE_ULONG:
    case TYPE_BITFIELD64:
      return scalarField(s);
    case TYPE_STRING:
      return textField(s, false);
    case TYPE_DYN_STRING:
      return textField(s, true);
    case TYPE_DYN_INT:
    case TYPE_DYN_FLOAT:
    case TYPE_DYN_BOOL:
    case TYPE_DYN_BITFIELD:
    case TYPE_DYN_CHAR:
    case TYPE_DYN_UINT:
    case TYPE_DYN_TIME:
    case TYPE_DYN_LONG:
    case TYPE_DYN_ULONG:
    case TYPE_DYN_BITFIELD64:
      return arrayField(s);
    default:
      // No format item is consumed here, so the next element meets the cursor unchanged.
      s.report(TYPE_ERROR_NOT_IMPLEMENTED);
      return 0;
  }
}

// The sum is 64-bit because several capped field sizes together exceed 32 bits. A total of 0 tells
// the caller that no element got any bytes.
std::int64_t sizeCommand(const char* formatText, std::span<CommandElement> elements) {
  CommandCursor cursor(formatText);
  std::int64_t total = 0;
  for (CommandElement& e : elements) {
    e.fieldSize = commandFieldSize(e.typeCode, e.name, e.sourceSize, cursor, *e.slot);
    total += e.fieldSize;
  }
  return total;
}

std::int64_t assembleCommand(std::span<const CommandElement> elements,
                             std::vector<std::uint8_t>& out) {
  std::int64_t total = 0;
  for (const CommandElement& e : elements) total += std::max(e.fieldSize, 0);
  // The buffer only grows, so bytes of an earlier, longer command may lie behind this one; the
  // returned total, not out.size(), is the command's length.
  if (out.size() < static_cast<std::size_t>(total)) out.resize(static_cast<std::size_t>(total));
  std::size_t at = 0;
  for (const CommandElement& e : elements) {
    const auto field = static_cast<std::size_t>(std::max(e.fieldSize, 0));
    const auto available = e.source ? static_cast<std::size_t>(std::max(e.sourceSize, 0)) : 0;
    // A field of 10 bytes with a 4-byte source gets 4 bytes and 6 zeros; a field of 2 gets just
    // the first 2. A null source leaves the whole field zero.
    const std::size_t copied = std::min(field, available);
    if (copied > 0) std::memcpy(out.data() + at, e.source, copied);
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(at + copied),
              out.begin() + static_cast<std::ptrdiff_t>(at + field), 0);
    at += field;
  }
  return total;
}
