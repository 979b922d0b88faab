#include "toolsupport/Text.hxx"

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
