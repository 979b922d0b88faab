/*
 * Takes the platform's own options out of the command line, falls back to an environment variable
 * for the event address, and stores the results in the process-wide Settings that the getters
 * read. Arguments it doesn't know stay in argv for the program, while a malformed option ends the
 * process with exit code 2. Until init has run, the getters return what Settings holds, normally
 * its defaults.
 */
#include "oa/Resources.hxx"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "api/ManagerCore.hxx"

namespace {

[[noreturn]] void badOption(const std::string& what) {
  std::cerr << "platform option error: " << what << std::endl;
  std::exit(2);
}

// The whole text must be a number, so "" and "12x" fail. `out` can be overwritten even when the
// range check then fails.
bool parseNumber(const char* text, int lo, int hi, int& out) {
  const std::string_view s(text);
  auto res = std::from_chars(s.data(), s.data() + s.size(), out);
  return res.ec == std::errc() && res.ptr == s.data() + s.size() && out >= lo && out <= hi;
}

// "HOST:PORT" into the settings; false when malformed.
bool setEvent(const std::string& text) {
  // Splitting at the last colon lets the host contain colons itself: "::1:4998" gives host "::1"
  // and port 4998.
  const auto colon = text.rfind(':');
  int port = 0;
  if (colon == std::string::npos || colon == 0 ||
      !parseNumber(text.c_str() + colon + 1, 1, 65535, port))
    return false;
  oa::api::settings().eventHost = text.substr(0, colon);
  oa::api::settings().eventPort = port;
  return true;
}

void printHelp() {
  std::cout << "platform options:\n"
               "  -num N             manager number (default 1)\n"
               "  -proj NAME         project name\n"
               "  -event HOST:PORT   event manager (default: $OA_EVENT, else localhost:4998)\n"
               "  -help              this text\n";
}

}  // namespace

void Resources::init(int& argc, char* argv[]) {
  auto& s = oa::api::settings();
  bool eventGiven = false;
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    const char* arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (i > 0 && std::strcmp(arg, "-help") == 0) {
      printHelp();
      std::exit(0);
    } else if (i > 0 && std::strcmp(arg, "-num") == 0) {
      if (!hasValue || !parseNumber(argv[++i], 0, 255, s.manNum))
        badOption("-num needs a number from 0 to 255");
    } else if (i > 0 && std::strcmp(arg, "-proj") == 0) {
      if (!hasValue) badOption("-proj needs a name");
      s.project = argv[++i];
    } else if (i > 0 && std::strcmp(arg, "-event") == 0) {
      if (!hasValue || !setEvent(argv[++i])) badOption("-event needs HOST:PORT");
      eventGiven = true;
    } else {
      rest.push_back(argv[i]);
    }
  }
  // An OA_EVENT that is empty counts as unset, and a malformed one is no error when -event was
  // given.
  if (const char* env = std::getenv("OA_EVENT"); !eventGiven && env && *env && !setEvent(env))
    badOption(std::string("OA_EVENT must be HOST:PORT, not ") + env);
  // Compacts argv in place: "prog -num 3 file" becomes "prog file" with argc 2. The null keeps
  // argv terminated after the shortened list.
  for (std::size_t i = 0; i < rest.size(); ++i) argv[i] = rest[i];
  if (static_cast<int>(rest.size()) < argc) argv[rest.size()] = nullptr;
  argc = static_cast<int>(rest.size());
}

int Resources::getManNum() { return oa::api::settings().manNum; }
const char* Resources::getProjectName() { return oa::api::settings().project.c_str(); }
const char* Resources::getEventHost() { return oa::api::settings().eventHost.c_str(); }
int Resources::getEventPort() { return oa::api::settings().eventPort; }
bool Resources::isRedundant() { return oa::api::settings().redundant; }
int Resources::getReplica() { return oa::api::settings().replica; }
bool Resources::isRedActive() { return oa::api::settings().active; }
