// Fuzzes the sizing and assembly of client commands with arbitrary formats,
// type codes and source lengths. Input: one byte for the element count, two
// per element (type code, source length), the rest is the format text.
// Checks that every command byte comes from its own element's source or is
// zero fill, and that the total is the sum of the field sizes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "items/CommandSizing.hxx"
#include "items/ElementSlot.hxx"

namespace {
// Larger totals are refused before assembly, as the bridge refuses commands
// beyond one frame; a smaller bound keeps the fuzzer fast.
constexpr std::int64_t kAssembleLimit = 1 << 20;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static bool quiet = [] { return std::freopen("/dev/null", "w", stdout) != nullptr; }();
  (void)quiet;
  const std::size_t count = data[0] % 9;
  if (size < 1 + 2 * count) return 0;
  std::vector<std::unique_ptr<ElementSlot>> slots;
  std::vector<std::vector<std::uint8_t>> sources;
  std::vector<CommandElement> fields(count);
  for (std::size_t i = 0; i < count; ++i) {
    slots.push_back(std::make_unique<ElementSlot>());
    // Exactly as long as the source says, so a read past it is caught.
    sources.emplace_back(data[2 + 2 * i] % 64, static_cast<std::uint8_t>(i + 1));
    fields[i].typeCode = static_cast<std::int32_t>(data[1 + 2 * i] % 27) - 1;
    fields[i].name = "System1:dp.el";
    fields[i].source = sources[i].empty() ? nullptr : sources[i].data();
    fields[i].sourceSize = static_cast<std::int32_t>(sources[i].size());
    fields[i].slot = slots[i].get();
  }
  const std::string format(reinterpret_cast<const char*>(data) + 1 + 2 * count,
                           size - 1 - 2 * count);
  const std::int64_t total = sizeCommand(format.c_str(), fields);
  std::int64_t sum = 0;
  for (const auto& f : fields) {
    if (f.fieldSize < 0) __builtin_trap();
    sum += f.fieldSize;
  }
  if (sum != total) __builtin_trap();
  if (total > kAssembleLimit) return 0;
  std::vector<std::uint8_t> out;
  if (assembleCommand(fields, out) != total) __builtin_trap();
  std::size_t at = 0;
  for (std::size_t i = 0; i < count; ++i) {
    for (std::int32_t j = 0; j < fields[i].fieldSize; ++j, ++at) {
      const bool fromSource = j < fields[i].sourceSize;
      if (out[at] != (fromSource ? static_cast<std::uint8_t>(i + 1) : 0)) __builtin_trap();
    }
  }
  return 0;
}
