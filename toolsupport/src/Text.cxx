#include "toolsupport/Text.hxx"

#include <algorithm>

namespace toolsupport {

namespace {

// Length of the valid UTF-8 sequence at the start of text, 0 when there is none
// (overlong forms, surrogates and code points past U+10FFFF are invalid).
std::size_t sequenceAt(std::string_view text) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  std::size_t length = lead >= 0xC2 && lead <= 0xDF   ? 2
                       : lead >= 0xE0 && lead <= 0xEF ? 3
                       : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                      : 0;
  if (length == 0 || text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i)
    if ((byte(i) & 0xC0) != 0x80) return 0;
  unsigned char second = byte(1);
  if (lead == 0xE0 && second < 0xA0) return 0;  // overlong
  if (lead == 0xED && second > 0x9F) return 0;  // surrogate
  if (lead == 0xF0 && second < 0x90) return 0;  // overlong
  if (lead == 0xF4 && second > 0x8F) return 0;  // past U+10FFFF
  return length;
}

constexpr unsigned kByteMark = 0xF700;

// The code point in UTF-8: two bytes below U+0800, three up to U+FFFF (all
// that a replaced byte can become).
void appendUtf8(std::string& out, unsigned point) {
  if (point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (point >> 6)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((point >> 6) & 0x3F)));
  }
  out.push_back(static_cast<char>(0x80 | (point & 0x3F)));
}

// Valid UTF-8 as it stands; every other byte as the code point pointOf gives.
template <class PointOf>
std::string replaceInvalid(std::string_view bytes, PointOf pointOf) {
  std::string text;
  text.reserve(bytes.size());
  while (!bytes.empty()) {
    std::size_t length = sequenceAt(bytes);
    if (length > 0) {
      text.append(bytes.substr(0, length));
      bytes.remove_prefix(length);
      continue;
    }
    appendUtf8(text, pointOf(static_cast<unsigned char>(bytes.front())));
    bytes.remove_prefix(1);
  }
  return text;
}

}  // namespace

std::string utf8Of(std::string_view bytes) {
  return replaceInvalid(bytes, [](unsigned char byte) { return unsigned{byte}; });
}

bool isUtf8(std::string_view bytes) {
  while (!bytes.empty()) {
    const std::size_t length = sequenceAt(bytes);
    if (length == 0) return false;
    bytes.remove_prefix(length);
  }
  return true;
}

std::string hexOf(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    hex.push_back(kDigits[byte >> 4]);
    hex.push_back(kDigits[byte & 15]);
  }
  return hex;
}

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// How much of a bad hex text an error repeats: errors stay short single lines.
constexpr std::size_t kShownDigits = 64;

}  // namespace

std::optional<std::string> fromHex(std::string_view hex, std::string& error) {
  if (hex.size() % 2 != 0) {
    error = "hex data need an even number of digits";
    return std::nullopt;
  }
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = hexDigit(hex[i]);
    const int low = hexDigit(hex[i + 1]);
    if (high < 0 || low < 0) {
      const std::string shown = dumpJson(utf8Of(hex.substr(0, std::min(hex.size(), kShownDigits))));
      error = "bad hex digit in " + shown + (hex.size() > kShownDigits ? "..." : "");
      return std::nullopt;
    }
    bytes.push_back(static_cast<char>(high * 16 + low));
  }
  return bytes;
}

void putText(nlohmann::json& object, const std::string& key, std::string_view bytes) {
  object[key] = utf8Of(bytes);
  if (!isUtf8(bytes)) object[key + "_hex"] = hexOf(bytes);
}

std::string markBytes(std::string_view bytes) {
  return replaceInvalid(bytes, [](unsigned char byte) { return kByteMark + byte; });
}

std::string unmarkBytes(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  for (std::size_t i = 0; i < text.size(); ++i) {
    // U+F700..U+F7FF in UTF-8: EF 9C..9F 80..BF.
    if (i + 2 < text.size() && at(i) == 0xEF && at(i + 1) >= 0x9C && at(i + 1) <= 0x9F &&
        (at(i + 2) & 0xC0) == 0x80) {
      const unsigned mark = 0xF000 | ((at(i + 1) & 0x3Fu) << 6) | (at(i + 2) & 0x3Fu);
      bytes.push_back(static_cast<char>(mark - kByteMark));
      i += 2;
      continue;
    }
    bytes.push_back(text[i]);
  }
  return bytes;
}

std::string dumpJson(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace toolsupport
