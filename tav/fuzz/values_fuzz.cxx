// A format text and data bytes from the input (format up to the first zero
// byte), decoded as the tool shows Tav data.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "values.hxx"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto* zero = static_cast<const std::uint8_t*>(std::memchr(data, 0, size));
  if (zero == nullptr) return 0;
  std::string_view format(reinterpret_cast<const char*>(data),
                          static_cast<std::size_t>(zero - data));
  std::vector<tav::tool::FormatItem> items;
  std::string error;
  if (!tav::tool::parseFormat(format, items, error)) return 0;
  nlohmann::json values;
  const std::uint8_t* bytes = zero + 1;
  if (tav::tool::decodeValues(items, bytes, size - static_cast<std::size_t>(bytes - data), values,
                              error)) {
    std::vector<std::uint8_t> again;
    tav::tool::encodeValues(items, values, again, error);
  }
  return 0;
}
