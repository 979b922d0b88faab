/*
 * Turns the argument vector into settings in three independent walks over argv, none of which
 * changes it. scanOptions fills CommandLineOptions, sending texts through takeValue for the length
 * limit and the name server node through takeDnsNode, which may also set the port. unknownOptions
 * goes by the kKnownOptions table while scanOptions compares the names itself, so a new option has
 * to be entered in both, and in the help text. startRequest looks only for a request to print
 * something instead of running.
 */
#include "shell/CommandLine.hxx"

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>

#include "toolsupport/Cli.hxx"

// The digit test comes before strtol because strtol returns 0 both for "0" and for text without a
// number. Text after the digits is ignored, so "2505x" reads as 2505. On failure number keeps its
// earlier value, which lets callers pass a setting directly.
bool readDecimal(const char* text, int& number) {
  while (std::isspace(static_cast<unsigned char>(*text))) ++text;
  const char* digits = text;
  if (*digits == '+' || *digits == '-') ++digits;
  if (!std::isdigit(static_cast<unsigned char>(*digits))) return false;
  // strtol never clears errno, so an ERANGE left by an earlier call would reject a good number.
  errno = 0;
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  // Where long has 64 bits, 2147483648 passes strtol without ERANGE and is refused by the int
  // limits.
  if (errno == ERANGE || value < std::numeric_limits<int>::min() ||
      value > std::numeric_limits<int>::max()) {
    return false;
  }
  number = static_cast<int>(value);
  return true;
}

namespace {

struct KnownOption {
  std::string_view name;
  bool takesValue;
};

// Every option of the bridge, the one list the unknown-option report goes by.
constexpr std::array kKnownOptions = {
    KnownOption{"-tav_config", true},       KnownOption{"-tav_dp_config", true},
    KnownOption{"-tav_dns_node", true},     KnownOption{"-tav_dns_port", true},
    KnownOption{"-own_system_only", false}, KnownOption{"-discard_old_data", false},
    KnownOption{"-check", false},           KnownOption{"-json", false},
};

// Matches the whole name, so "-json=1" is unknown. The pointer goes into the constant table and
// stays valid.
const KnownOption* knownOption(std::string_view arg) {
  for (const KnownOption& option : kKnownOptions)
    if (option.name == arg) return &option;
  return nullptr;
}

// A text of 127 characters is stored; one of 128 is refused and leaves into as it was.
bool takeValue(const char* option, const char* value, std::string& into, std::string& error) {
  if (std::strlen(value) > kMaxOptionValue) {
    error = std::string("value of ") + option + " is longer than " +
            std::to_string(kMaxOptionValue) + " characters";
    return false;
  }
  into = value;
  return true;
}

bool takeDnsNode(const char* value, CommandLineOptions& options, std::string& error) {
  if (!takeValue("-tav_dns_node", value, options.dnsNode, error)) return false;
  // A list goes to the Tav library whole: cut at its first ':', only the
  // first node would be left, and with it no name server to fail over to.
  if (options.dnsNode.find(',') != std::string::npos) return true;
  std::size_t colon = options.dnsNode.find(':');
  if (colon != std::string::npos) {
    // For "host:2505" colon is 4: the port is read from the text behind it, then the name is cut
    // to "host". The order matters, since the pointer goes into the string that resize shortens. A
    // missing port, as in "host:", leaves dnsPort unchanged.
    readDecimal(options.dnsNode.c_str() + colon + 1, options.dnsPort);
    options.dnsNode.resize(colon);
  }
  return true;
}

}  // namespace

bool scanOptions(int argc, const char* const argv[], CommandLineOptions& options,
                 std::string& error) {
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    // Flags are tested before the check for a following argument, so they also count in last
    // place.
    if (std::strcmp(arg, "-own_system_only") == 0) options.ownSystemOnly = true;
    if (std::strcmp(arg, "-discard_old_data") == 0) options.discardOldData = true;
    if (std::strcmp(arg, "-check") == 0) options.check = true;
    if (std::strcmp(arg, "-json") == 0) options.json = true;
    if (value == nullptr) continue;  // an option as the last argument has no value
    bool ok = true;
    if (std::strcmp(arg, "-tav_config") == 0) {
      ok = takeValue(arg, value, options.configFile, error);
    } else if (std::strcmp(arg, "-tav_dp_config") == 0) {
      ok = takeValue(arg, value, options.configDpName, error);
    } else if (std::strcmp(arg, "-tav_dns_node") == 0) {
      ok = takeDnsNode(value, options, error);
    } else if (std::strcmp(arg, "-tav_dns_port") == 0) {
      readDecimal(value, options.dnsPort);
    }
    if (!ok) return false;
  }
  return true;
}

std::vector<std::string> unknownOptions(int argc, const char* const argv[]) {
  std::vector<std::string> unknown;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (const KnownOption* option = knownOption(arg)) {
      // Steps over the value, so "-tav_config -x -foo" reports only "-foo".
      if (option->takesValue) ++i;
    } else if (arg.size() > 1 && arg.front() == '-') {
      unknown.emplace_back(arg);
    }
  }
  return unknown;
}

StartRequest startRequest(int argc, const char* const argv[]) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-help" || arg == "--help" || arg == "-h") return StartRequest::Help;
    if (arg == "-version" || arg == "--version") return StartRequest::Version;
  }
  return StartRequest::Run;
}

const char* bridgeOptionsHelp() {
  return "PVSS00tav: the bridge between the platform's datapoints and the Tav network\n"
         "bridge options:\n"
         "  -tav_config FILE           read the configuration file FILE at start\n"
         "  -tav_dp_config DP          the configuration DP (default qoTavDefaultConfig)\n"
         "  -tav_dns_node HOST[:PORT][,HOST[:PORT]]...\n"
         "                             the Tav name server, or a list tried in order\n"
         "                             (default: the library's)\n"
         "  -tav_dns_port PORT         the Tav name server's port\n"
         "  -own_system_only           connect to the data of the own system only\n"
         "  -discard_old_data          keep only the newest unsent value of an element\n"
         "  -check                     check the configuration against the running plant, "
         "then exit\n"
         "  -json                      with -check: one JSON object a line\n"
         "  -version, --version        print the version and exit\n"
         "  -help, --help, -h          print this help and exit\n";
}

std::string versionText() { return std::string("PVSS00tav ") + toolsupport::version(); }
