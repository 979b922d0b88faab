#include "shell/CommandLine.hxx"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

bool readDecimal(const char* text, int& number) {
  while (std::isspace(static_cast<unsigned char>(*text))) ++text;
  const char* digits = text;
  if (*digits == '+' || *digits == '-') ++digits;
  if (!std::isdigit(static_cast<unsigned char>(*digits))) return false;
  errno = 0;
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  if (errno == ERANGE || value < std::numeric_limits<int>::min() ||
      value > std::numeric_limits<int>::max()) {
    return false;
  }
  number = static_cast<int>(value);
  return true;
}

namespace {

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
  std::size_t colon = options.dnsNode.find(':');
  if (colon != std::string::npos) {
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

const char* bridgeOptionsHelp() {
  return "PVSS00tav: the bridge between the platform's datapoints and the Tav network\n"
         "bridge options:\n"
         "  -tav_config FILE           read the configuration file FILE at start\n"
         "  -tav_dp_config DP          the configuration DP (default qoTavDefaultConfig)\n"
         "  -tav_dns_node HOST[:PORT]  the Tav name server (default: the library's)\n"
         "  -tav_dns_port PORT         the Tav name server's port\n"
         "  -own_system_only           connect to the data of the own system only\n"
         "  -discard_old_data          keep only the newest unsent value of an element\n"
         "  -check                     check the configuration against the running plant, "
         "then exit\n"
         "  -json                      with -check: one JSON object a line\n";
}

bool helpRequested(int argc, const char* const argv[]) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "-help") == 0) return true;
  return false;
}
