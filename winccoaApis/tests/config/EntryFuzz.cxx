// Fuzz target of the configuration entry parser: any bytes as an entry of
// any kind. The parser must not crash or read beyond the text, and a result
// must respect the field limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/EntryParser.hxx"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::int32_t kind = static_cast<std::int32_t>(data[0] % 8) - 1;  // -1..6
  // A copy of exactly the text, so that the sanitizer sees any read past it.
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string error;
  const auto entry = parseEntry(std::string_view(text.data(), text.size()), kind, error);
  if (!entry) {
    if (error.empty()) std::abort();
    return 0;
  }
  const bool rpc = kind == 4 || kind == 5;
  if (entry->name.empty() || entry->name.size() > kMaxNameLength + (rpc ? 6 : 0)) std::abort();
  if (rpc && entry->rpcName.size() > kMaxRpcNameLength) std::abort();
  if (entry->defaultText.size() > kMaxNameLength) std::abort();
  if (entry->format && (entry->format->empty() || entry->format->size() > kMaxNameLength)) {
    std::abort();
  }
  if (entry->dpList.find_first_of(" \t\n") != std::string::npos) std::abort();
  return 0;
}
