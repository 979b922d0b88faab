#include "shell/CheckMode.hxx"

#include <cstdio>
#include <string>
#include <vector>

#include "config/CheckRun.hxx"
#include "platform/Oa.hxx"
#include "shell/TavManager.hxx"

namespace {

// The server names this bridge registers under; in a redundant pair both
// replicas', since the names pass from one to the other at a switch-over.
std::vector<std::string> ownServerNames() {
  const int system = Manager::getDpIdentificationPtr()->getDefaultSystem();
  const int number = Manager::getMyManagerId().getManNum();
  if (!Resources::isRedundant()) return {buildServerName(system, number, false, 0)};
  return {buildServerName(system, number, true, 1), buildServerName(system, number, true, 2)};
}

}  // namespace

int runCheckMode(const CommandLineOptions& options) {
  // A large plant's report is many lines that nobody follows as they come:
  // written in blocks. Nothing has been written to standard output yet.
  std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
  CheckRequest request;
  request.configFile = options.configFile;
  request.configDpName = options.configDpName.empty() ? kDefaultConfigDp : options.configDpName;
  request.json = options.json;
  return runConfigCheck(request, ownServerNames);
}
