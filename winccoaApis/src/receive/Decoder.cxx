#include "receive/Decoder.hxx"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "items/ElementType.hxx"
#include "items/Format.hxx"

namespace {

bool accepts(const ElementType& type, char letter) {
  return letter != '\0' && std::strchr(type.receiveLetters, letter) != nullptr;
}

// How the element came to its format item.
struct ItemUse {
  bool checked = false;  // took or continued an item: the letter check runs
  bool ownItem = false;  // took the item itself (not a continuation)
  std::int32_t count = 0;
};

// When the format has no further item, both flags stay false; the element is then decoded by
// whatever letter the state holds, without a letter check.
ItemUse takeItem(DecoderState& state, const char*& cursor) {
  ItemUse use;
  use.checked = use.ownItem = nextFormatItem(cursor, state.currentLetter, use.count);
  return use;
}

ItemUse selectItem(DecoderState& state, TypeGroup group, const char*& cursor) {
  if (group == TypeGroup::Text) return takeItem(state, cursor);
  if (state.repeatLeft > 0) {
    ItemUse use;
    use.checked = true;
    if (group == TypeGroup::Scalar) {
      --state.repeatLeft;
    } else {
      use.count = state.repeatLeft;
      state.repeatLeft = 0;
    }
    return use;
  }
  ItemUse use = takeItem(state, cursor);
  if (group == TypeGroup::Scalar) state.repeatLeft = std::max(use.count, 1) - 1;
  return use;
}

// Copies instead of casting the pointer, because a field may start at any byte offset and need not
// be aligned for T.
template <typename T>
T load(const std::uint8_t* p) {
  T value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

// Appends the value in the machine's own byte order; the write pass copies it back out with the
// same width.
template <typename T>
void put(std::vector<std::uint8_t>& out, T value) {
  const auto at = out.size();
  out.resize(at + sizeof value);
  std::memcpy(out.data() + at, &value, sizeof value);
}

// One element's view of the buffer with its result; every read checks the
// bounds.
class Field {
 public:
  Field(const std::uint8_t* data, std::int32_t remaining, std::vector<std::uint8_t>& out)
      : data_(data), remaining_(std::max(remaining, 0)), out_(out) {}

  std::int32_t remaining() const { return remaining_; }
  const std::uint8_t* data() const { return data_; }
  std::vector<std::uint8_t>& out() { return out_; }
  DecodedField& result() { return result_; }

  // The first error wins. decodeField runs the letter check before decoding, so a wrong letter is
  // not overwritten by a size error found later in the same element.
  void fail(int kind, char letter) {
    if (!result_.error) result_.error = TypeError{kind, letter};
  }
  // Takes 64 bits so that a count times an entry width cannot overflow before the clamp. The
  // result stays within 0 and the remaining bytes, so the caller's position cannot pass the end of
  // the data.
  void consume(std::int64_t bytes) {
    result_.consumed = static_cast<std::int32_t>(std::clamp<std::int64_t>(bytes, 0, remaining_));
  }
  // True when `width` bytes are there; otherwise the element is skipped to
  // the end of the data.
  bool need(std::int32_t width) {
    if (width <= remaining_) return true;
    fail(TYPE_ERROR_SIZE_TYPE_MISMATCH, 0);
    consume(remaining_);
    return false;
  }
  void done() { result_.hasValue = true; }

  // The text at the start, up to its terminator or the end of `limit` bytes.
  std::string textWithin(std::int64_t limit) const {
    const std::size_t available = static_cast<std::uint32_t>(remaining_);
    const std::size_t n =
        limit <= 0
            ? 0
            : std::min(available, static_cast<std::size_t>(static_cast<std::uint64_t>(limit)));
    // With nothing to search, memchr is not called, so a null data pointer with no bytes is never
    // handed to it.
    const void* zero = n > 0 ? std::memchr(data_, '\0', n) : nullptr;
    const std::size_t length = zero ? static_cast<const std::uint8_t*>(zero) - data_ : n;
    if (length == 0) return {};
    return std::string(reinterpret_cast<const char*>(data_), length);
  }

 private:
  const std::uint8_t* data_;
  std::int32_t remaining_;
  std::vector<std::uint8_t>& out_;
  DecodedField result_;
};

// A numeric element under the letter C: its text, count bytes wide when the
// element took the item itself with a count above 1, else up to and
// including its terminator.
std::string numberText(Field& field, const ItemUse& use) {
  // With count 8 and the bytes of "12" plus padding, the text is "12" and 8 bytes are used. With
  // count 1 or a continued item the same text uses 3 bytes, terminator included; if the data end
  // without one, consume cuts the extra byte off.
  if (use.ownItem && use.count > 1) {
    field.consume(use.count);
    return field.textWithin(use.count);
  }
  std::string text = field.textWithin(field.remaining());
  field.consume(static_cast<std::int64_t>(text.size()) + 1);
  return text;
}

// Gives nothing when no digits can be read, while text after the number is ignored: "12abc" gives
// 12. strtoll itself stops at the 64-bit limits, and the clamp narrows further: "3000000000" read
// for a 32-bit range gives 2147483647.
std::optional<std::int64_t> parseInteger(const std::string& text, std::int64_t lo,
                                         std::int64_t hi) {
  const char* begin = text.c_str();
  char* end = nullptr;
  const long long value = std::strtoll(begin, &end, 10);
  if (end == begin) return std::nullopt;
  return std::clamp<std::int64_t>(value, lo, hi);
}

// Like parseInteger, tells "no number" from a real 0 by whether strtod moved its end pointer. The
// decimal separator follows the current C locale.
std::optional<double> parseReal(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  const double value = std::strtod(begin, &end);
  if (end == begin) return std::nullopt;
  return value;
}

// Reads a signed integer field of 2, 4 or 8 bytes at p, widened.
std::int64_t loadSigned(const std::uint8_t* p, std::int32_t width) {
  if (width == 2) return load<std::int16_t>(p);
  if (width == 8) return load<std::int64_t>(p);
  return load<std::int32_t>(p);
}

// One number of a field as its read gives it: integer bits (signed ones
// widened with their sign) or a floating-point value.
struct WireNumber {
  std::int64_t bits = 0;
  double real = 0;
  bool isReal = false;
};

WireNumber readNumber(const std::uint8_t* p, const WireRead& read) {
  switch (read.kind) {
    case 's':
      return {loadSigned(p, read.width), 0, false};
    case 'u':
      return {static_cast<std::int64_t>(read.width == 8 ? load<std::uint64_t>(p)
                                                        : load<std::uint32_t>(p)),
              0, false};
    case 'r':
      return {0, read.width == 8 ? load<double>(p) : static_cast<double>(load<float>(p)), true};
    default:  // 'b': the first byte
      return {p[0], 0, false};
  }
}

// Bytes of one number in the queued form.
std::size_t queuedSize(QueuedForm form) {
  switch (form) {
    case QueuedForm::I64:
    case QueuedForm::U64:
    case QueuedForm::F64:
      return 8;
    case QueuedForm::U8:
      return 1;
    default:  // I32, U32
      return 4;
  }
}

// Writes a number in the queued form of the element's type at `at`
// (queuedSize(form) bytes).
void storeQueued(std::uint8_t* at, QueuedForm form, const WireNumber& n) {
  const auto store = [at](auto value) { std::memcpy(at, &value, sizeof value); };
  switch (form) {
    case QueuedForm::I32:
      return store(static_cast<std::int32_t>(n.bits));
    case QueuedForm::I64:
      return store(n.bits);
    case QueuedForm::U32:
      return store(static_cast<std::uint32_t>(n.bits));
    case QueuedForm::U64:
      return store(static_cast<std::uint64_t>(n.bits));
    case QueuedForm::F64:
      return store(n.isReal ? n.real : static_cast<double>(n.bits));
    default:  // U8
      return store(static_cast<std::uint8_t>(n.bits));
  }
}

// Appends `count` numbers in the queued form, the i-th read at p + i * step.
void putQueued(std::vector<std::uint8_t>& out, QueuedForm form, const std::uint8_t* p,
               const WireRead& read, std::int64_t count) {
  const std::size_t size = queuedSize(form);
  const std::size_t at = out.size();
  out.resize(at + static_cast<std::size_t>(count) * size);
  std::uint8_t* to = out.data() + at;
  for (std::int64_t i = 0; i < count; ++i, p += read.width, to += size) {
    storeQueued(to, form, readNumber(p, read));
  }
}

void putQueued(std::vector<std::uint8_t>& out, QueuedForm form, const WireNumber& n) {
  const std::size_t at = out.size();
  out.resize(at + queuedSize(form));
  storeQueued(out.data() + at, form, n);
}

// Parses a number written as text for the queued form, clamped to its
// range; nullopt for a text that holds none.
std::optional<WireNumber> parseNumber(const std::string& text, QueuedForm form) {
  if (form == QueuedForm::F64) {
    const auto value = parseReal(text);
    if (!value) return std::nullopt;
    return WireNumber{0, *value, true};
  }
  const auto value = form == QueuedForm::I64
                         ? parseInteger(text, std::numeric_limits<std::int64_t>::min(),
                                        std::numeric_limits<std::int64_t>::max())
                         : parseInteger(text, std::numeric_limits<std::int32_t>::min(),
                                        std::numeric_limits<std::int32_t>::max());
  if (!value) return std::nullopt;
  return WireNumber{*value, 0, false};
}

void decodeScalar(Field& field, const ElementType& type, const ItemUse& use, char letter) {
  const WireRead read = type.reads.of(letter);
  if (read.kind == 't') {
    const auto value = parseNumber(numberText(field, use), type.queued);
    if (!value) return field.fail(TYPE_ERROR_WRONG_TYPE, 'C');
    putQueued(field.out(), type.queued, *value);
    return field.done();
  }
  if (read.kind == '-') {
    // Reported by the letter check; the field is passed over.
    field.consume(read.width);
    return;
  }
  if (!field.need(read.width)) return;
  putQueued(field.out(), type.queued, field.data(), read, 1);
  field.consume(read.width);
  field.done();
}

void decodeDynamic(Field& field, const ElementType& type, const ItemUse& use, char letter,
                   const char* cursor) {
  const bool ownItemOnly = (type.quirks & kQuirkWidthFromOwnItem) != 0 && !use.checked;
  const WireRead read = type.reads.of(ownItemOnly ? '\0' : letter);
  const std::int32_t width = read.width;
  std::int64_t n = use.count;
  std::int64_t consumed = n * width;
  if (n <= 0) {
    char nextLetter = 0;
    std::int32_t nextCount = 0;
    if (peekFormatItem(cursor, nextLetter, nextCount))
      field.fail(TYPE_ERROR_DYNAMIC_NOT_AT_END, letter);
    n = field.remaining() / width;
    consumed = (type.quirks & kQuirkCountlessTakesRest) != 0 ? field.remaining() : n * width;
  } else if (consumed > field.remaining()) {
    // The item claims more entries than the data hold: cut to those there.
    field.fail(TYPE_ERROR_SIZE_TYPE_MISMATCH, letter);
    n = field.remaining() / width;
    consumed = field.remaining();
  }
  putQueued(field.out(), type.queued, field.data(), read, n);
  field.result().count = static_cast<std::int32_t>(n);
  field.consume(consumed);
  field.done();
}

// The queued text includes its terminator, so an empty text is one zero byte. A count sets how far
// the element advances: "ab" in a field of 20 queues 3 bytes and consumes 20, without a count it
// consumes 3.
void decodeString(Field& field, const ItemUse& use) {
  const std::string text = field.textWithin(field.remaining());
  field.out().assign(text.begin(), text.end());
  field.out().push_back(0);
  field.consume(use.count > 0 ? use.count : static_cast<std::int64_t>(text.size()) + 1);
  field.done();
}

// The field is split into texts at every terminator; before the first
// terminator a newline separates texts as well.
void decodeDynString(Field& field, const ItemUse& use) {
  const std::int64_t length =
      use.count > 0 ? std::min<std::int64_t>(use.count, field.remaining()) : field.remaining();
  std::string bytes;
  if (length > 0)
    bytes.assign(reinterpret_cast<const char*>(field.data()), static_cast<std::size_t>(length));
  // The first terminator has to be found before newlines are replaced, since the replacements are
  // zeros themselves. The bytes "a\nb\0c\nd\0" give three texts: "a", "b" and "c\nd".
  const std::size_t firstZero = std::min(bytes.find('\0'), bytes.size());
  std::replace(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(firstZero), '\n', '\0');
  std::int32_t texts = 0;
  // A terminator at the very end adds no empty text, but repeated zeros do: "a\0\0" gives "a" and
  // an empty text. A last text without terminator gets one here, so textsOf can walk the result.
  for (std::size_t at = 0; at < bytes.size(); ++texts) {
    std::size_t end = std::min(bytes.find('\0', at), bytes.size());
    field.out().insert(field.out().end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                       bytes.begin() + static_cast<std::ptrdiff_t>(end));
    field.out().push_back(0);
    at = end + 1;
  }
  field.result().count = texts;
  field.consume(use.count > 0 ? use.count : length);
  field.done();
}

}  // namespace

// The local static is built on the first call, and later calls return the same object.
DecoderState& decoderState() {
  static DecoderState state;
  return state;
}

DecodedField decodeField(DecoderState& state, std::int32_t typeCode, const std::uint8_t* data,
                         std::int32_t remaining, const char*& cursor, bool firstElement,
                         std::vector<std::uint8_t>& out) {
  if (firstElement) state.repeatLeft = 0;
  out.clear();
  Field field(data, remaining, out);
  const ElementType* type = elementType(typeCode);
  if (type == nullptr || type->group == TypeGroup::None) {
    field.fail(TYPE_ERROR_NOT_IMPLEMENTED, state.currentLetter);
    return field.result();
  }
  ItemUse use = selectItem(state, type->group, cursor);
  const char letter = state.currentLetter;
  if ((type->quirks & kQuirkAlwaysChecked) != 0) use.checked = true;
  if (use.checked && !accepts(*type, letter)) field.fail(TYPE_ERROR_WRONG_TYPE, letter);
  switch (type->group) {
    case TypeGroup::Scalar:
      decodeScalar(field, *type, use, letter);
      break;
    case TypeGroup::Array:
      decodeDynamic(field, *type, use, letter, cursor);
      break;
    default:
      if (type->queued == QueuedForm::Text) {
        decodeString(field, use);
      } else {
        decodeDynString(field, use);
      }
      break;
  }
  return field.result();
}
