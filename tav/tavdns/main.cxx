// tavdns [--port P] [--bind ADDR] [--allow-remote-kill]: the Tav name server.
#include <tav/tav.hxx>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "endpoint.hxx"
#include "nameserver.hxx"
#include "runtime.hxx"

namespace {

void usage(FILE* out) {
  std::fprintf(out,
               "usage: tavdns [--port P] [--bind ADDR] [--allow-remote-kill]\n"
               "  --port P             port to listen on (default %d, or TAV_DNS_PORT)\n"
               "  --bind ADDR          address to listen on (default 0.0.0.0)\n"
               "  --allow-remote-kill  accept exit requests from other hosts too\n",
               TAV_DEFAULT_DNS_PORT);
}

bool parse(int argc, char** argv, tav::dns::Options& options, std::string& error) {
  const char* env = std::getenv("TAV_DNS_PORT");
  options.port = env && tav::parsePort(env) ? tav::parsePort(env) : TAV_DEFAULT_DNS_PORT;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    bool hasValue = i + 1 < argc;
    if (arg == "--port" && hasValue) {
      options.port = tav::parsePort(argv[++i]);
      if (options.port == 0) {
        error = std::string("bad port ") + argv[i];
        return false;
      }
    } else if (arg == "--bind" && hasValue) {
      options.bind = argv[++i];
    } else if (arg == "--allow-remote-kill") {
      options.allowRemoteKill = true;
    } else {
      error = "unknown or incomplete option " + arg;
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      usage(stdout);
      return 0;
    }
  }
  tav::dns::Options options;
  std::string error;
  if (!parse(argc, argv, options, error)) {
    std::fprintf(stderr, "tavdns: %s\n", error.c_str());
    return 2;
  }
  // The library's threads inherit this mask, so the signals reach sigwait.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  tav_init();
  tav::dns::NameServer server(tav::runtime().io(), options);
  if (!server.open(error)) {
    std::fprintf(stderr, "tavdns: %s\n", error.c_str());
    return 1;
  }
  std::printf("tavdns listening on %s:%u\n", options.bind.c_str(), server.port());
  std::fflush(stdout);
  int signal = 0;
  sigwait(&signals, &signal);
  std::printf("tavdns stopping (%s)\n", signal == SIGINT ? "SIGINT" : "SIGTERM");
  std::fflush(stdout);
  std::_Exit(0);
}
