#pragma once
// The commands of the oa tool. Each runs against the connected manager and
// returns the process exit status; failures print one line to stderr.

#include <string>
#include <vector>

namespace oa::tool {

struct Options {
  bool json = false;
  std::string command;
  std::vector<std::string> args;  // the command's positional arguments
  std::string stime;              // set --stime
  long count = -1;                // watch --count; -1: until stopped
};

int runCommand(const Options& options);

}  // namespace oa::tool
