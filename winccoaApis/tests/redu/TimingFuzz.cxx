// Fuzzes the reading of the switch-over timing settings: any text gives
// nothing or milliseconds within the limit.
#include <cstddef>
#include <cstdint>
#include <string>

#include "redu/SwitchOverTiming.hxx"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::optional<int> ms = parseTimingMs(text.c_str());
  if (ms && (*ms < 0 || *ms > kMaxSwitchTimingMs)) __builtin_trap();
  return 0;
}
