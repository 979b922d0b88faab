#pragma once
// While the event manager cannot be reached the platform retries in silence;
// the bridge says on standard error what it is waiting for, once per wait.

#include <chrono>

class ConnectNote {
 public:
  static constexpr std::chrono::seconds kQuiet{3};

  // Called every turn of the main loop with the connection state.
  void update(bool connected, std::chrono::steady_clock::time_point now);
  bool noted() const { return noted_; }

 private:
  std::chrono::steady_clock::time_point since_{};
  bool waiting_ = false;
  bool noted_ = false;
};
