// tavdns: the Tav name server.
#include <tav/tav.hxx>
#include <toolsupport/Cli.hxx>
#include <toolsupport/LogLine.hxx>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "endpoint.hxx"
#include "nameserver.hxx"
#include "runtime.hxx"

namespace {

std::uint16_t defaultPort() {
  // A value that parsePort turns into 0 counts as unset and falls back to the built-in default. A
  // bad TAV_DNS_PORT therefore doesn't stop the start, whereas a bad --port does.
  const char* env = std::getenv("TAV_DNS_PORT");
  std::uint16_t port = env ? tav::parsePort(env) : 0;
  return port != 0 ? port : TAV_DEFAULT_DNS_PORT;
}

// Both the target and the name pointer are captured for later, when the arguments are parsed. They
// must outlive the parse: callers pass string literals and fields of the Options object in main.
void addSeconds(CLI::App& app, const char* name, std::chrono::milliseconds& into,
                const std::string& description) {
  app.add_option_function<double>(
         name,
         [&into, name](double seconds) {
           // The negated comparison also catches NaN, which "seconds <= 0" would let through.
           // Exactly 86400 is accepted.
           if (!(seconds > 0) || seconds > 86400)
             throw CLI::ValidationError(name, "must be between 0 and 86400 seconds");
           // The cast drops what is left below a millisecond: 2.5 becomes 2500 ms, 0.0129 becomes
           // 12 ms.
           into = std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
         },
         description)
      ->type_name("S");
}

// Options are bound to their fields by reference, so a field keeps its earlier value when its
// option is absent, and the struct must stay in place until parsing is done.
void addOptions(CLI::App& app, tav::dns::Options& options) {
  app.add_option_function<std::string>(
         "--port",
         [&options](const std::string& text) {
           // parsePort reports bad text as 0, so port 0 can't be asked for here.
           options.port = tav::parsePort(text);
           if (options.port == 0) throw CLI::ValidationError("--port", "bad port " + text);
         },
         "port to listen on (default " + std::to_string(TAV_DEFAULT_DNS_PORT) +
             ", or TAV_DNS_PORT)")
      ->type_name("P");
  app.add_option("--bind", options.bind, "address to listen on (default 0.0.0.0)")
      ->type_name("ADDR");
  app.add_flag("--allow-remote-kill", options.allowRemoteKill,
               "accept exit requests from other hosts too");
  app.add_option("--max-connections", options.maxConnections,
                 "connections at once, further ones are closed at once (default 4096, or the "
                 "descriptor limit less 32 when lower)")
      ->type_name("N")
      ->check(CLI::PositiveNumber);
  app.add_option("--access", options.accessFile,
                 "access file: who may register which names and kill which servers (what no "
                 "line allows is refused)")
      ->type_name("FILE");
  addSeconds(app, "--handshake-timeout", options.handshakeTimeout,
             "seconds a connection may take to send Hello or RegisterServer (default 10)");
  addSeconds(app, "--frame-timeout", options.frameTimeout,
             "seconds a peer may take to complete a frame it began (default 10)");
  app.add_option("--input-budget", options.inputBudget,
                 "bytes of incomplete frames of all connections together (default 16 MiB)")
      ->type_name("BYTES")
      ->check(CLI::PositiveNumber);
  app.add_option("--max-bytes-per-connection", options.limits.bytesPerConn,
                 "bytes of names and watches one connection may make the name server hold "
                 "(default 64 MiB)")
      ->type_name("BYTES")
      ->check(CLI::PositiveNumber);
  app.add_option("--max-bytes", options.limits.bytes,
                 "bytes of names and watches of all connections together (default 512 MiB)")
      ->type_name("BYTES")
      ->check(CLI::PositiveNumber);
}

}  // namespace

int main(int argc, char** argv) try {
  CLI::App app("The Tav name server: knows which server holds which name.", "tavdns");
  toolsupport::setUpApp(app);
  tav::dns::Options options;
  // The environment's port goes in before parsing, so that --port overrides it.
  options.port = defaultPort();
  addOptions(app, options);
  if (auto status = toolsupport::parseArgs(app, argc, argv)) return *status;
  if (const std::string problem = tav_tls_problem(); !problem.empty()) {
    std::fprintf(stderr, "tavdns: %s\n", problem.c_str());
    return toolsupport::kExitUsage;
  }
  if (!options.accessFile.empty()) {
    std::string error;
    // A file that fails to load must end the program: the name server treats missing rules as
    // permission for everybody, so carrying on would open what the file was meant to restrict.
    options.access = tav::AccessRules::load(options.accessFile, error);
    if (!options.access) {
      std::fprintf(stderr, "tavdns: %s\n", error.c_str());
      return toolsupport::kExitUsage;
    }
  }

  // The library's threads inherit this mask, so the signals reach sigwait.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // The mask must be set before tav_init. Blocked signals stay pending, so a SIGTERM that arrives
  // during the start is picked up by sigwait later instead of killing the process halfway.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  tav_init();
  tav::dns::NameServer server(tav::runtime().io(), options);
  std::string error;
  if (!server.open(error)) {
    std::fprintf(stderr, "tavdns: %s\n", error.c_str());
    return toolsupport::kExitFailure;
  }
  toolsupport::logLine("tavdns listening on " + options.bind + ":" + std::to_string(server.port()));
  int signal = 0;
  // The main thread just waits here while the server, a local of main, works through the library's
  // io context.
  sigwait(&signals, &signal);
  toolsupport::logLine(std::string("tavdns stopping (") +
                       (signal == SIGINT ? "SIGINT" : "SIGTERM") + ")");
  // _Exit doesn't promise to flush stdio, so the last log lines are pushed out first. It also
  // skips destructors, so the server isn't torn down while network callbacks may still use it.
  std::fflush(stdout);
  std::_Exit(0);
} catch (...) {
  return toolsupport::reportEscaped("tavdns");
}
