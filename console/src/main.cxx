// tav-console: a live web console of the Tav network and the bridges on it.
#include <tav/tav.hxx>
#include <toolsupport/Cli.hxx>
#include <toolsupport/LogLine.hxx>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "GuardedHttp.hxx"
#include "Network.hxx"
#include "Server.hxx"

// Turns the command line into ServerOptions and HttpGuards, refuses settings that don't go
// together, then runs the Network and the HTTP server side by side until SIGINT or SIGTERM.
// Problems with TLS, the token file or the bind address end it with the usage status before the
// signal mask, the Tav library or a socket is touched. After that the order matters: signals are
// blocked first, routes are added before the port is bound, and polling and listening start only
// once the port is held. The main thread then does nothing but wait for a signal.
int main(int argc, char** argv) try {
  using namespace tav::console;
  CLI::App app(
      "A live web console of the Tav network (servers, names, values) and of the bridges on it. "
      "The name server: TAV_DNS_NODE and TAV_DNS_PORT.",
      "tav-console");
  toolsupport::setUpApp(app);
  ServerOptions options;
  int pollMs = 2000;
  app.add_option("--port", options.port, "HTTP port (default 8750; 0 takes a free one)")
      ->check(CLI::Range(0, 65535));
  app.add_option("--bind", options.bind,
                 "address to listen on (default 127.0.0.1, this host only)");
  app.add_flag("--allow-commands", options.allowCommands,
               "let the page send commands and RPC calls (off by default)");
  std::string tokenFile;
  app.add_option("--token-file", tokenFile,
                 "send commands only for requests carrying the token in this file's first line "
                 "(needed with --allow-commands on an address that is not loopback)")
      ->type_name("FILE");
  app.add_option("--poll-ms", pollMs, "how often to ask the name server (default 2000)")
      ->check(CLI::Range(100, 60000));
  app.add_option("--max-streams", options.maxStreams, "pages connected at once (default 32)")
      ->check(CLI::Range(1, 1000));
  app.add_option("--allow-host", options.allowHosts,
                 "a host name the page may be opened by besides localhost and IP addresses "
                 "(repeat or separate by commas; e.g. the host's name with --bind 0.0.0.0)")
      ->delimiter(',');
  HttpGuards guards;
  double requestSeconds = 10;
  app.add_option("--request-timeout", requestSeconds,
                 "seconds a request may take to arrive from its first byte (default 10)")
      ->check(CLI::Range(0.1, 600.0));
  // Kept so that count() can later tell a given value from the default.
  auto* perPeer =
      app.add_option("--max-per-peer", guards.maxPerPeer,
                     "connections one peer address may hold at once (default 16, at most half "
                     "the worker threads)")
          ->check(CLI::Range(1, 1000));
  // Counted in MiB here and shifted back to bytes for the Network: 256 becomes 268435456.
  std::size_t watchedMib = Network::kMaxWatchedBytes >> 20U;
  app.add_option("--max-watched-mib", watchedMib,
                 "MiB of the latest values of all watched services together (default 256)")
      ->check(CLI::Range(1, 65536));
  if (auto status = toolsupport::parseArgs(app, argc, argv)) return *status;
  if (const std::string problem = tav_tls_problem(); !problem.empty()) {
    std::fprintf(stderr, "tav-console: %s\n", problem.c_str());
    return toolsupport::kExitUsage;
  }
  std::string problem;
  // With the Tav TLS settings the page is served over HTTPS with the same
  // certificate and key.
  if (tav_tls_enabled() != 0) {
    guards.tls = httpsContext(std::getenv("TAV_TLS_CERT"), std::getenv("TAV_TLS_KEY"), problem);
    options.https = true;
  }
  // Each step runs only while problem is empty, so the first reason is the one printed. The token
  // has to be read before startProblem, which judges the options with it.
  if (problem.empty() && !tokenFile.empty()) options.token = readToken(tokenFile, problem);
  if (problem.empty()) problem = startProblem(options);
  if (!problem.empty()) {
    std::fprintf(stderr, "tav-console: %s\n", problem.c_str());
    return toolsupport::kExitUsage;
  }
  // The event streams hold a thread each; a few more serve the rest.
  const int workers = options.maxStreams + 4;
  // Only the default is lowered; a given value stands. With --max-streams 4 there are 8 workers
  // and the limit drops from 16 to 4; with the default 32 there are 36, half is 18, and 16 stays.
  if (perPeer->count() == 0) guards.maxPerPeer = std::min(guards.maxPerPeer, workers / 2);
  guards.requestTimeout = std::chrono::milliseconds(static_cast<long>(requestSeconds * 1000));
  // Added before the loop below, so that it is lowered too, as allowHosts requires.
  options.allowHosts.push_back(options.bind);  // a name given to --bind is the console's own
  for (auto& host : options.allowHosts)
    for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Must come before anything that may start a thread: one with these signals unblocked could take
  // them, and their default action would end the process before sigwait sees them.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // every thread started later inherits it
  tav_init();
  Network network{std::chrono::milliseconds(pollMs), watchedMib << 20U};
  GuardedHttpServer http{guards};
  http.new_task_queue = [workers] {
    // NOLINTNEXTLINE(cppcoreguidelines-owning-memory): the server deletes its queue
    return new httplib::ThreadPool(static_cast<std::size_t>(workers));
  };
  http.set_payload_max_length(64 * 1024);  // a command's values, never more
  addRoutes(http, network, options);
  // Both ways of binding end in one number, negative on failure, because bind_to_port only answers
  // yes or no.
  int port = options.port == 0
                 ? http.bind_to_any_port(options.bind)
                 : (http.bind_to_port(options.bind, options.port) ? options.port : -1);
  if (port < 0) {
    std::fprintf(stderr, "tav-console: cannot listen on %s:%d\n", options.bind.c_str(),
                 options.port);
    return toolsupport::kExitFailure;
  }
  // Written before the listener thread exists, so no request handler runs during the change.
  options.port = port;  // the Host header names the port taken
  network.start();
  // listen_after_bind blocks until stop(), hence a thread of its own.
  std::thread listener([&http] { http.listen_after_bind(); });
  toolsupport::logLine(std::string("tav-console listening on ") +
                       (options.https ? "https://" : "http://") + options.bind + ":" +
                       std::to_string(port) + "/ (commands " +
                       (!options.allowCommands  ? "off"
                        : options.token.empty() ? "allowed"
                                                : "allowed with the token") +
                       ")");
  int signal = 0;
  // A signal that came during startup has stayed pending since the mask was set, and makes this
  // return at once.
  sigwait(&signals, &signal);
  toolsupport::logLine("tav-console stopping");
  http.stop();
  listener.join();
  // _Exit flushes no stdio buffers and runs no destructors or exit handlers, so without this the
  // last log lines could be lost.
  std::fflush(stdout);
  std::_Exit(0);
} catch (...) {
  return toolsupport::reportEscaped("tav-console");
}
