#pragma once
// The bridge's own command-line options, scanned after the platform has
// taken its options out of the argument vector.

#include <string>
#include <vector>

// Values longer than this are refused: the manager does not start.
inline constexpr std::size_t kMaxOptionValue = 127;

struct CommandLineOptions {
  std::string configFile;    // "-tav_config"
  std::string configDpName;  // "-tav_dp_config"
  // "-tav_dns_node": one node, cut at the first ':' (its port goes to dnsPort);
  // or a list "a:P1,b:P2" kept whole, each entry with its own port, tried in
  // order by the Tav library.
  std::string dnsNode;
  // "-tav_dns_port" or the port part of a one-node "-tav_dns_node"; for a list,
  // the port of its entries that carry none.
  int dnsPort = 0;
  bool ownSystemOnly = false;
  bool discardOldData = false;
  bool check = false;  // "-check": check the configuration and exit
  bool json = false;   // "-json": the check's output as JSON lines
};

// Visits argv[1..argc-1] one at a time; an option's value is the next
// argument, which is itself visited on the next step; the last occurrence
// wins. Returns false with a one-line reason in error when a value is longer
// than 127 characters (nothing past the limit is ever stored).
bool scanOptions(int argc, const char* const argv[], CommandLineOptions& options,
                 std::string& error);

// The arguments that look like options ("-" first) but are none of the
// bridge's, in order; the value of an option that takes one is not looked at
// (it may be anything, "-" first included). Called with what the platform
// left, so its own options are gone already.
std::vector<std::string> unknownOptions(int argc, const char* const argv[]);

// Reads a decimal number the way "%d" does (leading blanks, optional sign,
// digits); false when there is none or it does not fit an int.
bool readDecimal(const char* text, int& number);

// What an argument anywhere on the command line asks for instead of a run:
// "-help", "--help", "-h" the options, "-version", "--version" the version.
// The first such argument decides.
enum class StartRequest { Run, Help, Version };
StartRequest startRequest(int argc, const char* const argv[]);

// The bridge's options, one a line, for the help (the platform adds its own).
const char* bridgeOptionsHelp();
// "PVSS00tav " and the project's version.
std::string versionText();
