#pragma once
// The element types a project can declare, their names in project files and
// the value types that their values carry.

#include <optional>
#include <string>
#include <string_view>

#include "oa/DpIdentifier.hxx"
#include "oa/Variable.hxx"

namespace oa {

// Project-file name ("int", "dyn_float", "struct", ...) to element type.
std::optional<DpElementType> elementTypeFromName(std::string_view name);
// Project-file name of an element type; "" for none.
std::string_view elementTypeName(DpElementType type);
// The Variable type a value of the element has (NO_VAR for structures).
VariableType valueTypeOf(DpElementType type);
// For a dyn Variable type (DYNINTEGER_VAR, ...), the type of its items;
// NO_VAR for every other type.
VariableType itemTypeOfDynValue(VariableType dyn);
bool isLeafType(DpElementType type);
// Readable name of a Variable type ("int", "dyn_float", ...), as the tool shows it.
std::string_view valueTypeName(VariableType type);

}  // namespace oa
