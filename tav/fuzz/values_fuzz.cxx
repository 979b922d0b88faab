// A format text and data bytes from the input (format up to the first zero
// byte), decoded as the tool and the console show Tav data, then encoded
// again: both must stay within their buffers and give one-line errors.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "values.hxx"

namespace {

void checkOneLine(const std::string& error) {
  if (error.find('\n') != std::string::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto* zero = static_cast<const std::uint8_t*>(std::memchr(data, 0, size));
  if (zero == nullptr) return 0;
  std::string_view text(reinterpret_cast<const char*>(data), static_cast<std::size_t>(zero - data));
  std::vector<tav::format::FormatItem> items;
  std::string error;
  if (!tav::format::parseFormat(text, items, error)) {
    checkOneLine(error);
    return 0;
  }
  nlohmann::json values;
  const std::uint8_t* bytes = zero + 1;
  if (!tav::format::decodeValues(items, bytes, size - static_cast<std::size_t>(bytes - data),
                                 values, error)) {
    checkOneLine(error);
    return 0;
  }
  std::vector<std::uint8_t> again;
  if (!tav::format::encodeValues(items, values, again, error)) checkOneLine(error);
  return 0;
}
