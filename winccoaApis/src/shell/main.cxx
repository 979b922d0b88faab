// PVSS00tav: the bridge between the platform's datapoints and the Tav
// network, started as one manager of the platform.
#include <array>
#include <cstdio>
#include <memory>
#include <string>

#include "platform/Oa.hxx"
#include "platform/Tav.hxx"
#include "shell/CheckMode.hxx"
#include "shell/CommandLine.hxx"
#include "shell/TavManager.hxx"

namespace {

void prepareTav() {
  tav_set_read_buffer_size(0x80000);
  tav_set_write_buffer_size(0x10000);
  tav_init();
  tav_set_write_timeout(20);
  // Every received value waits in the items' own bounded queues and is
  // written in order (or collapsed by -discard_old_data); a dispatcher
  // that is late on a loaded machine must not lose values in between.
  tav_set_handler_lag(0);
}

void applyDnsNode(const CommandLineOptions& options) {
  if (options.dnsNode.empty()) return;  // a port alone has no effect
  if (options.dnsPort != 0) {
    TavServer::setDnsNode(options.dnsNode.c_str(), options.dnsPort);
    TavClient::setDnsNode(options.dnsNode.c_str(), options.dnsPort);
  } else {
    TavServer::setDnsNode(options.dnsNode.c_str());
    TavClient::setDnsNode(options.dnsNode.c_str());
  }
}

// The bridge's options, then the platform's, which it prints for its own
// "-help" (whichever of the help words was given) before it ends the process.
int printHelp(char* programName) {
  std::fputs(bridgeOptionsHelp(), stdout);
  std::string help = "-help";
  std::array<char*, 3> args = {programName, help.data(), nullptr};
  int count = 2;
  Resources::init(count, args.data());
  return 0;
}

// The platform's managers go on running with an option they do not know; so
// does the bridge, but it says so.
void reportUnknownOptions(int argc, const char* const argv[]) {
  for (const std::string& option : unknownOptions(argc, argv))
    std::fprintf(stderr, "PVSS00tav: Unknown option %s ignored\n", option.c_str());
}

}  // namespace

int main(int argc, char* argv[]) {
  // The log is read line by line by whoever collects it (a pipe as a rule).
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Answered before anything is set up or contacted.
  switch (startRequest(argc, argv)) {
    case StartRequest::Help:
      return printHelp(argv[0]);
    case StartRequest::Version:
      std::printf("%s\n", versionText().c_str());
      return 0;
    case StartRequest::Run:
      break;
  }
  Resources::init(argc, argv);
  reportUnknownOptions(argc, argv);
  prepareTav();
  CommandLineOptions options;
  std::string error;
  if (!scanOptions(argc, argv, options, error)) {
    std::fprintf(stderr, "PVSS00tav: %s; not starting\n", error.c_str());
    return 2;
  }
  applyDnsNode(options);
  // TLS settings the library cannot use would leave every link refused: the
  // bridge does not start on them.
  if (const std::string problem = tav_tls_problem(); !problem.empty()) {
    std::fprintf(stderr, "PVSS00tav: %s; not starting\n", problem.c_str());
    return 2;
  }
  if (options.check) return runCheckMode(options);
  // The manager's life runs inside its constructor; it lives until the
  // process ends, never destroyed.
  const ManagerSettings settings{readSwitchOverTiming(), readRpcRequestLimits(),
                                 options.discardOldData};
  auto manager = std::make_unique<TavManager>(
      options.configFile.c_str(), options.configDpName.c_str(), options.ownSystemOnly, settings);
  static_cast<void>(manager.release());
  return 0;
}
