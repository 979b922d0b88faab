#pragma once
// Values written as text, as project files and the tool take them: numbers
// (0x... for integers and bit patterns), texts in double quotes with \" \\ \n
// escapes, true/false, times as ISO 8601 UTC or whole seconds, lists in [ ].

#include <memory>
#include <string>
#include <string_view>

#include "oa/Variable.hxx"

namespace oa {

struct ParsedValue {
  std::unique_ptr<Variable> value;  // null on error
  std::string error;                // what is wrong, when value is null
};

// Parses `text` (the whole of it, blanks around allowed) as a value of
// Variable type `type`. With `bareText`, a text value may also be written
// without quotes (the tool, where the shell took the quotes away).
ParsedValue parseValueText(std::string_view text, VariableType type, bool bareText = false);

}  // namespace oa
