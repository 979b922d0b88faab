// Any bytes become a text that JSON takes as it stands, and UTF-8 passes
// unchanged; marked bytes pass JSON and come back as they were; bytes go to
// hex and back, and any text read as hex gives bytes or a reason.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "toolsupport/Text.hxx"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  std::string text = toolsupport::utf8Of(bytes);
  // Strict: throws on invalid UTF-8, which utf8Of must never leave.
  std::string dumped = nlohmann::json(text).dump();
  if (toolsupport::utf8Of(text) != text) std::abort();
  const std::string marked = toolsupport::markBytes(bytes);
  (void)nlohmann::json(marked).dump();
  // Bytes that already spell a mark character cannot be told from one.
  const bool spellsMark =
      bytes.find("\xef\x9c") != std::string::npos || bytes.find("\xef\x9d") != std::string::npos ||
      bytes.find("\xef\x9e") != std::string::npos || bytes.find("\xef\x9f") != std::string::npos;
  if (!spellsMark && toolsupport::unmarkBytes(marked) != bytes) std::abort();
  if (toolsupport::isUtf8(bytes) != (text == bytes)) std::abort();
  std::string error;
  if (toolsupport::fromHex(toolsupport::hexOf(bytes), error) != bytes) std::abort();
  // Any text as hex: a reason, or exactly one byte per two of its characters.
  const auto decoded = toolsupport::fromHex(bytes, error);
  if (decoded && decoded->size() * 2 != bytes.size()) std::abort();
  (void)dumped;
  return 0;
}
