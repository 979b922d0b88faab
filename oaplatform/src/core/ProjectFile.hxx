#pragma once
// Reader of project files: the system, DP types, DPs and initial values that
// an event manager serves (format in oaplatform/README.md).

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/Catalog.hxx"
#include "oa/Variable.hxx"

namespace oa {

struct InitialValue {
  DpIdentifier id;  // with config and attribute when the file named one
  std::unique_ptr<Variable> value;
};

struct Project {
  Catalog catalog;
  std::vector<InitialValue> values;  // in file order
  bool systemGiven = false;          // a "system" line was read
};

// Adds the definitions of one file's text to `project`. On the first error
// returns false with "FILE:LINE: what is wrong" in `error`; the project is
// then incomplete and must not be served.
bool readProjectText(std::string_view text, const std::string& fileName, Project& project,
                     std::string& error);
// The same for a file on disk; an unreadable file is an error too.
bool readProjectFile(const std::string& path, Project& project, std::string& error);

}  // namespace oa
