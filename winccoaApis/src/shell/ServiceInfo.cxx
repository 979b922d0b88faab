/*
 * Cuts a raw answer to its text, from which either the lines or one format are copied out as
 * strings. The text itself is a view, valid only while the answer's buffer lives.
 */
#include "shell/ServiceInfo.hxx"

#include <cstring>

std::string_view answerText(const char* data, int size) {
  if (data == nullptr || size <= 0) return {};
  const void* zero = std::memchr(data, '\0', static_cast<std::size_t>(size));
  std::size_t length =
      zero ? static_cast<const char*>(zero) - data : static_cast<std::size_t>(size);
  return std::string_view(data, length);
}

std::vector<std::string> serviceListOf(std::string_view answer) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end = answer.find('\n'); end != std::string_view::npos;
       end = answer.find('\n', start)) {
    lines.emplace_back(answer.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::optional<std::string> formatOf(std::string_view answer) {
  std::size_t bar = answer.find('|');
  if (bar == std::string_view::npos) return std::nullopt;
  std::string_view format = answer.substr(bar + 1);
  // Without a further separator find gives npos and substr keeps everything: "a|I:1,x|b" yields
  // "I:1", "a|" an empty format.
  format = format.substr(0, format.find('|'));
  format = format.substr(0, format.find(','));
  return std::string(format);
}
