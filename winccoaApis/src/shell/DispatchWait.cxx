#include <cstdint>

#include "shell/TavManager.hxx"

DispatchWait computeDispatchWait(int dispatchRateMs) {
  // 64-bit, so a rate near the int limit does not overflow on the way to
  // microseconds; a negative rate (a bad parameter value) waits nothing.
  std::int64_t micro = dispatchRateMs > 0 ? std::int64_t{dispatchRateMs} * 1000 : 0;
  DispatchWait wait{0, static_cast<long>(micro)};
  if (micro >= 1000000) {
    wait.seconds = static_cast<long>(micro / 1000000);
    wait.microseconds = static_cast<long>(micro % 1000000);
  }
  return wait;
}
