// "PVSS00tav -check" of a large configuration file: DPs of ten leaves, one
// entry per DP, the four single kinds in turn (the configuration of
// config_setup_bench). For each size (DP elements, the program's arguments;
// default 10 000, 100 000 and 1 000 000) a fresh event manager and name
// server, and the check timed from its start to its exit, with its peak
// memory (the largest resident size of the reaped check processes so far:
// the sizes run in increasing order), against the check of an empty file on
// the same project. The name server holds none of the names, so each client
// entry also gives its warning line.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <testsupport/bridge_project.hxx>
#include <testsupport/process.hxx>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::binaryPath;
using testsupport::Process;

constexpr int kLeaves = 10;

std::string projectText(int dps) {
  std::ostringstream out;
  out << "system System1 1\n"
      << testsupport::kTavConfigType
      << "type BENCH\n"
         "  a int\n  b float\n  c string\n  d bool\n  e uint\n"
         "  f long\n  g dyn_int\n  h time\n  i char\n  j dyn_string\n"
         "dp qoTavDefaultConfig TavConfig\n";
  for (int i = 0; i < dps; ++i) out << "dp bench" << i << " BENCH\n";
  return out.str();
}

std::string configText(int entries) {
  const char* const sections[] = {"[TAV Client Services]", "[TAV Client Commands]",
                                  "[TAV Server Services]", "[TAV Server Commands]"};
  const char* const tails[] = {", none, 0, 1", ", 0", "", ""};
  std::ostringstream out;
  for (int kind = 0; kind < 4; ++kind) {
    out << sections[kind] << "\n";
    for (int i = kind; i < entries; i += 4) {
      out << "bench" << i << ", bench/" << i << tails[kind] << "\n";
    }
  }
  return out.str();
}

long reapedPeakKilobytes() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  return usage.ru_maxrss;
}

struct Platform {
  explicit Platform(int dps)
      : project(dir.write("bench.proj", projectText(dps))),
        dnsPort(testsupport::freePort()),
        eventPort(testsupport::freePort()),
        dns({binaryPath("tavdns"), "--port", std::to_string(dnsPort), "--bind", "127.0.0.1"}),
        event({binaryPath("oa-event"), "--project", project, "--port", std::to_string(eventPort),
               "--bind", "127.0.0.1"}) {
    ok = dns.waitFor("listening") && event.waitFor("listening", 120s);
    if (!ok) std::fprintf(stderr, "platform did not start\n%s", event.err().c_str());
  }

  testsupport::TempDir dir;
  std::string project;
  std::uint16_t dnsPort;
  std::uint16_t eventPort;
  Process dns;
  Process event;
  bool ok = false;
};

struct Run {
  bool ok = false;
  double seconds = 0;
  long peak = 0;  // KiB
  std::size_t lines = 0;
  std::string total;  // the check's last line: "N error(s), M warning(s)"
};

Run runCheck(const Platform& platform, const std::string& config) {
  Run run;
  const auto start = Clock::now();
  const testsupport::RunResult result =
      testsupport::run({binaryPath("PVSS00tav"), "-num", "2", "-event",
                        "127.0.0.1:" + std::to_string(platform.eventPort), "-tav_config", config,
                        "-tav_dns_node", "127.0.0.1:" + std::to_string(platform.dnsPort), "-check"},
                       300s);
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  run.peak = reapedPeakKilobytes();
  run.lines = static_cast<std::size_t>(std::count(result.out.begin(), result.out.end(), '\n'));
  const std::size_t last =
      result.out.rfind('\n', result.out.size() >= 2 ? result.out.size() - 2 : 0);
  run.total = result.out.substr(last == std::string::npos ? 0 : last + 1);
  if (!run.total.empty() && run.total.back() == '\n') run.total.pop_back();
  // A check that ran to its end: exit status 0 or 1 with its total line.
  run.ok = (result.status == 0 || result.status == 1) &&
           run.total.find(" error(s), ") != std::string::npos;
  if (!run.ok) {
    std::fprintf(stderr, "check failed (status %d)\n%.2000s\n%s", result.status, result.out.c_str(),
                 result.err.c_str());
  }
  return run;
}

struct Row {
  int elements = 0;
  int entries = 0;
  Run full;
  Run empty;
};

bool measureSize(int elements, Row& row) {
  row.elements = elements;
  row.entries = std::max(elements / kLeaves, 1);
  Platform platform(row.entries);
  if (!platform.ok) return false;
  const std::string config = platform.dir.write("bench.cfg", configText(row.entries));
  const std::string empty = platform.dir.write("empty.cfg", "# nothing\n");
  row.empty = runCheck(platform, empty);
  row.full = runCheck(platform, config);
  return row.full.ok;
}

}  // namespace

int main(int argc, char* argv[]) {
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {10000, 100000, 1000000};
  std::sort(sizes.begin(), sizes.end());
  std::printf("%-10s %8s %10s %10s %12s %12s %10s  %s\n", "elements", "entries", "check [s]",
              "empty [s]", "elements/s", "peak [MB]", "lines", "result");
  bool ok = true;
  for (int elements : sizes) {
    Row row;
    if (!measureSize(elements, row)) {
      ok = false;
      continue;
    }
    std::printf("%-10d %8d %10.3f %10.3f %12.0f %12.1f %10zu  %s\n", row.elements, row.entries,
                row.full.seconds, row.empty.seconds,
                row.elements / std::max(row.full.seconds - row.empty.seconds, 1e-9),
                row.full.peak / 1024.0, row.full.lines, row.full.total.c_str());
    std::fflush(stdout);
  }
  std::printf(
      "goal: 1 000 000 elements checked in < 3 s (check: start to exit of PVSS00tav -check; "
      "empty: the same with an empty file)\n");
  return ok ? 0 : 1;
}
