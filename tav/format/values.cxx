#include "values.hxx"

#include <toolsupport/Text.hxx>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

namespace tav::format {

namespace {

// Bounds what one item can make the encoder write or the decoder expect.
constexpr int kMaxCount = 1 << 20;
// How much of a bad input an error repeats: errors stay short single lines.
constexpr std::size_t kShownBytes = 64;

// The start of a text as a JSON string: quoted, control characters escaped.
std::string quoted(std::string_view text) {
  std::string shown = toolsupport::dumpJson(
      toolsupport::utf8Of(text.substr(0, std::min(text.size(), kShownBytes))));
  return text.size() > kShownBytes ? shown + "..." : shown;
}

template <class T>
void append(std::vector<std::uint8_t>& out, T value) {
  std::uint8_t bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));
  out.insert(out.end(), bytes, bytes + sizeof(T));
}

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
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (v > std::numeric_limits<U>::max()) return false;
    out = static_cast<T>(v);
    return true;
  }
  if (value.is_number_integer()) {
    auto v = value.get<std::int64_t>();
    if (v < std::numeric_limits<S>::min() ||
        v > static_cast<std::int64_t>(std::numeric_limits<S>::max()))
      return false;
    out = static_cast<T>(v);
    return true;
  }
  return false;
}

template <class T>
bool appendInteger(const nlohmann::json& value, std::vector<std::uint8_t>& out) {
  std::make_unsigned_t<T> v;
  if (!integerOf(value, v)) return false;
  append(out, static_cast<T>(v));
  return true;
}

// A float beyond the 32-bit range has no field value; it is refused rather
// than sent as infinity.
bool appendFloat(const nlohmann::json& value, std::vector<std::uint8_t>& out) {
  double v = value.get<double>();
  if (std::isfinite(v) && std::fabs(v) > std::numeric_limits<float>::max()) return false;
  append(out, static_cast<float>(v));
  return true;
}

// A number under a numeric letter (C items are texts).
bool encodeNumber(char letter, const nlohmann::json& value, std::vector<std::uint8_t>& out) {
  if (!value.is_number()) return false;
  switch (letter) {
    case 'S':
      return appendInteger<std::int16_t>(value, out);
    case 'I':
      return appendInteger<std::int32_t>(value, out);
    case 'X':
      return appendInteger<std::int64_t>(value, out);
    case 'F':
      return appendFloat(value, out);
    default:  // D
      append(out, value.get<double>());
      return true;
  }
}

nlohmann::json finiteOr(double v) { return std::isfinite(v) ? nlohmann::json(v) : nullptr; }

// A 32-bit value as the double of its shortest text that reads back to the
// same float, so that 123.2f prints as 123.2 and not as the 123.19999694824219
// its exact double value would.
nlohmann::json shortestFloat(float v) {
  if (!std::isfinite(v)) return nullptr;
  char text[32];
  const auto [end, error] = std::to_chars(text, text + sizeof text, v);
  if (error != std::errc()) return static_cast<double>(v);
  double shortest = 0;
  std::from_chars(text, end, shortest);
  return shortest;
}

nlohmann::json decodeNumber(char letter, const std::uint8_t* data) {
  switch (letter) {
    case 'S':
      return readAt<std::int16_t>(data);
    case 'I':
      return readAt<std::int32_t>(data);
    case 'X':
      return readAt<std::int64_t>(data);
    case 'F':
      return shortestFloat(readAt<float>(data));
    default:  // D
      return finiteOr(readAt<double>(data));
  }
}

// Where the encoder stands in the values.
struct ValueCursor {
  const nlohmann::json& values;
  std::size_t next = 0;

  std::size_t left() const { return values.size() - next; }
  const nlohmann::json* take(std::string& error) {
    if (next < values.size()) return &values[next++];
    error = "too few values for the format";
    return nullptr;
  }
};

// The bytes of a text value; a zero byte would end the text early on the
// receiving side and shift every field after it.
bool textBytes(const nlohmann::json* value, std::string_view& bytes, std::string& error) {
  if (value == nullptr) return false;
  if (!value->is_string()) {
    error = "a C item needs a text";
    return false;
  }
  bytes = value->get_ref<const std::string&>();
  if (bytes.find('\0') != std::string_view::npos) {
    error = "a text of a C item cannot hold a zero byte";
    return false;
  }
  return true;
}

void appendTerminated(std::string_view text, std::vector<std::uint8_t>& out) {
  out.insert(out.end(), text.begin(), text.end());
  out.push_back(0);
}

// A field of n bytes that ends in a zero, as a bridge lays a text out; a
// field of one byte holds the first character.
void appendField(std::string_view text, std::size_t n, std::vector<std::uint8_t>& out) {
  std::size_t kept = std::min(text.size(), n > 1 ? n - 1 : n);
  out.insert(out.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(kept));
  out.insert(out.end(), n - kept, 0);
}

bool encodeTexts(const FormatItem& item, bool last, ValueCursor& cursor,
                 std::vector<std::uint8_t>& out, std::string& error) {
  std::string_view text;
  if (item.count < 0 && last) {
    while (cursor.left() > 0) {
      if (!textBytes(cursor.take(error), text, error)) return false;
      appendTerminated(text, out);
    }
    return true;
  }
  if (!textBytes(cursor.take(error), text, error)) return false;
  if (item.count < 0)
    appendTerminated(text, out);
  else
    appendField(text, static_cast<std::size_t>(item.count), out);
  return true;
}

