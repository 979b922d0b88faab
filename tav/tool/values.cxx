/*
 * Converts between raw bytes and JSON arrays by a format text, and between bytes and hex digits.
 * parseFormat comes first: it turns the text into items and guarantees known letters and that only
 * the last item lacks a count. encodeValues and decodeValues walk that list, one moving through
 * the values and the other through the bytes, and both insist on using up their input exactly. The
 * functions share no state; those that can fail return false with a reason, and may by then have
 * filled part of their output.
 */
#include "values.hxx"

#include <toolsupport/Text.hxx>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace tav::tool {

namespace {

// Largest count of one item, 1048576. It bounds what a short format text can make encodeText
// allocate for padding.
constexpr int kMaxCount = 1 << 20;

// Size of one element in bytes. 0 marks an unknown letter; parseFormat rejects those, which keeps
// the division by unit in decodeValues from being one by zero.
std::size_t unitOf(char letter) {
  switch (letter) {
    case 'C':
      return 1;
    case 'S':
      return 2;
    case 'I':
    case 'F':
      return 4;
    case 'X':
    case 'D':
      return 8;
    default:
      return 0;
  }
}

// Copies the value's bytes in machine order: on a little-endian machine the 32-bit integer 1
// becomes 01 00 00 00.
template <class T>
void append(std::vector<std::uint8_t>& out, T value) {
  std::uint8_t bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));
  out.insert(out.end(), bytes, bytes + sizeof(T));
}

// Goes through memcpy because items follow each other without gaps: in C:1;I:1 the integer starts
// at offset 1, where a direct read would be misaligned.
template <class T>
T readAt(const std::uint8_t* data) {
  T value;
  std::memcpy(&value, data, sizeof(T));
  return value;
}

// An integer value that fits the signed or the unsigned range of T.
template <class T>
bool integerOf(const nlohmann::json& value, T& out) {
  using S = std::make_signed_t<T>;
  using U = std::make_unsigned_t<T>;
  // Must come before the signed test, since is_number_integer is also true for unsigned values and
  // a large one would turn negative there. The JSON parser stores non-negative integers as
  // unsigned, so for a 16-bit item 65535 passes and 65536 does not.
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (v > std::numeric_limits<U>::max()) return false;
    out = static_cast<T>(v);
    return true;
  }
  if (value.is_number_integer()) {
    auto v = value.get<std::int64_t>();
    // For a 16-bit item -32768 passes and -32769 does not.
    if (v < std::numeric_limits<S>::min() ||
        v > static_cast<std::int64_t>(std::numeric_limits<S>::max()))
      return false;
    out = static_cast<T>(v);
    return true;
  }
  // A number written with a fraction or exponent is refused, even 2.0.
  return false;
}

bool encodeNumber(char letter, const nlohmann::json& value, std::vector<std::uint8_t>& out) {
  // Refuses texts, null and also true and false, which JSON does not count as numbers.
  if (!value.is_number()) return false;
  switch (letter) {
    case 'C': {
      std::uint8_t v;
      if (!integerOf(value, v)) return false;
      out.push_back(v);
      return true;
    }
    case 'S': {
      std::uint16_t v;
      if (!integerOf(value, v)) return false;
      // The cast keeps the bits: 65535 is stored as FF FF and decodes as -1.
      append(out, static_cast<std::int16_t>(v));
      return true;
    }
    case 'I': {
      std::uint32_t v;
      if (!integerOf(value, v)) return false;
      append(out, static_cast<std::int32_t>(v));
      return true;
    }
    case 'X': {
      std::uint64_t v;
      if (!integerOf(value, v)) return false;
      append(out, static_cast<std::int64_t>(v));
      return true;
    }
    case 'F':
      append(out, value.get<float>());
      return true;
    case 'D':
      append(out, value.get<double>());
      return true;
    default:
      return false;
  }
}

// Reads a full element without a bounds check; decodeValues makes sure beforehand that enough
// bytes are left.
nlohmann::json decodeNumber(char letter, const std::uint8_t* data) {
  switch (letter) {
    case 'S':
      return readAt<std::int16_t>(data);
    case 'I':
      return readAt<std::int32_t>(data);
    case 'X':
      return readAt<std::int64_t>(data);
    case 'F': {
      float v = readAt<float>(data);
      // JSON has no NaN or infinity, so they become null. Widening shows the float's real value:
      // 0.1 sent as F comes back as 0.10000000149011612.
      return std::isfinite(v) ? nlohmann::json(static_cast<double>(v)) : nlohmann::json(nullptr);
    }
    case 'D': {
      double v = readAt<double>(data);
      return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(nullptr);
    }
    default:
      return *data;
  }
}

bool encodeText(const FormatItem& item, const nlohmann::json& value, std::vector<std::uint8_t>& out,
                std::string& error) {
  if (!value.is_string()) {
    error = "a C item needs a text";
    return false;
  }
  const std::string& text = value.get_ref<const std::string&>();
  // Without a count the whole text is written, then one zero byte.
  if (item.count < 0) {
    out.insert(out.end(), text.begin(), text.end());
    out.push_back(0);
    return true;
  }
  std::size_t n = static_cast<std::size_t>(item.count);
  // Writes exactly n bytes: for C:5 "abc" gets two zero bytes, while "abcdef" is cut to "abcde"
  // and has no terminator.
  for (std::size_t i = 0; i < n; ++i)
    out.push_back(i < text.size() ? static_cast<std::uint8_t>(text[i]) : 0);
  return true;
}

