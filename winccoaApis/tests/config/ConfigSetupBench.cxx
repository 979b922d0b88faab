// Set-up of a large configuration file at plant scale: DPs of ten leaves, one
// entry per DP, the four single kinds in turn. For each size (DP elements,
// the program's arguments; default 10 000, 100 000 and 1 000 000) a fresh
// event manager and name server, and the bridge measured from its start until
// the " Set Up" summaries are printed; its peak memory (VmHWM) once it has
// settled (every connect answered), against a run with an empty file on the
// same project; and the event manager's peak memory.
//
// Then run-time changes: configuration DP lists of 10 000 server-command and
// server-service entries written into a running bridge, timed to the
// " Set Up" summary and to the last name registered at the name server.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <oa/oaapi.hxx>
#include <testsupport/bridge_rig.hxx>

#include "PlantScale.hxx"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::Process;

using plantscale::kLeaves;
constexpr int kListEntries = 10000;

long statusKilobytes(pid_t pid, const char* field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  }
  return -1;
}

long peakKilobytes(pid_t pid) { return statusKilobytes(pid, "VmHWM:"); }

// User plus system clock ticks the process has used so far.
long cpuTicks(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) {
      stime = std::stol(field);
      break;
    }
  }
  return utime + stime;
}

// Waits until the process has used (almost) no CPU for 300 ms: the answers
// of its connects are in and handled.
void waitSettled(pid_t pid) {
  long last = cpuTicks(pid);
  int quiet = 0;
  const auto deadline = Clock::now() + 120s;
  while (quiet < 3 && Clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
    const long now = cpuTicks(pid);
    quiet = now - last <= 1 ? quiet + 1 : 0;
    last = now;
  }
}

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// PVSS00tav -num 2 of the rig with the configuration file.
std::vector<std::string> bridgeArgs(testsupport::BridgeRig& rig, const std::string& config) {
  return rig.bridgeArgv(2, "", {"-tav_config", config});
}

struct Run {
  bool ok = false;
  double reading = 0;  // seconds from start until the file is being read
  double done = 0;     // seconds from start until `until` was printed
  long peak = 0;       // VmHWM once settled, KiB
};

Run runBridge(testsupport::BridgeRig& rig, const std::string& config, const char* until) {
  Run run;
  const auto start = Clock::now();
  Process bridge(bridgeArgs(rig, config));
  if (!bridge.waitFor("*** Using TAV Config File: ", 120s)) {
    std::fprintf(stderr, "bridge did not start\n%s", bridge.out().c_str());
    return run;
  }
  run.reading = secondsSince(start);
  if (!bridge.waitFor(until, 300s)) {
    std::fprintf(stderr, "no \"%s\"\n%s", until, bridge.out().c_str());
    return run;
  }
  run.done = secondsSince(start);
  waitSettled(bridge.pid());
  run.peak = peakKilobytes(bridge.pid());
  run.ok = true;
  return run;
}

struct Row : plantscale::SizeRow<Run> {
  long eventPeak = 0;
};

bool measureSize(int elements, Row& row) {
  return plantscale::measureSize(
      elements, row,
      [&](testsupport::BridgeRig& rig, const std::string& config, const std::string& empty) {
        row.empty = runBridge(rig, empty, testsupport::kConfigDpLine);
        row.full = runBridge(rig, config, "TAV Server Command(s) Set Up");
        row.eventPeak = peakKilobytes(rig.event->pid());
        return row.empty.ok && row.full.ok;
      });
}

void printRows(const std::vector<Row>& rows) {
  std::printf("%-10s %8s %9s %11s %12s %11s %10s %12s\n", "elements", "entries", "start [s]",
              "entries/s", "bridge [MB]", "B/element", "empty [MB]", "oa-event [MB]");
  for (const Row& r : rows) {
    const double reading = std::max(r.full.done - r.full.reading, 1e-9);
    const long extra = r.full.peak - r.empty.peak;
    std::printf("%-10d %8d %9.3f %11.0f %12.1f %11.0f %10.1f %12.1f\n", r.elements, r.entries,
                r.full.done, r.entries / reading, r.full.peak / 1024.0, extra * 1024.0 / r.elements,
                r.empty.peak / 1024.0, r.eventPeak / 1024.0);
  }
  std::printf(
      "goals: 1 000 000 elements in < 5 s with the bridge < 500 MB; the 1 M row within "
      "12 x the 100 k row\n");
  std::printf(
      "(start: from the bridge's start to its summaries; B/element: bridge peak over the "
      "empty-file run, per element)\n");
}

