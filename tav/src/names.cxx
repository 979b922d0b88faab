/*
 * Checks names and formats before use and escapes text for logs. Both checks share textProblem and
 * return the reason for refusal, so an empty result means accepted; only nameProblem refuses an
 * empty text. Bytes from 0x80 up pass unexamined.
 */
#include "names.hxx"

#include <cstdio>

#include "wire.hxx"

namespace tav {

namespace {

std::string describeByte(unsigned char byte) {
  switch (byte) {
    case '\n':
      return "a line feed";
    case '\0':
      return "a zero byte";
    case '|':
      return "\"|\"";
    default:
      break;
  }
  char text[48];
  std::snprintf(text, sizeof text, "the control character 0x%02x", byte);
  return text;
}

std::string textProblem(std::string_view text, std::string_view subject) {
  if (text.size() > wire::kMaxText)
    return std::string(subject) + " is longer than " + std::to_string(wire::kMaxText) + " bytes";
  for (char c : text) {
    // Where char is signed, bytes from 0x80 up would be negative and fail the 0x20 test without
    // this cast.
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f || byte == '|')
      return std::string(subject) + " contains " + describeByte(byte);
  }
  return {};
}

}  // namespace

std::string nameProblem(std::string_view name, std::string_view subject) {
  if (name.empty()) return std::string(subject) + " is empty";
  return textProblem(name, subject);
}

std::string formatProblem(std::string_view format) { return textProblem(format, "the format"); }

std::string printable(std::string_view text) {
  constexpr std::size_t kShown = 200;
  std::string shown;
  for (std::size_t i = 0; i < text.size() && i < kShown; ++i) {
    auto byte = static_cast<unsigned char>(text[i]);
    // The backslash is escaped too, so a literal "\x0a" in the text cannot be mistaken for an
    // escaped line feed.
    if (byte >= 0x20 && byte != 0x7f && byte != '\\') {
      shown += text[i];
      continue;
    }
    char escape[8];
    std::snprintf(escape, sizeof escape, "\\x%02x", byte);
    shown += escape;
  }
  if (text.size() > kShown) shown += "...(" + std::to_string(text.size()) + " bytes)";
  return shown;
}

}  // namespace tav
