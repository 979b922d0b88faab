// Fuzzes the decoder with arbitrary element types, format text and data.
// Input: one byte for the element count (1 to 8), one byte per element type
// (the byte minus 2, so -2 to 253: every code and codes outside the table),
// a format text up to a zero byte (a first byte 0xff means no format at all)
// and the data (the rest).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "receive/Decoder.hxx"

namespace {

// The queued value must stay within what its type can hold from the data it
// used: a decoder that invents entries or bytes is as wrong as one that reads
// outside the buffer (which the sanitizers catch).
void checkValue(const DecodedField& field, const std::vector<std::uint8_t>& out,
                std::int32_t remaining) {
  if (field.consumed < 0 || field.consumed > std::max(remaining, 0)) __builtin_trap();
  if (field.count < 0) __builtin_trap();
  if (field.hasValue && field.count > 0 && out.size() < static_cast<std::size_t>(field.count))
    __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const int count = data[0] % 8 + 1;
  std::size_t at = 1;
  std::vector<std::int32_t> types;
  for (int i = 0; i < count && at < size; ++i)
    types.push_back(static_cast<std::int32_t>(data[at++]) - 2);
  std::string format;
  bool noFormat = at < size && data[at] == 0xff;
  if (noFormat) {
    ++at;
  } else {
    while (at < size && data[at] != 0) format.push_back(static_cast<char>(data[at++]));
    if (at < size) ++at;
  }
  // The data in a buffer of their own, so that a read past them is caught.
  std::vector<std::uint8_t> bytes(data + at, data + size);
  const char* cursor = noFormat ? nullptr : format.c_str();
  const std::uint8_t* position = bytes.data();
  auto remaining = static_cast<std::int32_t>(bytes.size());
  DecoderState state;
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < types.size(); ++i) {
    DecodedField field = decodeField(state, types[i], position, remaining, cursor, i == 0, out);
    checkValue(field, out, remaining);
    position += field.consumed;
    remaining -= field.consumed;
    if (remaining <= 0) break;
  }
  return 0;
}
