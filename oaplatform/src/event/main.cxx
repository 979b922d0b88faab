// oa-event: the event manager of the platform stand-in.
#include <asio.hpp>
#include <charconv>
#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include "core/ProjectFile.hxx"
#include "event/EventServer.hxx"
#include "toolsupport/Cli.hxx"
#include "toolsupport/LogLine.hxx"

namespace {

// Turns the command line into a running event server and keeps it up until a signal ends it.
// Parsing fills Options, partly straight into the nested server settings, and applyReplica must
// run after it to derive the redundancy fields. The project files add up in one Project, which is
// moved into the Database, which is moved into the server, so whatever needs either of them has to
// happen before its move. Bad options or project data end the process before the listening socket
// is opened.
struct Options {
  std::vector<std::string> projects;
  oa::ServerOptions server;
  int replica = 0;  // 0: not redundant
  bool active = false, passive = false;
};

// The whole text must be a decimal number: "4998x" stops at the x and is refused by the end check,
// "70000" parses but is over 65535, and an empty text or a sign is a parse error. On false, port
// keeps its old value.
bool parsePort(const std::string& text, unsigned short& port) {
  unsigned value = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), value);
  if (res.ec != std::errc() || res.ptr != text.data() + text.size() || value > 65535) return false;
  port = static_cast<unsigned short>(value);
  return true;
}

// The options keep references into o, so o must outlive the parse.
void addOptions(CLI::App& app, Options& o) {
  // One file per --project: without allow_extra_args(false) the vector option would also swallow
  // the arguments that follow it.
  app.add_option("--project", o.projects, "project file with the DP types and DPs (repeatable)")
      ->required()
      ->type_name("FILE")
      ->allow_extra_args(false);
  app.add_option_function<std::string>(
         "--port",
         [&o](const std::string& text) {
           if (!parsePort(text, o.server.port))
             throw CLI::ValidationError("--port", "invalid port " + text);
         },
         "port to listen on (default 4998)")
      ->type_name("P");
  app.add_option("--bind", o.server.bind, "address to listen on (default 127.0.0.1)")
      ->type_name("ADDR");
  toolsupport::addBound(app, "--max-connections", o.server.maxConnections,
                        "connections held at most; more are closed at once (default 256)", "N");
  app.add_option_function<unsigned>(
         "--handshake-timeout",
         [&o](unsigned ms) { o.server.handshakeTimeout = std::chrono::milliseconds(ms); },
         "milliseconds a connection has to identify itself (default 10000)")
      ->type_name("MS")
      ->check(CLI::PositiveNumber);
  toolsupport::addBound(
      app, "--max-partial-input", o.server.maxPartialInput,
      "bytes of incomplete frames all connections together may hold (default 256 MiB)", "BYTES");
  toolsupport::addBound(app, "--max-queued-output", o.server.maxQueuedTotal,
                        "bytes of output waiting for all managers together (default 512 MiB)",
                        "BYTES");
  // Since only 1 and 2 are accepted, a replica of 0 after parsing can only mean that the option
  // was absent.
  CLI::Option* replica =
      app.add_option("--replica", o.replica, "run as replica 1 or 2 of a redundant pair")
          ->check(CLI::IsMember({1, 2}));
  CLI::Option* active = app.add_flag("--active", o.active, "start active (with --replica)");
  CLI::Option* passive = app.add_flag("--passive", o.passive, "start passive (with --replica)");
  // Both flags are refused without --replica, and they are refused together, so applyReplica need
  // not rank them.
  active->needs(replica)->excludes(passive);
  passive->needs(replica);
}

// Without flags replica 1 starts active and replica 2 passive; --active or --passive overrides
// that. Without --replica the server keeps its default replica 1 and so comes out active.
void applyReplica(Options& o) {
  o.server.redundant = o.replica != 0;
  if (o.server.redundant) o.server.replica = o.replica;
  o.server.active = o.active || (!o.passive && o.server.replica == 1);
}

// The DPs through which a redundant project shows its split mode.
bool addRedundancyDps(oa::Project& project, std::string& error) {
  oa::TypeDef type{"_ReduManager",
                   {{"", DPELEMENT_RECORD, -1, 0},
                    {"SplitMode", DPELEMENT_BIT, 0, 1},
                    {"SplitActive", DPELEMENT_BIT, 0, 1}}};
  // The type goes first because both DPs name it; the chain stops at the first failure, leaving
  // its reason in error.
  return project.catalog.addType(std::move(type), error) &&
         project.catalog.addDp("_ReduManager", "_ReduManager", error) &&
         project.catalog.addDp("_ReduManager_2", "_ReduManager", error);
}

}  // namespace

// The function-level try also covers exceptions from constructing the locals, which are gone by
// the time the handler runs.
int main(int argc, char** argv) try {
  CLI::App app("The event manager of the platform stand-in: holds a project's DPs.", "oa-event");
  toolsupport::setUpApp(app);
  Options options;
  addOptions(app, options);
  // Tests whether there is a status, not its value, so a status of 0 ends the process too.
  if (auto status = toolsupport::parseArgs(app, argc, argv)) return *status;
  applyReplica(options);
  std::string error;
  oa::Project project;
  for (const auto& file : options.projects) {
    if (!oa::readProjectFile(file, project, error)) {
      std::cerr << "oa-event: " << error << std::endl;
      return toolsupport::kExitUsage;
    }
  }
  // Has to come before load, which takes the project away.
  if (options.server.redundant && !addRedundancyDps(project, error)) {
    std::cerr << "oa-event: redundancy DPs: " << error << std::endl;
    return toolsupport::kExitUsage;
  }
  oa::Database database;
  if (!database.load(std::move(project), PVSSTime::now(), error)) {
    std::cerr << "oa-event: " << error << std::endl;
    return toolsupport::kExitUsage;
  }
  toolsupport::logLine(
      "oa-event: project loaded: " + std::to_string(database.catalog().types().size()) +
      " types, " + std::to_string(database.catalog().dps().size()) + " DPs");

  // Declared before the server and the signal set, which both use it, so that it is destroyed
  // after them.
  asio::io_context io;
  oa::EventServer server(io, options.server, std::move(database));
  if (!server.start(error)) {
    std::cerr << "oa-event: " << error << std::endl;
    return toolsupport::kExitFailure;
  }
  asio::signal_set signals(io, SIGINT, SIGTERM);
  // The captured references stay valid because the handler runs inside io.run below; a cancelled
  // wait arrives with ec set and must not stop anything.
  signals.async_wait([&](const asio::error_code& ec, int) {
    if (ec) return;
    toolsupport::logLine("oa-event: stopping");
    server.stop();
    io.stop();
  });
  // The pending signal wait counts as work, so run does not return early for lack of it.
  io.run();
  toolsupport::logLine("oa-event: stopped");
  return toolsupport::kExitOk;
} catch (...) {
  return toolsupport::reportEscaped("oa-event");
}
