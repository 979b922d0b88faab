// Set-up of a large configuration file: 10 000 entries over 100 000 DP
// elements (10 000 DPs of ten leaves, one entry per DP, the four single
// kinds in turn). Measures the bridge process from its start until the
// " Set Up" summaries are printed, and its peak memory (VmHWM) then.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <testsupport/process.hxx>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::binaryPath;
using testsupport::Process;

constexpr int kEntries = 10000;
constexpr int kLeaves = 10;

std::string projectText() {
  std::ostringstream out;
  out << "system System1 1\n"
         "type TAVCONFIG\n"
         "  clientServices dyn_string\n  clientCommands dyn_string\n"
         "  serverServices dyn_string\n  serverCommands dyn_string\n"
         "  clientRPCs dyn_string\n  serverRPCs dyn_string\n"
         "  DnsInfo struct\n    searchString string\n    serviceList dyn_string\n"
         "  ApiParams struct\n    dispatchRate int\n    aliveRate int\n    exit int\n"
         "  ApiInfo struct\n    manState bool\n    manNum int\n    lastUpdate time\n"
         "type BENCH\n"
         "  a int\n  b float\n  c string\n  d bool\n  e uint\n"
         "  f long\n  g dyn_int\n  h time\n  i char\n  j dyn_string\n"
         "dp qoTavDefaultConfig TAVCONFIG\n";
  for (int i = 0; i < kEntries; ++i) out << "dp bench" << i << " BENCH\n";
  return out.str();
}

std::string configText() {
  const char* const sections[] = {"[TAV Client Services]", "[TAV Client Commands]",
                                  "[TAV Server Services]", "[TAV Server Commands]"};
  const char* const tails[] = {", none, 0, 1", ", 0", "", ""};
  std::ostringstream out;
  for (int kind = 0; kind < 4; ++kind) {
    out << sections[kind] << "\n";
    for (int i = kind; i < kEntries; i += 4) {
      out << "bench" << i << ", bench/" << i << tails[kind] << "\n";
    }
  }
  return out.str();
}

long peakKilobytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Run {
  bool ok = false;
  double reading = 0;  // seconds from start until the file is being read
  double done = 0;     // seconds from start until `until` was printed
  long peak = 0;       // VmHWM then, KiB
};

// Starts the bridge on the configuration file and waits for the line.
Run runBridge(const std::string& config, const char* until, std::uint16_t eventPort,
              std::uint16_t dnsPort) {
  Run run;
  const auto start = Clock::now();
  Process bridge({binaryPath("PVSS00tav"), "-num", "2", "-event",
                  "127.0.0.1:" + std::to_string(eventPort), "-tav_config", config, "-tav_dns_node",
                  "127.0.0.1", "-tav_dns_port", std::to_string(dnsPort)});
  if (!bridge.waitFor("*** Using TAV Config File: ", 60s)) {
    std::fprintf(stderr, "bridge did not start\n%s", bridge.out().c_str());
    return run;
  }
  run.reading = secondsSince(start);
  if (!bridge.waitFor(until, 120s)) {
    std::fprintf(stderr, "no \"%s\"\n%s", until, bridge.out().c_str());
    return run;
  }
  run.done = secondsSince(start);
  run.peak = peakKilobytes(bridge.pid());
  run.ok = true;
  return run;
}

}  // namespace

int main() {
  testsupport::TempDir dir;
  const std::string project = dir.write("bench.proj", projectText());
  const std::string config = dir.write("bench.cfg", configText());
  const std::uint16_t dnsPort = testsupport::freePort();
  const std::uint16_t eventPort = testsupport::freePort();
  Process dns({binaryPath("tavdns"), "--port", std::to_string(dnsPort), "--bind", "127.0.0.1"});
  Process event({binaryPath("oa-event"), "--project", project, "--port", std::to_string(eventPort),
                 "--bind", "127.0.0.1"});
  if (!dns.waitFor("listening") || !event.waitFor("listening", 60s)) {
    std::fprintf(stderr, "platform did not start\n%s%s", dns.err().c_str(), event.err().c_str());
    return 1;
  }
  const std::string empty = dir.write("empty.cfg", "# nothing\n");
  const Run baseline = runBridge(empty, "*** Using TAV Config DP: ", eventPort, dnsPort);
  const Run full = runBridge(config, "TAV Server Command(s) Set Up", eventPort, dnsPort);
  if (!baseline.ok || !full.ok) return 1;
  std::printf("%-56s %12s\n", "config set-up (10000 entries, 100000 elements)", "value");
  std::printf("%-56s %12.3f\n", "start until file reading begins [s]", full.reading);
  std::printf("%-56s %12.3f\n", "file reading until summaries [s]", full.done - full.reading);
  std::printf("%-56s %12.3f\n", "start until summaries [s]", full.done);
  std::printf("%-56s %12.1f\n", "entries per second (file reading)",
              kEntries / std::max(full.done - full.reading, 1e-9));
  std::printf("%-56s %12ld\n", "peak memory VmHWM at the summaries [KiB]", full.peak);
  std::printf("%-56s %12ld\n", "peak memory VmHWM, empty file, same project [KiB]", baseline.peak);
  return 0;
}
