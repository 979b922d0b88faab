// tav: the command-line tool of the Tav network.
#include <tav/tav.hxx>

#include <cstdio>
#include <iostream>

#include "cli.hxx"

// Parsing picks one subcommand, whose callback stores its job in run; the job starts once signals,
// name server and library are set up. The function try block turns whatever escapes into an exit
// status.
int main(int argc, char** argv) try {
  using namespace tav::tool;
  CLI::App app(
      "The command-line tool of the Tav network. The name server: TAV_DNS_NODE "
      "(host[,host...]) and TAV_DNS_PORT. Values are JSON arrays following the format, e.g. "
      "I:2;F:1;C and [1, 2, 3.5, \"abc\"].",
      "tav");
  toolsupport::setUpApp(app);
  app.require_subcommand(1);
  // The subcommands keep references to globals and run, so both must live until the job has ended.
  Globals globals;
  app.add_flag("--json", globals.json, "print JSON, one object a line");
  app.add_option("--dns", globals.dns,
                 "the name server(s), HOST[:PORT][,HOST[:PORT]...] tried in order "
                 "(default: TAV_DNS_NODE and TAV_DNS_PORT)")
      ->check([](const std::string& text) {
        // An empty result means valid. " , " is refused, while "a,b" passes.
        return text.find_first_not_of(" \t,") == std::string::npos ? "--dns names no host"
                                                                   : std::string();
      });
  Run run;
  addList(app, globals, run);
  addGet(app, globals, run);
  addWatch(app, globals, run);
  addSend(app, globals, run);
  addRpc(app, globals, run);
  addServe(app, globals, run);
  addKill(app, globals, run);
  // A status means the program ends here, before any network set-up.
  if (auto status = toolsupport::parseArgs(app, argc, argv)) return *status;
  if (const std::string problem = tav_tls_problem(); !problem.empty()) {
    std::fprintf(stderr, "tav: %s\n", problem.c_str());
    return toolsupport::kExitUsage;
  }

  // Exactly one subcommand is required, so front() exists after a successful parse.
  std::string command = app.get_subcommands().front()->get_name();
  std::ios::sync_with_stdio(false);  // tav serve reads bulk updates from stdin
  blockStopSignals();
  useDns(globals.dns);
  tav_init();
  // Declared outside the inner try, so the catch block can still ask it for the cause.
  NameServerReports reports;
  try {
    finish(run());
  } catch (const Failure& failure) {
    // What happened, when it was that the name server could not be reached.
    drainDispatcher();
    const std::string cause = reports.latest();
    std::fprintf(stderr, "tav %s: %s%s\n", command.c_str(), failure.message.c_str(),
                 cause.empty() ? "" : (": " + cause).c_str());
    finish(failure.status);
  }
} catch (...) {
  return toolsupport::reportEscaped("tav");
}
