#include "items/Format.hxx"

#include <array>
#include <limits>

namespace {

// One row per type code: its message name, whether it is a dynamic array,
// the platform element type and the attribute variable type(s) it stands
// for (0 where the code has none), and the item that buildFormat appends.
struct TypeRow {
  const char* name;
  bool dynamic;
  int elementType;
  std::uint32_t attributeType;
  std::uint32_t otherAttributeType;
  const char* formatItem;
};

constexpr std::array<TypeRow, 23> kTypes = {{
    {"String", false, 25, 0x80000, 0, "C"},
    {"Int", false, 21, 0x50000, 0, "I:1"},
    {"Float", false, 22, 0x70000, 0, "F:1"},
    {"DynInt", true, 5, 0xf0000, 0, "I"},
    {"DynFloat", true, 6, 0x110000, 0, "F"},
    {"DynString", true, 9, 0x120000, 0x290000, "C"},
    {"Bool", false, 23, 0x40000, 0, "I:1"},
    {"DynBool", true, 7, 0xe0000, 0, "I"},
    {"Bitfield", false, 24, 0x90000, 0, "I:1"},
    {"BynBitfield", true, 8, 0x130000, 0, "I"},
    {"Char", false, 19, 0xa0000, 0, "C:1"},
    {"DynChar", false, 3, 0x140000, 0, "C"},
    {"UInt", false, 20, 0x60000, 0, "I:1"},
    {"DynUInt", true, 4, 0x100000, 0, "I"},
    {"Time", false, 26, 0x30000, 0, "I:1"},
    {"DynTime", true, 10, 0xd0000, 0, "I"},
    {"Long", false, 54, 0x460000, 0, "X:1"},
    {"ULong", false, 58, 0x490000, 0, "X:1"},
    {"DynLong", true, 55, 0x470000, 0, "X"},
    {"DynULong", true, 59, 0x4a0000, 0, "X"},
    {"Bitfield64", false, 50, 0x4c0000, 0, "X:1"},
    {"BynBitfield64", true, 51, 0x4d0000, 0, "X"},
    // A LangString has no element type of its own: only attributes carry it,
    // and it contributes no format item.
    {"LangString", false, -1, 0x280000, 0, ""},
}};

// Element types of structure nodes.
constexpr std::array<int, 12> kStructureTypes = {1, 2, 11, 12, 13, 14, 15, 16, 17, 52, 56, 60};

const TypeRow* rowOf(std::int32_t code) {
  if (code < 0 || code >= static_cast<std::int32_t>(kTypes.size())) return nullptr;
  return &kTypes[static_cast<std::size_t>(code)];
}

// Reads decimal digits at p (no sign), saturating; moves p past them.
std::int32_t readCount(const char*& p) {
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
  letter = *p == 'L' ? 'I' : *p;
  ++p;
  if (*p == '\0') return p;
  // A count-less item ends at its ";": the bridge builds texts in the middle
  // (I:1;C;F:1), and taking the ";" for a ":" would swallow the next item.
  if (*p == ';') return p + 1;
  ++p;  // the ":" (or whatever stands there)
  count = readCount(p);
  while (*p != '\0' && *p != ';') ++p;
  if (*p == ';') ++p;
  return p;
}

}  // namespace

const char* typeName(std::int32_t code) {
  const TypeRow* row = rowOf(code);
  return row ? row->name : "Unknown";
}

bool isDynamicType(std::int32_t code) {
  const TypeRow* row = rowOf(code);
  return row && row->dynamic;
}

std::int32_t codeForElementType(int elementType) {
  for (int structure : kStructureTypes) {
    if (elementType == structure) return TYPE_STRUCTURE;
  }
  for (std::size_t code = 0; code < kTypes.size(); ++code) {
    const int rowType = kTypes[code].elementType;
    if (rowType >= 0 && rowType == elementType) return static_cast<std::int32_t>(code);
  }
  return TYPE_UNSUPPORTED;
}

std::int32_t codeForAttributeType(std::uint32_t variableType) {
  if (variableType == 0) return TYPE_UNSUPPORTED;
  for (std::size_t code = 0; code < kTypes.size(); ++code) {
    const TypeRow& row = kTypes[code];
    if (row.attributeType == variableType || row.otherAttributeType == variableType) {
      return static_cast<std::int32_t>(code);
    }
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
    const TypeRow* row = rowOf(code);
    if (row == nullptr || row->formatItem[0] == '\0') continue;
    out += row->formatItem;
    out += ';';
    dynamic = dynamic || row->dynamic;
  }
  if (!out.empty()) out.pop_back();
  return dynamic;
}

FieldLayout fieldLayout(std::int32_t code, char letter) {
  switch (code) {
    case TYPE_STRING:
      return {WireRepr::Text, 1, false};
    case TYPE_LANG_STRING:
      return {WireRepr::LangText, 1, false};
    case TYPE_DYN_STRING:
      return {WireRepr::TextList, 1, false};
    case TYPE_INT:
      return {WireRepr::Signed, letter == 'X' ? 8 : 4, false};
    case TYPE_UINT:
    case TYPE_BITFIELD:
      return {WireRepr::Unsigned, letter == 'X' ? 8 : 4, false};
    case TYPE_BOOL:
      return {WireRepr::Boolean, letter == 'C' ? 1 : letter == 'S' ? 2 : 4, false};
    case TYPE_CHAR:
      return {WireRepr::Byte, 1, false};
    case TYPE_FLOAT:
      return {WireRepr::Real, letter == 'D' ? 8 : 4, false};
    case TYPE_TIME:
      return {WireRepr::Seconds, letter == 'X' ? 8 : 4, false};
    case TYPE_LONG:
      return {WireRepr::Signed, letter == 'I' ? 4 : 8, false};
    case TYPE_ULONG:
    case TYPE_BITFIELD64:
      return {WireRepr::Unsigned, letter == 'I' ? 4 : 8, false};
    case TYPE_DYN_INT:
      return {WireRepr::Signed, 4, true};
    case TYPE_DYN_BITFIELD:
    case TYPE_DYN_UINT:
      return {WireRepr::Unsigned, 4, true};
    case TYPE_DYN_BOOL:
      return {WireRepr::Boolean, letter == 'C' ? 1 : letter == 'S' ? 2 : 4, true};
    case TYPE_DYN_CHAR:
      return {WireRepr::Byte, 1, true};
    case TYPE_DYN_FLOAT:
      return {WireRepr::Real, letter == 'D' ? 8 : 4, true};
    case TYPE_DYN_TIME:
      return {WireRepr::Seconds, 4, true};
    // Entries under a narrower letter are their low bytes, as the scalars
    // are: the command sizing reads "L" as "I", so must the layout here.
    case TYPE_DYN_LONG:
      return {WireRepr::Signed, letter == 'I' || letter == 'L' ? 4 : 8, true};
    case TYPE_DYN_ULONG:
    case TYPE_DYN_BITFIELD64:
      return {WireRepr::Unsigned, letter == 'I' || letter == 'L' ? 4 : 8, true};
    default:
      return {};
  }
}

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
  const std::int64_t bytes = static_cast<std::int64_t>(count) * layout.width;
  if (bytes > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
  return static_cast<std::int32_t>(bytes);
}
