// oa: command-line tool of the platform stand-in; a manager like any other.
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "oa/oaapi.hxx"
#include "tool/Commands.hxx"

namespace {

constexpr const char* kUsage =
    "usage: oa [--event HOST:PORT] [--json] COMMAND\n"
    "commands:\n"
    "  get NAME...                    print current values\n"
    "  set [--stime TIME] NAME VALUE  write a value (parsed by the element's type)\n"
    "  watch NAME... [--count N]      print the current value, then every change\n"
    "  names PATTERN                  matching canonical names, one a line\n"
    "  types                          the DP types\n"
    "  create DP TYPE                 create a DP\n"
    "  delete DP                      delete a DP\n"
    "  redu status|active|passive     show or switch the redundancy state\n"
    "The event manager is --event, else $OA_EVENT, else localhost:4998.\n";

class ToolManager : public Manager {
 public:
  ToolManager() : Manager(ManagerIdentifier(API_MAN, Resources::getManNum())) {}
};

// Splits our own options from the command; --event becomes the platform's -event.
bool parse(int argc, char** argv, std::vector<std::string>& platform, oa::tool::Options& o) {
  platform.push_back(argv[0]);
  int i = 1;
  for (; i < argc && argv[i][0] == '-' && o.args.empty(); ++i) {
    const std::string arg = argv[i];
    if (arg == "--json") {
      o.json = true;
    } else if (arg == "--event" && i + 1 < argc) {
      platform.push_back("-event");
      platform.push_back(argv[++i]);
    } else {
      std::cerr << "oa: unknown option " << arg << "\n" << kUsage;
      return false;
    }
  }
  for (; i < argc; ++i) o.args.push_back(argv[i]);
  if (o.args.empty()) {
    std::cerr << "oa: no command given\n" << kUsage;
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::cout << kUsage;
      return 0;
    }
  std::vector<std::string> platform;
  oa::tool::Options options;
  if (!parse(argc, argv, platform, options)) return 2;
  std::vector<char*> pargv;
  for (auto& p : platform) pargv.push_back(p.data());
  pargv.push_back(nullptr);
  int pargc = static_cast<int>(platform.size());
  Resources::init(pargc, pargv.data());

  ToolManager manager;
  if (!Manager::connectToData(DATA_CONNECT_VALUES | DATA_CONNECT_IDENT)) {
    std::cerr << "oa: cannot reach the event manager at " << Resources::getEventHost() << ":"
              << Resources::getEventPort() << std::endl;
    return 1;
  }
  Manager::connectToEvent(false);
  return oa::tool::runCommand(options);
}
