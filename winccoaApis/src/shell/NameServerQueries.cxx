/*
 * Asks the Tav name server and puts the answers to use. queryServiceInfo sends one RPC and hands
 * the text either to the configuration DP or to a waiting item. waitForServiceRelease supplies
 * waitForRelease with a browser question, and that loop repeats it until no service is reported or
 * the questions run out.
 */
#include "shell/NameServerQueries.hxx"

#include <chrono>
#include <string>
#include <vector>

#include "base/Clock.hxx"
#include "config/ConfigDp.hxx"
#include "items/ClientCommand.hxx"
#include "shell/ServiceInfo.hxx"
#include "shell/TavManager.hxx"

namespace {

// The answer of one RPC, copied while the library keeps it stable.
std::string askServiceInfo(TavRpcInfo& query, const char* text) {
  std::string request = text ? text : "";
  // The size includes the closing NUL, so an empty query still sends one byte.
  query.doIt(request.c_str(), static_cast<int>(request.size() + 1));
  TavLock lock;
  return std::string(answerText(static_cast<const char*>(query.getData()), query.getSize()));
}

void writeServiceList(TavManager& manager, const std::string& answer) {
  if (!manager.configDp) return;
  std::vector<std::string> lines = serviceListOf(answer);
  // These pointers go into lines, which must stay unchanged until the DP write has returned.
  std::vector<const char*> texts;
  texts.reserve(lines.size());
  for (const auto& line : lines) texts.push_back(line.c_str());
  manager.configDp->setDPValue1(".DnsInfo.serviceList",
                                DynText{texts.data(), static_cast<std::int32_t>(texts.size())});
}

void takeFormat(ClientCommand& item, const std::string& answer) {
  std::optional<std::string> format = formatOf(answer);
  TavLock lock;
  item.takeLookedUpFormat(std::move(format));
}

}  // namespace

void queryServiceInfo(TavManager& manager, const char* query, ClientCommand* item) {
  // Without a query object the empty answer still goes through the branches below, so a search
  // still writes its result and a lookup is still settled.
  std::string answer = manager.dnsQuery ? askServiceInfo(*manager.dnsQuery, query) : "";
  if (item == nullptr) {
    writeServiceList(manager, answer);
  } else {
    takeFormat(*item, answer);
  }
}

bool withinSwitchOver(std::int64_t switchOverTime) {
  return wallSeconds() - switchOverTime <= kSwitchOverWindow;
}

int waitForServiceRelease(std::int64_t switchOverTime, const char* name, int retryMs,
                          const ReleasePause& pause) {
  // Tested here as well as in waitForRelease, so that no browser is created outside the window.
  if (!withinSwitchOver(switchOverTime)) return 0;
  TavBrowser browser;
  const std::string asked = name ? name : "";
  return waitForRelease(
      switchOverTime, retryMs, [&] { return browser.getServices(asked.c_str(), 2); }, pause);
}

int waitForRelease(std::int64_t switchOverTime, int retryMs, const ReleaseQuestion& ask,
                   const ReleasePause& pause) {
  if (!withinSwitchOver(switchOverTime)) return 0;
  int found = 0;
  // The window is tested only before the loop. No pause follows the last question, so 12 questions
  // have at most 11 pauses: 55 s at 5000 ms, plus the time the answers take.
  for (int question = 1; question <= kReleaseQuestions; ++question) {
    found = ask();
    if (found == 0 || question == kReleaseQuestions) break;
    if (pause) {
      pause(retryMs);
    } else {
      bridgeClock().sleepFor(std::chrono::milliseconds(retryMs));
    }
  }
  return found;
}
