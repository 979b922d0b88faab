// Fuzzes the option scan, the unknown-option report and the help/version
// look-up: the input is split at zero bytes into arguments.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "shell/CommandLine.hxx"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args = {"PVSS00tav"};
  std::string current;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(current);
      current.clear();
    } else {
      current.push_back(static_cast<char>(data[i]));
    }
  }
  // The bytes after the last zero byte form the final argument, so empty input still gives one
  // empty argument after the program name.
  args.push_back(current);
  std::vector<const char*> argv;
  // The pointers borrow the strings' buffers, so they are taken once args is complete; a later
  // push_back could move the strings.
  for (const auto& a : args) argv.push_back(a.c_str());
  CommandLineOptions options;
  std::string error;
  const int argc = static_cast<int>(argv.size());
  bool ok = scanOptions(argc, argv.data(), options, error);
  for (const std::string& unknown : unknownOptions(argc, argv.data()))
    if (unknown.size() < 2 || unknown.front() != '-') __builtin_trap();
  static_cast<void>(startRequest(argc, argv.data()));
  // The length limit must hold after a refused scan too, and a refusal must come with a message.
  if (options.configFile.size() > kMaxOptionValue ||
      options.configDpName.size() > kMaxOptionValue || options.dnsNode.size() > kMaxOptionValue ||
      (!ok && error.empty())) {
    __builtin_trap();
  }
  return 0;
}
