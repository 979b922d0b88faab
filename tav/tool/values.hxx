// Tav data as JSON arrays, following a format text: items separated by ";",
// each a letter with an optional ":" count. C is one byte (a "C" item is one
// text: with a count, padded with zero bytes to it; without, the rest of the
// data with a terminator), S 16-bit, I (and L) 32-bit, X 64-bit integers, F
// 32-bit and D 64-bit floating point. An item with a count gives that many
// numbers, one without takes the rest. Machine byte order, no gaps.
#ifndef TAV_TOOL_VALUES_HXX
#define TAV_TOOL_VALUES_HXX

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tav::tool {

struct FormatItem {
  char letter = 'C';
  int count = -1;  // -1: the rest
};

// false with a one-line reason when the text is not a format.
bool parseFormat(std::string_view text, std::vector<FormatItem>& items, std::string& error);
bool encodeValues(const std::vector<FormatItem>& items, const nlohmann::json& values,
                  std::vector<std::uint8_t>& out, std::string& error);
bool decodeValues(const std::vector<FormatItem>& items, const std::uint8_t* data, std::size_t size,
                  nlohmann::json& values, std::string& error);

std::string toHex(const std::uint8_t* data, std::size_t size);
bool fromHex(std::string_view text, std::vector<std::uint8_t>& out, std::string& error);

}  // namespace tav::tool

#endif
