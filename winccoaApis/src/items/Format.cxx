/*
 * Answers questions about type codes and format texts from the rows of the element type table.
 * Platform types are turned into codes by searching the rows, format texts are read item by item
 * or built from the rows' own items, and field sizes come from a row's width for a letter and the
 * item's count. Nothing is kept between calls; a reader's position lives in the caller's cursor.
 */
#include "items/Format.hxx"

#include <array>
#include <limits>

#include "items/ElementType.hxx"

namespace {

// Element types of structure nodes.
constexpr std::array<int, 12> kStructureTypes = {1, 2, 11, 12, 13, 14, 15, 16, 17, 52, 56, 60};

// Reads decimal digits at p (no sign), saturating; moves p past them.
std::int32_t readCount(const char*& p) {
  // Held in 64 bits so that one more digit on the 32-bit maximum cannot overflow before the check.
  // Digits after saturation are still consumed: "99999999999" gives 2147483647.
  std::int64_t value = 0;
  while (*p >= '0' && *p <= '9') {
    value = value * 10 + (*p - '0');
    if (value > std::numeric_limits<std::int32_t>::max()) {
      value = std::numeric_limits<std::int32_t>::max();
    }
    ++p;
  }
  return static_cast<std::int32_t>(value);
}

// Reads the item at p; returns the position after it.
const char* readItem(const char* p, char& letter, std::int32_t& count) {
  // The caller has checked that p is not at the terminating zero; stepping on from there would
  // leave the text.
  letter = *p == 'L' ? 'I' : *p;
  ++p;
  if (*p == '\0') return p;
  // A count-less item ends at its ";": the bridge builds texts in the middle
  // (I:1;C;F:1), and taking the ";" for a ":" would swallow the next item.
  if (*p == ';') return p + 1;
  ++p;  // the ":" (or whatever stands there)
  // "I:-4" gives 0, as the sign is no digit; the loop below then skips the rest of the item.
  count = readCount(p);
  while (*p != '\0' && *p != ';') ++p;
  if (*p == ';') ++p;
  return p;
}

}  // namespace

const char* typeName(std::int32_t code) {
  const ElementType* row = elementType(code);
  return row ? row->name : "Unknown";
}

bool isDynamicType(std::int32_t code) {
  const ElementType* row = elementType(code);
  return row && row->dynamic;
}

std::int32_t codeForElementType(int elementType) {
  for (int structure : kStructureTypes) {
    if (elementType == structure) return TYPE_STRUCTURE;
  }
  for (std::int32_t code = 0; code < elementTypeCount(); ++code) {
    // The "::" is needed because the parameter hides the function of that name. LangString's row
    // holds -1, so without the sign check below an element type of -1 would be taken for it.
    const int rowType = ::elementType(code)->elementType;
    if (rowType >= 0 && rowType == elementType) return code;
  }
  return TYPE_UNSUPPORTED;
}

std::int32_t codeForAttributeType(std::uint32_t variableType) {
  // 0 fills the unused second attribute type of most rows, so it would match String, the first
  // row.
  if (variableType == 0) return TYPE_UNSUPPORTED;
  for (std::int32_t code = 0; code < elementTypeCount(); ++code) {
    const ElementType& row = *elementType(code);
    if (row.attributeType == variableType || row.otherAttributeType == variableType) return code;
  }
  return TYPE_UNSUPPORTED;
}

bool nextFormatItem(const char*& cursor, char& letter, std::int32_t& count) {
  count = 0;
  if (cursor == nullptr) {
    letter = 0;
    return false;
  }
  if (*cursor == '\0') return false;
  cursor = readItem(cursor, letter, count);
  return true;
}

bool peekFormatItem(const char* text, char& letter, std::int32_t& count) {
  const char* cursor = text;
  return nextFormatItem(cursor, letter, count);
}

bool buildFormatText(std::span<const std::int32_t> types, const std::optional<std::string>& format,
                     std::string& out) {
  if (format) {
    out = *format;
    return !types.empty() && isDynamicType(types.back());
  }
  out.clear();
  bool dynamic = false;
  for (std::int32_t code : types) {
    const ElementType* row = elementType(code);
    // Skipped before the ";" is added, so a LangString leaves no empty item behind.
    if (row == nullptr || row->formatItem[0] == '\0') continue;
    out += row->formatItem;
    out += ';';
    dynamic = dynamic || row->dynamic;
  }
  // Drops the last separator: Int, String, Float give "I:1;C;F:1".
  if (!out.empty()) out.pop_back();
  return dynamic;
}

FieldLayout fieldLayout(std::int32_t code, char letter) {
  const ElementType* row = elementType(code);
  if (row == nullptr) return {};
  return {row->repr, row->sendWidths.of(letter), row->group == TypeGroup::Array};
}

// An Int under "X" takes 8 bytes whatever the count, a DynInt with count 3 takes 3 * 4 = 12, and a
// String with count 20 takes 20.
std::optional<std::int32_t> fixedFieldSize(std::int32_t code, char letter, std::int32_t count) {
  const FieldLayout layout = fieldLayout(code, letter);
  switch (layout.repr) {
    case WireRepr::None:
      return std::nullopt;
    case WireRepr::Text:
    case WireRepr::LangText:
    case WireRepr::TextList:
      if (count <= 0) return std::nullopt;
      return count;
    default:
      break;
  }
  if (!layout.perEntry) return layout.width;
  if (count <= 0) return std::nullopt;
  // Multiplied in 64 bits: 2^30 entries of 4 bytes exceed the 32-bit range and give nullopt
  // instead of a wrapped size.
  const std::int64_t bytes = static_cast<std::int64_t>(count) * layout.width;
  if (bytes > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
  return static_cast<std::int32_t>(bytes);
}
