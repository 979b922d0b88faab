#include "toolsupport/Cli.hxx"

#include <cstdio>
#include <exception>
#include <iostream>

namespace toolsupport {

const char* version() { return TOOLS_VERSION; }

void setUpApp(CLI::App& app) {
  app.set_version_flag("--version", std::string(app.get_name()) + " " + version());
  // Options of the program are also taken after a command's positionals.
  app.fallthrough();
}

namespace {

// "tav get" for a usage error inside the get command.
std::string programOf(const CLI::App& app) {
  std::string name = app.get_name();
  for (const CLI::App* command : app.get_subcommands()) name += " " + command->get_name();
  return name;
}

}  // namespace

std::optional<int> parseArgs(CLI::App& app, int argc, char** argv) {
  try {
    app.parse(argc, argv);
    return std::nullopt;
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::string message = e.what();
    std::vector<std::string> left = app.remaining();
    // A mistyped command is left over, not missing.
    if (app.get_subcommands().empty() && !app.get_subcommands({}).empty() && !left.empty())
      message = "unknown command " + left.front();
    std::cerr << programOf(app) << ": " << message << " (see " << programOf(app) << " --help)"
              << std::endl;
    return kExitUsage;
  }
}

// Only C output here: a stream could throw again on the way out.
int reportEscaped(const char* program) noexcept {
  try {
    throw;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", program, e.what());
  } catch (...) {
    std::fprintf(stderr, "%s: unexpected exception\n", program);
  }
  return kExitFailure;
}

}  // namespace toolsupport
