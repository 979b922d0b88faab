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
#include <string>
#include <vector>

#include <testsupport/bridge_rig.hxx>

#include "PlantScale.hxx"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

long reapedPeakKilobytes() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  return usage.ru_maxrss;
}

struct Run {
  bool ok = false;
  double seconds = 0;
  long peak = 0;  // KiB
  std::size_t lines = 0;
  std::string total;  // the check's last line: "N error(s), M warning(s)"
};

Run runCheck(testsupport::BridgeRig& rig, const std::string& config) {
  Run run;
  const auto start = Clock::now();
  const testsupport::RunResult result =
      testsupport::run(rig.bridgeArgv(2, "", {"-tav_config", config, "-check"}), 300s);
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

using Row = plantscale::SizeRow<Run>;

bool measureSize(int elements, Row& row) {
  return plantscale::measureSize(
      elements, row,
      [&](testsupport::BridgeRig& rig, const std::string& config, const std::string& empty) {
        row.empty = runCheck(rig, empty);
        row.full = runCheck(rig, config);
        return row.full.ok;
      });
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
