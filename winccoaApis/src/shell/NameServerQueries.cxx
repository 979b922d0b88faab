#include "shell/NameServerQueries.hxx"

#include <chrono>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "config/ConfigDp.hxx"
#include "items/TavObject.hxx"
#include "redu/SwitchOverTiming.hxx"
#include "shell/ServiceInfo.hxx"
#include "shell/TavManager.hxx"

namespace {

// The answer of one RPC, copied while the library keeps it stable.
std::string askServiceInfo(TavRpcInfo& query, const char* text) {
  std::string request = text ? text : "";
  query.doIt(request.c_str(), static_cast<int>(request.size() + 1));
  TavLock lock;
  return std::string(answerText(static_cast<const char*>(query.getData()), query.getSize()));
}

void writeServiceList(TavManager& manager, const std::string& answer) {
  if (!manager.configDp) return;
  std::vector<std::string> lines = serviceListOf(answer);
  std::vector<const char*> texts;
  texts.reserve(lines.size());
  for (const auto& line : lines) texts.push_back(line.c_str());
  manager.configDp->setDPValue1(".DnsInfo.serviceList",
                                DynText{texts.data(), static_cast<std::int32_t>(texts.size())});
}

void takeFormat(TavObject& item, const std::string& answer) {
  std::optional<std::string> format = formatOf(answer);
  TavLock lock;
  // An empty format would pass for a known one and stop the lookups, while
  // nothing could be laid out by it.
  if (format && !format->empty()) item.takeFormat(std::move(*format));
  item.formatLookupPending = 0;
}

}  // namespace

void queryServiceInfo(TavManager& manager, const char* query, TavObject* item) {
  std::string answer = manager.dnsQuery ? askServiceInfo(*manager.dnsQuery, query) : "";
  if (item == nullptr) {
    writeServiceList(manager, answer);
  } else {
    takeFormat(*item, answer);
  }
}

bool withinSwitchOver(std::int64_t switchOverTime) {
  return std::time(nullptr) - switchOverTime <= kSwitchOverWindow;
}

int waitForServiceRelease(std::int64_t switchOverTime, const char* name,
                          const ReleasePause& pause) {
  if (!withinSwitchOver(switchOverTime)) return 0;
  const int retryMs = switchOverTiming().retryMs;
  TavBrowser browser;
  int found = 0;
  for (int question = 1; question <= kReleaseQuestions; ++question) {
    found = browser.getServices(name ? name : "", 2);
    if (found == 0 || question == kReleaseQuestions) break;
    if (pause) {
      pause(retryMs);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(retryMs));
    }
  }
  return found;
}
