/*
 * Answers questions about element types from one constant table that ties a project-file name to
 * its element type, the type its values have and, for dyns, the type of their items. The functions
 * scan the table row by row and share no other state, so a new element type needs a new row and a
 * larger array size, but no new code. A lookup that finds no row returns an empty result or a
 * NO_VAR instead of failing, and callers test for that.
 */
#include "core/ElementTypes.hxx"

#include <array>

namespace oa {
namespace {

struct TypeRow {
  std::string_view name;
  DpElementType element;
  VariableType value;
  VariableType item;  // dyn types only
};

// With more rows than the array size this does not compile; with fewer, the rest would be
// zero-filled rows with an empty name, which the scans would visit too.
constexpr std::array<TypeRow, 24> kTypes{{
    {"char", DPELEMENT_CHAR, CHAR_VAR, NO_VAR},
    {"uint", DPELEMENT_UINT, UINTEGER_VAR, NO_VAR},
    {"int", DPELEMENT_INT, INTEGER_VAR, NO_VAR},
    {"float", DPELEMENT_FLOAT, FLOAT_VAR, NO_VAR},
    {"bool", DPELEMENT_BIT, BIT_VAR, NO_VAR},
    {"bit32", DPELEMENT_BIT32, BIT32_VAR, NO_VAR},
    {"string", DPELEMENT_TEXT, TEXT_VAR, NO_VAR},
    {"time", DPELEMENT_TIME, TIME_VAR, NO_VAR},
    {"long", DPELEMENT_LONG, LONG_VAR, NO_VAR},
    {"ulong", DPELEMENT_ULONG, ULONG_VAR, NO_VAR},
    {"bit64", DPELEMENT_BIT64, BIT64_VAR, NO_VAR},
    {"langstring", DPELEMENT_LANGTEXT, LANGTEXT_VAR, NO_VAR},
    {"dyn_char", DPELEMENT_DYNCHAR, DYNCHAR_VAR, CHAR_VAR},
    {"dyn_uint", DPELEMENT_DYNUINT, DYNUINTEGER_VAR, UINTEGER_VAR},
    {"dyn_int", DPELEMENT_DYNINT, DYNINTEGER_VAR, INTEGER_VAR},
    {"dyn_float", DPELEMENT_DYNFLOAT, DYNFLOAT_VAR, FLOAT_VAR},
    {"dyn_bool", DPELEMENT_DYNBIT, DYNBIT_VAR, BIT_VAR},
    {"dyn_bit32", DPELEMENT_DYNBIT32, DYNBIT32_VAR, BIT32_VAR},
    {"dyn_string", DPELEMENT_DYNTEXT, DYNTEXT_VAR, TEXT_VAR},
    {"dyn_time", DPELEMENT_DYNTIME, DYNTIME_VAR, TIME_VAR},
    {"dyn_long", DPELEMENT_DYNLONG, DYNLONG_VAR, LONG_VAR},
    {"dyn_ulong", DPELEMENT_DYNULONG, DYNULONG_VAR, ULONG_VAR},
    {"dyn_bit64", DPELEMENT_DYNBIT64, DYNBIT64_VAR, BIT64_VAR},
    {"struct", DPELEMENT_RECORD, NO_VAR, NO_VAR},
}};

const TypeRow* rowOf(DpElementType type) {
  for (const auto& row : kTypes)
    if (row.element == type) return &row;
  return nullptr;
}

}  // namespace

std::optional<DpElementType> elementTypeFromName(std::string_view name) {
  for (const auto& row : kTypes)
    if (row.name == name) return row.element;
  return std::nullopt;
}

std::string_view elementTypeName(DpElementType type) {
  const TypeRow* row = rowOf(type);
  return row ? row->name : std::string_view{};
}

VariableType valueTypeOf(DpElementType type) {
  const TypeRow* row = rowOf(type);
  return row ? row->value : NO_VAR;
}

// A scalar type matches its own row, but the item test passes over it: INTEGER_VAR ends at NO_VAR,
// DYNINTEGER_VAR gives INTEGER_VAR.
VariableType itemTypeOfDynValue(VariableType dyn) {
  for (const auto& row : kTypes)
    if (row.value == dyn && row.item != NO_VAR) return row.item;
  return NO_VAR;
}

// False for an element type without a row as well, since that gives NO_VAR just as a struct does.
bool isLeafType(DpElementType type) { return valueTypeOf(type) != NO_VAR; }

std::string_view valueTypeName(VariableType type) {
  if (type == DYN_VAR) return "dyn";
  // Without the NO_VAR test the struct row would match, and NO_VAR would be called "struct"
  // instead of "none".
  for (const auto& row : kTypes)
    if (row.value == type && type != NO_VAR) return row.name;
  return "none";
}

}  // namespace oa
