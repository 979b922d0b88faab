// Tav data as JSON arrays, following a format text; shared by the tool `tav`
// and the console, so both read and write every layout a bridge publishes or
// accepts the way a bridge with the elements of that format reads it.
//
// A format text is items separated by ";", each a letter with an optional ":"
// count (a count of 0 reads as none, as a bridge reads it). Letters and the
// width of one unit (tav/format_letters.hxx): C 1 byte, S 16-bit, I (and L)
// 32-bit, X 64-bit integers, F 32-bit and D 64-bit floating point; machine
// byte order, no gaps.
//
// - A numeric item with a count gives that many numbers; one without count
//   takes the rest of the data, so it can only stand last.
// - C:1 is one character; C:n is one text in a field of n bytes (written cut
//   to n-1 bytes and zero-padded, so the field always ends in a zero; read up
//   to its first zero).
// - C without count in the middle is one text up to and including its
//   terminating zero (a text field of a bridge); as the last item it is the
//   texts up to the end of the data, each up to its zero (one for a text, one
//   per entry for a text list; the last one may lack its zero).
// Texts are bytes on the network: a byte outside a valid UTF-8 sequence is
// read as its Latin-1 character.
//
// Every operation is plain computation on its arguments, callable from any
// thread; errors are one line without a line feed.
#ifndef TAV_FORMAT_VALUES_HXX
#define TAV_FORMAT_VALUES_HXX

#include <nlohmann/json.hpp>
#include <tav/format_letters.hxx>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tav::format {

struct FormatItem {
  char letter = 'C';
  int count = -1;  // -1: no count
};

// Bytes of one unit of the letter; 0 for a letter that is none ("L" is "I").
// The widths are the Tav library's one list of them.
constexpr std::size_t unitWidth(char letter) { return tav_format_unit_width(letter); }

// false with a one-line reason when the text is not a format.
bool parseFormat(std::string_view text, std::vector<FormatItem>& items, std::string& error);
bool encodeValues(const std::vector<FormatItem>& items, const nlohmann::json& values,
                  std::vector<std::uint8_t>& out, std::string& error);
// Never reads beyond data + size; false when the data do not fit the format.
bool decodeValues(const std::vector<FormatItem>& items, const std::uint8_t* data, std::size_t size,
                  nlohmann::json& values, std::string& error);

std::string toHex(const std::uint8_t* data, std::size_t size);
bool fromHex(std::string_view text, std::vector<std::uint8_t>& out, std::string& error);

}  // namespace tav::format

#endif
