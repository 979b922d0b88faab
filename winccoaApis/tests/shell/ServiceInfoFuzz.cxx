// Fuzzes the readers of the name server's service-information answers.
#include <cstddef>
#include <cstdint>

#include "shell/ServiceInfo.hxx"

// The checks are size bounds: no reader may return more text than it was given.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view answer = answerText(reinterpret_cast<const char*>(data), static_cast<int>(size));
  if (answer.size() > size) __builtin_trap();
  std::size_t total = 0;
  // Adds 1 for the line end: "a\nb\nc" has two full lines, 4 of its 5 bytes.
  for (const auto& line : serviceListOf(answer)) total += line.size() + 1;
  if (total > answer.size()) __builtin_trap();
  auto format = formatOf(answer);
  // Strictly shorter, because a bar comes before the format.
  if (format && format->size() >= answer.size()) __builtin_trap();
  return 0;
}