// Stops at the first zero byte or at size, so a field filled to its end is not read beyond. Bytes
// after the zero are not shown.
std::string textOf(const std::uint8_t* data, std::size_t size) {
  std::size_t length = 0;
  while (length < size && data[length] != 0) ++length;
  return toolsupport::utf8Of(std::string_view(reinterpret_cast<const char*>(data), length));
}

}  // namespace

bool parseFormat(std::string_view text, std::vector<FormatItem>& items, std::string& error) {
  items.clear();
  if (text.empty()) {
    error = "empty format";
    return false;
  }
  while (!text.empty()) {
    std::size_t semicolon = text.find(';');
    std::string_view item = text.substr(0, semicolon);
    // A semicolon at the very end leaves nothing to parse, so "I:2;" is accepted; an empty item
    // between two semicolons is not.
    text = semicolon == std::string_view::npos ? std::string_view() : text.substr(semicolon + 1);
    FormatItem parsed;
    // L is stored as I, so the other functions need no case for it.
    parsed.letter = item.empty() ? '\0' : item[0] == 'L' ? 'I' : item[0];
    if (unitOf(parsed.letter) == 0) {
      error = "bad format item \"" + std::string(item) + "\"";
      return false;
    }
    if (item.size() > 1) {
      int count = 0;
      // The item has at least two characters here, so the start lies at most at its end. "I:"
      // gives an empty range, which from_chars reports as an error.
      auto [end, ec] = std::from_chars(item.data() + 2, item.data() + item.size(), count);
      // Comparing end with the item's end rejects trailing characters, as in I:2x.
      if (item[1] != ':' || ec != std::errc() || end != item.data() + item.size() || count < 0 ||
          count > kMaxCount) {
        error = "bad format item \"" + std::string(item) + "\"";
        return false;
      }
      parsed.count = count;
    }
    // Looks at the item before the one being added: "I:1;C" passes, while "I;C" fails at the C.
    if (!items.empty() && items.back().count < 0) {
      error = "only the last format item may go without a count";
      return false;
    }
    items.push_back(parsed);
  }
  return true;
}

bool encodeValues(const std::vector<FormatItem>& items, const nlohmann::json& values,
                  std::vector<std::uint8_t>& out, std::string& error) {
  if (!values.is_array()) {
    error = "values must be a JSON array";
    return false;
  }
  std::size_t next = 0;
  for (const FormatItem& item : items) {
    // A C item uses one value whatever its count is, because the count is a length in bytes.
    if (item.letter == 'C') {
      if (next >= values.size()) {
        error = "too few values for the format";
        return false;
      }
      if (!encodeText(item, values[next++], out, error)) return false;
      continue;
    }
    // Cannot go below zero, as next never passes values.size(). Example: I:2;F:1;C with [1, 2,
    // 3.5, "abc"] takes 2, 1 and 1 values and appends 8, 4 and 4 bytes.
    std::size_t count =
        item.count < 0 ? values.size() - next : static_cast<std::size_t>(item.count);
    for (std::size_t i = 0; i < count; ++i) {
      if (next >= values.size()) {
        error = "too few values for the format";
        return false;
      }
      if (!encodeNumber(item.letter, values[next++], out)) {
        // next has already moved on, so the refused value is the one before it.
        error =
            std::string("value ") + values[next - 1].dump() + " does not fit item " + item.letter;
        return false;
      }
    }
  }
  if (next != values.size()) {
    error = "more values than the format holds";
    return false;
  }
  return true;
}

bool decodeValues(const std::vector<FormatItem>& items, const std::uint8_t* data, std::size_t size,
                  nlohmann::json& values, std::string& error) {
  values = nlohmann::json::array();
  std::size_t pos = 0;
  for (const FormatItem& item : items) {
    std::size_t unit = unitOf(item.letter);
    // pos never exceeds size, because each item is checked against left before it is read.
    std::size_t left = size - pos;
    if (item.letter == 'C') {
      std::size_t n = item.count < 0 ? left : static_cast<std::size_t>(item.count);
      if (n > left) {
        error = "data shorter than the format";
        return false;
      }
      values.push_back(textOf(data + pos, n));
      pos += n;
      continue;
    }
    std::size_t count = item.count < 0 ? left / unit : static_cast<std::size_t>(item.count);
    // Compares element counts, so no product of count and unit can overflow.
    if (count > left / unit) {
      error = "data shorter than the format";
      return false;
    }
    for (std::size_t i = 0; i < count; ++i, pos += unit)
      values.push_back(decodeNumber(item.letter, data + pos));
  }
  if (pos != size) {
    error = std::to_string(size - pos) + " bytes beyond the format";
    return false;
  }
  return true;
}

std::string toHex(const std::uint8_t* data, std::size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    // High half first: the byte 165 becomes "a5".
    text.push_back(digits[data[i] >> 4]);
    text.push_back(digits[data[i] & 15]);
  }
  return text;
}

bool fromHex(std::string_view text, std::vector<std::uint8_t>& out, std::string& error) {
  out.clear();
  // An even length also makes text[i + 1] valid in the loop below. An empty text passes and gives
  // no bytes.
  if (text.size() % 2 != 0) {
    error = "hex data need an even number of digits";
    return false;
  }
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int high = digit(text[i]), low = digit(text[i + 1]);
    if (high < 0 || low < 0) {
      error = "bad hex digit in \"" + std::string(text) + "\"";
      return false;
    }
    out.push_back(static_cast<std::uint8_t>(high * 16 + low));
  }
  return true;
}

}  // namespace tav::tool
