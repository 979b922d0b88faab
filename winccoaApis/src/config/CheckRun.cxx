#include "config/CheckRun.hxx"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>

#include "base/Clock.hxx"
#include "config/CheckReport.hxx"
#include "config/ConfigCheck.hxx"
#include "config/ConfigDp.hxx"
#include "config/ConfigText.hxx"
#include "dpaccess/ApiManager.hxx"
#include "platform/Oa.hxx"
#include "platform/Tav.hxx"

namespace {

using namespace std::chrono_literals;

// How long the check waits for the event manager and for its reads. The
// bridge itself waits for ever; a check that cannot check says so.
constexpr auto kConnectTimeout = 10s;
constexpr auto kReadTimeout = 30s;
constexpr long kDispatchMicroseconds = 20000;

// The one-shot reads of the check: the configuration DP's lists and the
// paths that file-mode elements hold, by the full name they were read with.
class ValueReader : public DP {
 public:
  explicit ValueReader(ApiManager* platformManager) : DP(nullptr, platformManager) {}

  void valueChanged(DPCallback& record) override {
    const std::string name(record.element());
    if (auto list = readTextList(record.value)) {
      lists[name] = std::move(*list);
    } else if (record.value != nullptr && record.value->isA() == TEXT_VAR) {
      texts[name] = static_cast<const TextVar*>(record.value)->getString();
    }
  }

  // Reads every name and waits for the answers; false at the deadline.
  bool read(const std::vector<std::string>& names) {
    for (const std::string& name : names) getDPValue1(name.c_str());
    const auto deadline = bridgeClock().now() + kReadTimeout;
    while (recordCount > 0) {
      if (bridgeClock().now() >= deadline || !Manager::isEvConnOpen()) return false;
      Manager::dispatch(0, kDispatchMicroseconds);
    }
    return true;
  }

  std::map<std::string, std::vector<std::string>> lists;
  std::map<std::string, std::string> texts;
};

// Connects as the bridge does (data, then event), without its hooks.
bool connectManager() {
  Manager::connectToData(DATA_CONNECT_VALUES | DATA_CONNECT_IDENT, nullptr, false);
  const auto deadline = bridgeClock().now() + kConnectTimeout;
  while (bridgeClock().now() < deadline) {
    Manager::dispatch(0, kDispatchMicroseconds);
    const int state = Manager::getManagerState();
    if (state == STATE_ADJUST) Manager::connectToEvent(false);
    if (state == STATE_RUNNING && Manager::isEvConnOpen()) return true;
  }
  return false;
}

NameServerView askNameServer() {
  NameServerView view;
  TavBrowser browser;
  browser.getServices("*", 2);
  view.reachable = browser.answered();
  for (const TavServiceEntry& entry : browser.getEntries()) view.names.emplace(entry.name, entry);
  return view;
}

CheckProblem configurationProblem(EntrySource source, std::string message) {
  CheckProblem problem;
  problem.source = std::move(source);
  problem.problem = ProblemClass::NoConfiguration;
  problem.message = std::move(message);
  return problem;
}

void checkFile(ConfigCheck& check, const std::string& path) {
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "r"),
                                                             &std::fclose);
  if (!file) {
    EntrySource source;
    source.file = path;
    check.addProblem(configurationProblem(source, "Config file " + path + " cannot be opened"));
    return;
  }
  scanNumberedConfigLines(file.get(), [&](const std::string& line, std::int32_t kind, int number) {
    EntrySource source;
    source.file = path;
    source.line = number;
    check.checkEntry(source, line, kind, false);
  });
}

// The list elements in kind order, without their leading dot.
std::string listName(int kind) { return std::string(kConfigDpElements[kind]).substr(1); }

void checkLists(ConfigCheck& check, const std::string& dpName, const std::string& canonical,
                const ValueReader& reader) {
  for (int kind = 0; kind < kEntryKindCount; ++kind) {
    EntrySource source;
    source.dp = dpName;
    source.list = listName(kind);
    const auto found = reader.lists.find(canonical + kConfigDpElements[kind]);
    if (found == reader.lists.end()) {
      check.addProblem(configurationProblem(
          source, "Config DP list " + dpName + "." + source.list + " cannot be read"));
      continue;
    }
    for (std::size_t i = 0; i < found->second.size(); ++i) {
      source.index = static_cast<int>(i) + 1;
      check.checkEntry(source, found->second[i], kind, true);
    }
  }
}

// The configuration DP's canonical name (without the root's dot), or
// nothing when it does not exist.
std::optional<std::string> configDpCanonical(const std::string& name) {
  DpIdentifier id;
  std::string canonical;
  if (!Manager::getId(name.c_str(), id) || !Manager::getName(id, canonical)) return std::nullopt;
  if (!canonical.empty() && canonical.back() == '.') canonical.pop_back();
  return canonical;
}

void checkConfigDp(ConfigCheck& check, const std::string& dpName, ValueReader& reader) {
  EntrySource source;
  source.dp = dpName;
  const std::optional<std::string> canonical = configDpCanonical(dpName);
  if (!canonical) {
    check.addProblem(configurationProblem(source, "Config DP " + dpName + " does not exist"));
    return;
  }
  std::vector<std::string> names;
  for (int kind = 0; kind < kEntryKindCount; ++kind) {
    names.push_back(*canonical + kConfigDpElements[kind]);
  }
  reader.read(names);
  checkLists(check, dpName, *canonical, reader);
}

void checkFileModePaths(ConfigCheck& check, ValueReader& reader) {
  std::vector<std::string> names;
  for (const FileModeElement& element : check.fileModeElements()) names.push_back(element.element);
  if (names.empty()) return;
  reader.read(names);
  for (const FileModeElement& element : check.fileModeElements()) {
    const auto found = reader.texts.find(element.element);
    check.checkFilePath(element, found == reader.texts.end() ? std::string() : found->second);
  }
}

}  // namespace

int runConfigCheck(const CheckRequest& request, const OwnServerNames& ownServers) {
  // A check ends by itself; nothing it does asks the process to end.
  std::atomic<int> exitFlag{0};
  ApiManager manager(exitFlag);
  if (!connectManager()) {
    std::fprintf(stderr, "PVSS00tav: -check: the event manager at %s:%d cannot be reached\n",
                 Resources::getEventHost(), Resources::getEventPort());
    return 1;
  }
  ConfigCheck check(askNameServer(), ownServers());
  ValueReader reader(&manager);
  // In the set-up's order: the file first, then the DP's lists by kind, so
  // that the first entry of a name is the one that holds it.
  if (!request.configFile.empty()) checkFile(check, request.configFile);
  checkConfigDp(check, request.configDpName, reader);
  checkFileModePaths(check, reader);
  check.sortProblems();
  printCheckReport(check, request.json, stdout);
  return check.errorCount() > 0 ? 1 : 0;
}