// --- run-time list change ----------------------------------------------------

class Answer : public WaitForAnswer {
 public:
  explicit Answer(bool& done) : done_(done) {}
  void answerCallBack(DpMsgAnswer&) override { done_ = true; }

 private:
  bool& done_;
};

// This program as a second manager of the event manager, to write the list.
bool writeList(std::uint16_t eventPort, const char* element,
               const std::vector<std::string>& texts) {
  static std::unique_ptr<Manager> manager;
  if (!manager) {
    std::string event = "127.0.0.1:" + std::to_string(eventPort);
    std::vector<char*> argv = {const_cast<char*>("bench"), const_cast<char*>("-num"),
                               const_cast<char*>("9"), const_cast<char*>("-event"), event.data()};
    int argc = static_cast<int>(argv.size());
    Resources::init(argc, argv.data());
    manager = std::make_unique<Manager>(ManagerIdentifier(API_MAN, Resources::getManNum()));
    if (!Manager::connectToData(DATA_CONNECT_VALUES | DATA_CONNECT_IDENT, nullptr, true))
      return false;
    Manager::connectToEvent(true);
  }
  DpIdentifier id;
  if (!Manager::getId(element, id)) return false;
  id.setConfig(DPCONFIG_ORIGINAL);
  id.setAttr(DPATTR_VALUE);
  DynVar list(DYNTEXT_VAR);
  for (const auto& text : texts) list.append(TextVar(text.c_str()));
  bool done = false;
  // NOLINTNEXTLINE(cppcoreguidelines-owning-memory): passWait makes it the platform's
  if (!Manager::dpSet(id, list, Manager::eventId, new Answer(done), true)) return false;
  const auto deadline = Clock::now() + 30s;
  while (!done && Clock::now() < deadline) Manager::dispatch(0, 10000);
  return done;
}

// Writes a list of 10 000 entries of one kind into the running bridge and
// times it to the kind's " Set Up" summary and to the last name registered.
bool timeListChange(testsupport::BridgeRig& rig, Process& bridge, const char* element,
                    const char* kindText, const char* namePrefix, const char* registered) {
  std::vector<std::string> texts;
  for (int i = 0; i < kListEntries; ++i)
    texts.push_back("bench" + std::to_string(i) + ", " + namePrefix + std::to_string(i));
  const auto start = Clock::now();
  if (!writeList(rig.eventPort, element, texts)) {
    std::fprintf(stderr, "the list could not be written\n");
    return false;
  }
  if (!bridge.waitFor(std::string(kindText) + " Set Up", 120s)) return false;
  const double summary = secondsSince(start);
  const std::string last = std::string("registered ") + registered + " " + namePrefix +
                           std::to_string(kListEntries - 1) + " ";
  if (!rig.dns->waitFor(last, 120s)) return false;
  const double network = secondsSince(start);
  std::printf("%-24s %12.3f %14.3f\n", kindText + 1, summary, network);
  return true;
}

bool measureListChange() {
  testsupport::BridgeRig rig;
  if (!plantscale::startPlatform(rig, kListEntries)) return false;
  Process bridge(bridgeArgs(rig, rig.configFile("# nothing\n")));
  if (!bridge.waitFor(testsupport::kConfigDpLine, 120s)) return false;
  waitSettled(bridge.pid());
  std::printf(
      "\nconfiguration DP list change of %d entries over %d elements: seconds from the "
      "write\n%-24s %12s %14s\n",
      kListEntries, kListEntries * kLeaves, "list", "to summary", "to last name");
  // Server commands register at set-up; a server service registers at its
  // first publish, once every element's first value has arrived.
  return timeListChange(rig, bridge, "qoTavDefaultConfig.serverCommands", " TAV Server Command(s)",
                        "cmd/", "command") &&
         timeListChange(rig, bridge, "qoTavDefaultConfig.serverServices", " TAV Server Service(s)",
                        "srv/", "service");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {10000, 100000, 1000000};
  std::vector<Row> rows;
  for (int elements : sizes) {
    Row row;
    if (elements <= 0 || !measureSize(elements, row)) {
      std::fprintf(stderr, "set-up of %d elements failed\n", elements);
      return 1;
    }
    rows.push_back(row);
  }
  std::printf("config set-up from the configuration file (%d leaves per DP, one entry per DP)\n",
              kLeaves);
  printRows(rows);
  return measureListChange() ? 0 : 1;
}
