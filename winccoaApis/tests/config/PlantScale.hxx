#pragma once
// The plant-scale project and configuration file of the configuration
// benchmarks: DPs of ten leaves, one entry per DP, the four single kinds in
// turn; and the name server and event manager that serve the project.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <testsupport/bridge_rig.hxx>

namespace plantscale {

using namespace std::chrono_literals;

constexpr int kLeaves = 10;

// The project of `dps` DPs bench0, bench1, ... of type BENCH.
inline std::string projectText(int dps) {
  std::ostringstream out;
  out << "type BENCH\n"
         "  a int\n  b float\n  c string\n  d bool\n  e uint\n"
         "  f long\n  g dyn_int\n  h time\n  i char\n  j dyn_string\n"
         "dp qoTavDefaultConfig TavConfig\n";
  for (int i = 0; i < dps; ++i) out << "dp bench" << i << " BENCH\n";
  return testsupport::bridgeProject(out.str());
}

// One entry per DP of the first `entries`, the four single kinds in turn.
inline std::string configText(int entries) {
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

// Starts the rig's name server and its event manager with the project of
// `dps` DPs (a large one takes a while to load); false, with what went wrong
// on standard error, when they do not start.
inline bool startPlatform(testsupport::BridgeRig& rig, int dps) {
  if (rig.startNameServer() && rig.startEventManager(projectText(dps), {}, 120s)) return true;
  std::fprintf(stderr, "platform did not start\n%s\n", rig.error.c_str());
  return false;
}

// One size's row of a benchmark: its runs on the plant's configuration
// file and on an empty one.
template <class Run>
struct SizeRow {
  int elements = 0;
  int entries = 0;
  Run full;
  Run empty;
};

// A fresh platform with the plant of `elements` DP elements (a DP, and an
// entry, per ten); measure(rig, configFile, emptyFile) fills the row's runs
// and says whether they went as they should.
template <class Row, class Measure>
bool measureSize(int elements, Row& row, Measure measure) {
  row.elements = elements;
  row.entries = std::max(elements / kLeaves, 1);
  testsupport::BridgeRig rig;
  if (!startPlatform(rig, row.entries)) return false;
  const std::string config = rig.configFile(configText(row.entries));
  const std::string empty = rig.configFile("# nothing\n");
  return measure(rig, config, empty);
}

}  // namespace plantscale
