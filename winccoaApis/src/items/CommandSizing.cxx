/*
 * Turns a format text and a row of typed elements into one block of bytes, in two passes.
 * sizeCommand takes one cursor through all elements, so a field can depend on the repeat count
 * that earlier elements left, and notes each result in fieldSize. assembleCommand relies on those
 * sizes to copy the sources, so it has to run second.
 */
#include "items/CommandSizing.hxx"

#include <algorithm>
#include <cstring>
#include <limits>

#include "items/ElementSlot.hxx"
#include "items/ElementType.hxx"
#include "items/Format.hxx"
#include "items/TypeError.hxx"

namespace {

struct Sizing {
  std::int32_t typeCode;
  const ElementType& type;
  const char* name;
  std::int32_t valueLength;
  CommandCursor& c;
  ElementSlot& slot;

  bool readItem(std::int32_t& count) { return nextFormatItem(c.cursor, c.letter, count); }
  void report(int kind) { reportTypeError(slot, name, typeCode, c.letter, kind); }
  void lookAhead() {
    // Uses its own letter and count, so that c.letter still belongs to the current item when
    // report and width read it.
    char letter = 0;
    std::int32_t count = 0;
    if (peekFormatItem(c.cursor, letter, count)) report(TYPE_ERROR_DYNAMIC_NOT_AT_END);
  }
  // The wrong-type message for a letter the type does not take.
  void checkLetter() {
    if (!type.commandWidths.lists(c.letter)) report(TYPE_ERROR_WRONG_TYPE);
  }
  std::int32_t width() const { return type.commandWidths.of(c.letter); }
};

// A letter the type does not take still gives its '*' width (a Char always
// sends its byte; the other scalars send nothing).
std::int32_t scalarField(Sizing& s) {
  // Consecutive scalars share an item's count: with count 3 the first element reads the item and
  // leaves repeatLeft at 2, the next two read nothing, and the fourth reads a new item.
  std::int32_t count = s.c.repeatLeft;
  if (count <= 0) {
    if (!s.readItem(count)) return 0;
    if (count == 0) count = 1;
  }
  s.c.repeatLeft = count - 1;
  s.checkLetter();
  return s.width();
}

std::int32_t textField(Sizing& s) {
  std::int32_t count = 0;
  if (!s.readItem(count)) return 0;
  s.checkLetter();
  // For text the count is the field's length in bytes: 20 gives 20 bytes whatever the source
  // holds, and assembly cuts or pads.
  if (count > 0) return count;
  if (s.type.dynamic) s.lookAhead();
  return s.valueLength;
}

std::int32_t arrayField(Sizing& s) {
  std::int32_t count = 0;
  if (s.c.repeatLeft > 0) {
    // An array takes all that a scalar item still covers: count 5 after two scalars leaves 3
    // entries, so 3 times the width.
    count = s.c.repeatLeft;
    s.c.repeatLeft = 0;
  } else if (!s.readItem(count)) {
    return 0;
  }
  // Which message an element shows when both apply follows this order.
  const bool lookFirst = (s.type.quirks & kQuirkLookAheadFirst) != 0;
  if (count == 0 && lookFirst) s.lookAhead();
  s.checkLetter();
  if (count == 0) {
    if (!lookFirst) s.lookAhead();
    return s.valueLength;
  }
  // Multiplied in 64 bits and capped, since the product may not fit the 32-bit field size.
  const std::int64_t bytes = static_cast<std::int64_t>(count) * s.width();
  return static_cast<std::int32_t>(
      std::min<std::int64_t>(bytes, std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

std::int32_t commandFieldSize(std::int32_t typeCode, const char* elementName,
                              std::int32_t valueLength, CommandCursor& cursor, ElementSlot& slot) {
  const char* name = elementName ? elementName : "";
  const ElementType* type = elementType(typeCode);
  if (type == nullptr || type->group == TypeGroup::None) {
    // Returns without reading a format item, so the cursor stays where it was for the next
    // element.
    reportTypeError(slot, name, typeCode, cursor.letter, TYPE_ERROR_NOT_IMPLEMENTED);
    return 0;
  }
  Sizing s{typeCode, *type, name, std::max(valueLength, 0), cursor, slot};
  switch (type->group) {
    case TypeGroup::Scalar:
      return scalarField(s);
    case TypeGroup::Text:
      return textField(s);
    default:
      return arrayField(s);
  }
}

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
  if (out.size() < static_cast<std::size_t>(total)) out.resize(static_cast<std::size_t>(total));
  std::size_t at = 0;
  for (const CommandElement& e : elements) {
    const auto field = static_cast<std::size_t>(std::max(e.fieldSize, 0));
    const auto available = e.source ? static_cast<std::size_t>(std::max(e.sourceSize, 0)) : 0;
    const std::size_t copied = std::min(field, available);
    if (copied > 0) std::memcpy(out.data() + at, e.source, copied);
    // out may still hold an earlier command, so the padding is written: 3 source bytes in a field
    // of 8 get 5 zeros.
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(at + copied),
              out.begin() + static_cast<std::ptrdiff_t>(at + field), 0);
    at += field;
  }
  return total;
}
