#pragma once
// The command-line conventions every tool and daemon of the project keeps:
// options before or after the positional arguments, --help for the program
// and each command, --version, and the exit status 0 (success), 1 (failure)
// or 2 (usage).

#include <CLI/CLI.hpp>

#include <optional>
#include <string>

namespace toolsupport {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// The version every program of the project reports.
const char* version();

// Adds --version and the family's help wording to a program's App; commands
// added afterwards inherit the settings that CLI11 passes on.
void setUpApp(CLI::App& app);

// A bound given on the command line: an option of a positive number, shown in
// the help with its unit (N, MS, BYTES).
template <typename T>
CLI::Option* addBound(CLI::App& app, const std::string& name, T& value,
                      const std::string& description, const std::string& unit) {
  return app.add_option(name, value, description)->type_name(unit)->check(CLI::PositiveNumber);
}

// Parses the command line. nullopt when the program is to run; otherwise the
// exit status: 0 after --help or --version (printed to standard output), 2 after
// a usage error (one line on standard error naming the program).
std::optional<int> parseArgs(CLI::App& app, int argc, char** argv);

// For the catch (...) of a main(): one line on standard error naming the
// program and what was thrown, and the exit status 1. A fault that escapes
// main would otherwise end the process without a word (std::terminate).
int reportEscaped(const char* program) noexcept;

}  // namespace toolsupport
