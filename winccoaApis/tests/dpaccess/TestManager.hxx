#pragma once
// One ApiManager for the unit tests of this folder, never connected to an
// event manager: the callback table and the write queue work without one.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dpaccess/ApiManager.hxx"

inline ApiManager& testManager() {
  // One per process, never destroyed: it is the platform's manager until the end.
  static std::atomic<int> exitFlag{0};
  static ApiManager* manager = new ApiManager(exitFlag);  // NOLINT(cppcoreguidelines-owning-memory)
  return *manager;
}

// A DP that records what it is given and may run an action in its handler.
class RecordingDp : public DP {
 public:
  RecordingDp() : DP("noSuchDp", &testManager()) {}
  void valueChanged(DPCallback& record) override {
    seen.push_back(record.value ? record.value->formatValue() : "<null>");
    if (onValue) onValue(record);
  }
  std::vector<std::string> seen;
  std::function<void(DPCallback&)> onValue;
};

// Registers a connect record the way a connect does, without the platform.
inline DPCallback* registerRecord(DP& dp, const char* name) {
  // Owned by the manager's table from here on, as after a connect.
  auto* record = std::make_unique<DPCallback>(&testManager(), &dp, "", nullptr, 0).release();
  testManager().registerCallback(record, name);
  return record;
}