// The start of a value as JSON.
std::string shownJson(const nlohmann::json& value) {
  std::string text = toolsupport::dumpJson(value);
  if (text.size() <= kShownBytes) return text;
  return toolsupport::utf8Of(std::string_view(text).substr(0, kShownBytes)) + "...";
}

bool encodeNumbers(const FormatItem& item, ValueCursor& cursor, std::vector<std::uint8_t>& out,
                   std::string& error) {
  std::size_t count = item.count < 0 ? cursor.left() : static_cast<std::size_t>(item.count);
  for (std::size_t i = 0; i < count; ++i) {
    const nlohmann::json* value = cursor.take(error);
    if (value == nullptr) return false;
    if (!encodeNumber(item.letter, *value, out)) {
      error = "value " + shownJson(*value) + " does not fit item " + item.letter;
      return false;
    }
  }
  return true;
}

std::string textOf(const std::uint8_t* data, std::size_t size) {
  return toolsupport::utf8Of(std::string_view(reinterpret_cast<const char*>(data), size));
}

// Length of the text at data, up to its first zero or the end of size bytes.
std::size_t textLength(const std::uint8_t* data, std::size_t size) {
  const void* zero = std::memchr(data, 0, size);
  return zero == nullptr ? size
                         : static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) - data);
}

// Where the decoder stands in the data.
struct DataCursor {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t pos = 0;

  std::size_t left() const { return size - pos; }
  const std::uint8_t* at() const { return data + pos; }
};

// One text up to and including its zero; without one, up to the end.
nlohmann::json takeTerminated(DataCursor& cursor) {
  std::size_t length = textLength(cursor.at(), cursor.left());
  nlohmann::json text = textOf(cursor.at(), length);
  cursor.pos += std::min(length + 1, cursor.left());
  return text;
}

bool decodeTexts(const FormatItem& item, bool last, DataCursor& cursor, nlohmann::json& values,
                 std::string& error) {
  if (item.count < 0 && last) {
    while (cursor.left() > 0) values.push_back(takeTerminated(cursor));
    return true;
  }
  if (item.count < 0) {
    if (cursor.left() == 0) {
      error = "data shorter than the format";
      return false;
    }
    values.push_back(takeTerminated(cursor));
    return true;
  }
  std::size_t n = static_cast<std::size_t>(item.count);
  if (n > cursor.left()) {
    error = "data shorter than the format";
    return false;
  }
  values.push_back(textOf(cursor.at(), textLength(cursor.at(), n)));
  cursor.pos += n;
  return true;
}

bool decodeNumbers(const FormatItem& item, DataCursor& cursor, nlohmann::json& values,
                   std::string& error) {
  std::size_t unit = unitWidth(item.letter);
  std::size_t count = item.count < 0 ? cursor.left() / unit : static_cast<std::size_t>(item.count);
  if (count > cursor.left() / unit) {
    error = "data shorter than the format";
    return false;
  }
  for (std::size_t i = 0; i < count; ++i, cursor.pos += unit)
    values.push_back(decodeNumber(item.letter, cursor.at()));
  return true;
}

bool parseItem(std::string_view item, FormatItem& parsed, std::string& error) {
  parsed.letter = item.empty() ? '\0' : item[0] == 'L' ? 'I' : item[0];
  bool good = unitWidth(parsed.letter) != 0;
  if (good && item.size() > 1) {
    int count = 0;
    auto [end, ec] = std::from_chars(item.data() + 2, item.data() + item.size(), count);
    good = item[1] == ':' && ec == std::errc() && end == item.data() + item.size() && count >= 0 &&
           count <= kMaxCount;
    parsed.count = count == 0 ? -1 : count;
  }
  if (!good) error = "bad format item " + quoted(item);
  return good;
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
    text = semicolon == std::string_view::npos ? std::string_view() : text.substr(semicolon + 1);
    if (!items.empty() && items.back().count < 0 && items.back().letter != 'C') {
      error = std::string("item ") + items.back().letter +
              " without a count takes the rest of the data, so it must stand last";
      return false;
    }
    FormatItem parsed;
    if (!parseItem(item, parsed, error)) return false;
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
  ValueCursor cursor{values};
  for (std::size_t i = 0; i < items.size(); ++i) {
    bool last = i + 1 == items.size();
    bool encoded = items[i].letter == 'C' ? encodeTexts(items[i], last, cursor, out, error)
                                          : encodeNumbers(items[i], cursor, out, error);
    if (!encoded) return false;
  }
  if (cursor.left() != 0) {
    error = "more values than the format holds";
    return false;
  }
  return true;
}

bool decodeValues(const std::vector<FormatItem>& items, const std::uint8_t* data, std::size_t size,
                  nlohmann::json& values, std::string& error) {
  values = nlohmann::json::array();
  DataCursor cursor{data, size};
  for (std::size_t i = 0; i < items.size(); ++i) {
    bool last = i + 1 == items.size();
    bool decoded = items[i].letter == 'C' ? decodeTexts(items[i], last, cursor, values, error)
                                          : decodeNumbers(items[i], cursor, values, error);
    if (!decoded) return false;
  }
  if (cursor.left() != 0) {
    error = std::to_string(cursor.left()) + " bytes beyond the format";
    return false;
  }
  return true;
}

std::string toHex(const std::uint8_t* data, std::size_t size) {
  return toolsupport::hexOf(std::string_view(reinterpret_cast<const char*>(data), size));
}

bool fromHex(std::string_view text, std::vector<std::uint8_t>& out, std::string& error) {
  out.clear();
  const std::optional<std::string> bytes = toolsupport::fromHex(text, error);
  if (!bytes) return false;
  out.assign(bytes->begin(), bytes->end());
  return true;
}

}  // namespace tav::format
