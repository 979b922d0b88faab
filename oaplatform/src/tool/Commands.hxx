#pragma once
// The commands of the oa tool. Each runs against the connected manager and
// returns the process exit status; failures print one line to stderr.

#include <string>
#include <vector>

namespace oa::tool {

struct Options {
  bool json = false;
  std::vector<std::string> args;  // the command and its arguments
};

int runCommand(const Options& options);

}  // namespace oa::tool
