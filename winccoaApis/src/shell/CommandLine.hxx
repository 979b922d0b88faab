#pragma once
// The bridge's own command-line options, scanned after the platform has
// taken its options out of the argument vector.

#include <string>

// Values longer than this are refused: the manager does not start.
inline constexpr std::size_t kMaxOptionValue = 127;

struct CommandLineOptions {
  std::string configFile;    // "-tav_config"
  std::string configDpName;  // "-tav_dp_config"
  std::string dnsNode;       // "-tav_dns_node" (cut at the first ':')
  int dnsPort = 0;           // "-tav_dns_port" or the port part of "-tav_dns_node"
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

// Reads a decimal number the way "%d" does (leading blanks, optional sign,
// digits); false when there is none or it does not fit an int.
bool readDecimal(const char* text, int& number);

// The bridge's options, one a line, for "-help" (the platform adds its own).
const char* bridgeOptionsHelp();
// True when an argument after the program name is "-help".
bool helpRequested(int argc, const char* const argv[]);
