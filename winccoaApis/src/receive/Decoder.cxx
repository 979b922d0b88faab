/*
 * Turns one element of a received buffer into the bytes that the write pass later reads.
 * decodeField sorts the type code into a group, selectItem finds the format item that governs the
 * element, the letter check records a mismatch, and a decoder for the type fills the output
 * through a Field, which clamps what is consumed. The format letter and the unused repeat count
 * live in the shared DecoderState, so elements must be decoded in buffer order, with firstElement
 * set on the first. An error does not stop decoding: a result can carry both a value and an error.
 */
#include "receive/Decoder.hxx"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "items/Format.hxx"

namespace {

// Decides how an element uses format items: Text takes a fresh one, Scalar uses up one repeat,
// Dynamic swallows the repeats still left, None is not decoded.
enum class Group { Text, Scalar, Dynamic, None };

Group groupOf(std::int32_t type) {
  switch (type) {
    case TYPE_STRING:
    case TYPE_DYN_STRING:
      return Group::Text;
    case TYPE_INT:
    case TYPE_FLOAT:
    case TYPE_BOOL:
    case TYPE_BITFIELD:
    case TYPE_CHAR:
    case TYPE_UINT:
    case TYPE_TIME:
    case TYPE_LONG:
    case TYPE_ULONG:
    case TYPE_BITFIELD64:
      return Group::Scalar;
    case TYPE_DYN_INT:
    case TYPE_DYN_FLOAT:
    case TYPE_DYN_BOOL:
    case TYPE_DYN_BITFIELD:
    case TYPE_DYN_CHAR:
    case TYPE_DYN_UINT:
    case TYPE_DYN_TIME:
    case TYPE_DYN_LONG:
    case TYPE_DYN_ULONG:
    case TYPE_DYN_BITFIELD64:
      return Group::Dynamic;
    default:
      return Group::None;
  }
}

// The letters a type takes without a message.
const char* acceptedLetters(std::int32_t type) {
  switch (type) {
    case TYPE_STRING:
    case TYPE_DYN_STRING:
    case TYPE_CHAR:
    case TYPE_DYN_CHAR:
      return "C";
    case TYPE_INT:
    case TYPE_UINT:
    case TYPE_DYN_INT:
    case TYPE_DYN_BITFIELD:
    case TYPE_DYN_UINT:
      return "IS";
    case TYPE_FLOAT:
      return "FDIC";
    case TYPE_BOOL:
    case TYPE_DYN_BOOL:
      return "CSI";
    case TYPE_BITFIELD:
    case TYPE_TIME:
    case TYPE_DYN_TIME:
      return "I";
    case TYPE_LONG:
    case TYPE_ULONG:
    case TYPE_DYN_LONG:
    case TYPE_DYN_ULONG:
    case TYPE_DYN_BITFIELD64:
      return "ISX";
    case TYPE_BITFIELD64:
      return "XI";
    case TYPE_DYN_FLOAT:
      return "FD";
    default:
      return "";
  }
}

// The test for zero is needed because strchr also finds the terminator of the list, so letter 0
// would otherwise be accepted by every type.
bool accepts(std::int32_t type, char letter) {
  return letter != '\0' && std::strchr(acceptedLetters(type), letter) != nullptr;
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

// An item with count 4 serves several elements: a first Int takes it and leaves repeatLeft at 3, a
// second Int lowers that to 2, and a DynInt after them gets count 2 and leaves 0. Continued
// scalars keep count 0 and ownItem false, which numberText relies on.
ItemUse selectItem(DecoderState& state, Group group, const char*& cursor) {
  if (group == Group::Text) return takeItem(state, cursor);
  if (state.repeatLeft > 0) {
    ItemUse use;
    use.checked = true;
    if (group == Group::Scalar) {
      --state.repeatLeft;
    } else {
      use.count = state.repeatLeft;
      state.repeatLeft = 0;
    }
    return use;
  }
  ItemUse use = takeItem(state, cursor);
  // A count of 0 or less stands for one element, so repeatLeft never becomes negative.
  if (group == Group::Scalar) state.repeatLeft = std::max(use.count, 1) - 1;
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

// Puts a number read from text, or reports the text that holds none.
template <typename T>
void putIntegerText(Field& field, const ItemUse& use) {
  const auto value = parseInteger(numberText(field, use), std::numeric_limits<T>::min(),
                                  std::numeric_limits<T>::max());
  // numberText has already consumed the field, so the next element starts in the right place even
  // though this one yields no value.
  if (!value) return field.fail(TYPE_ERROR_WRONG_TYPE, 'C');
  put(field.out(), static_cast<T>(*value));
  field.done();
}

// Reads a signed integer field of 2, 4 or 8 bytes at p, widened.
std::int64_t loadSigned(const std::uint8_t* p, std::int32_t width) {
  if (width == 2) return load<std::int16_t>(p);
  if (width == 8) return load<std::int64_t>(p);
  return load<std::int32_t>(p);
}

// T is the queued width and `width` the one on the wire: a two-byte field holding -2 is queued as
// a four- or eight-byte -2. The bounds check has to come before the load.
template <typename T>
void putFixedSigned(Field& field, std::int32_t width) {
  if (!field.need(width)) return;
  put(field.out(), static_cast<T>(loadSigned(field.data(), width)));
  field.consume(width);
  field.done();
}

void decodeInt(Field& field, const ItemUse& use, char letter) {
  if (letter == 'C') return putIntegerText<std::int32_t>(field, use);
  putFixedSigned<std::int32_t>(field, letter == 'S' ? 2 : 4);
}

// The queued form is eight bytes whatever the letter, since the write pass reads a 64-bit value.
// Letters other than C, S and X are read as four bytes.
void decodeLong(Field& field, const ItemUse& use, char letter) {
  if (letter == 'C') return putIntegerText<std::int64_t>(field, use);
  putFixedSigned<std::int64_t>(field, letter == 'S' ? 2 : letter == 'X' ? 8 : 4);
}

void decodeFloat(Field& field, const ItemUse& use, char letter) {
  double value = 0;
  if (letter == 'C') {
    const auto parsed = parseReal(numberText(field, use));
    if (!parsed) return field.fail(TYPE_ERROR_WRONG_TYPE, 'C');
    value = *parsed;
  } else {
    const std::int32_t width = letter == 'D' ? 8 : 4;
    if (!field.need(width)) return;
    if (letter == 'D') {
      value = load<double>(field.data());
    } else if (letter == 'I') {
      value = load<std::int32_t>(field.data());
    } else {
      value = load<float>(field.data());
    }
    field.consume(width);
  }
  put(field.out(), value);
  field.done();
}

// The unit width of a letter, for skipping a field that yields no value.
std::int32_t unitWidth(char letter) {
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

// Only the first byte of the field is queued, while the full width is consumed; the write pass
// turns a nonzero byte into 1.
void decodeBool(Field& field, char letter) {
  const std::int32_t width = unitWidth(letter);
  if (letter != 'C' && letter != 'S' && letter != 'I') {
    // Reported by the letter check; the field is passed over.
    field.consume(width);
    return;
  }
  if (!field.need(width)) return;
  put(field.out(), field.data()[0]);
  field.consume(width);
  field.done();
}

// Reads four bytes whatever the letter, so a letter reported as wrong does not change the width.
void decodeRaw32(Field& field) {
  if (!field.need(4)) return;
  put(field.out(), load<std::uint32_t>(field.data()));
  field.consume(4);
  field.done();
}

void decodeBitfield64(Field& field, char letter) {
  const std::int32_t width = letter == 'X' ? 8 : 4;
  if (!field.need(width)) return;
  // The four-byte form is loaded unsigned, so a set top bit is not spread into the upper half:
  // 0x80000000 stays 2147483648.
  const std::uint64_t bits =
      width == 8 ? load<std::uint64_t>(field.data()) : load<std::uint32_t>(field.data());
  put(field.out(), bits);
  field.consume(width);
  field.done();
}

void decodeChar(Field& field) {
  if (!field.need(1)) return;
  put(field.out(), field.data()[0]);
  field.consume(1);
  field.done();
}

void decodeScalar(Field& field, std::int32_t type, const ItemUse& use, char letter) {
  switch (type) {
    case TYPE_INT:
    case TYPE_UINT:
      return decodeInt(field, use, letter);
    case TYPE_FLOAT:
      return decodeFloat(field, use, letter);
    case TYPE_BOOL:
      return decodeBool(field, letter);
    case TYPE_BITFIELD:
    case TYPE_TIME:
      return decodeRaw32(field);
    case TYPE_CHAR:
      return decodeChar(field);
    case TYPE_LONG:
    case TYPE_ULONG:
      return decodeLong(field, use, letter);
    // TYPE_BITFIELD64 is the one code of the Scalar group without a case of its own above.
    default:
      return decodeBitfield64(field, letter);
  }
}

// Width of one entry of a dynamic element on the wire.
std::int32_t entryWidth(std::int32_t type, char letter, bool checked) {
  switch (type) {
    case TYPE_DYN_FLOAT:
      return checked && letter == 'D' ? 8 : 4;
    case TYPE_DYN_BOOL:
      if (!checked) return 4;
      return letter == 'C' ? 1 : letter == 'S' ? 2 : 4;
    case TYPE_DYN_CHAR:
      return 1;
    case TYPE_DYN_TIME:
      return 4;
    case TYPE_DYN_LONG:
    case TYPE_DYN_ULONG:
    case TYPE_DYN_BITFIELD64:
      return letter == 'X' ? 8 : letter == 'S' ? 2 : 4;
    default:  // DynInt, BynBitfield, DynUInt
      return letter == 'S' ? 2 : 4;
  }
}

// Writes the queued form that entriesOf in the write pass expects: eight bytes for floats and the
// 64-bit types, one for bools and chars, four for the rest. The width on the wire may be smaller,
// as with a two-byte integer widened to four.
void putEntry(std::vector<std::uint8_t>& out, std::int32_t type, const std::uint8_t* p,
              std::int32_t width) {
  switch (type) {
    case TYPE_DYN_FLOAT:
      put(out, width == 8 ? load<double>(p) : static_cast<double>(load<float>(p)));
      return;
    case TYPE_DYN_BOOL:
    case TYPE_DYN_CHAR:
      put(out, p[0]);
      return;
    case TYPE_DYN_TIME:
      put(out, load<std::uint32_t>(p));
      return;
    case TYPE_DYN_LONG:
    case TYPE_DYN_ULONG:
    case TYPE_DYN_BITFIELD64:
      put(out, loadSigned(p, width));
      return;
    default:
      put(out, static_cast<std::int32_t>(loadSigned(p, width)));
      return;
  }
}

void decodeDynamic(Field& field, std::int32_t type, const ItemUse& use, char letter,
                   const char* cursor) {
  const std::int32_t width = entryWidth(type, letter, use.checked);
  std::int64_t n = use.count;
  std::int64_t consumed = n * width;
  // Without a count the array takes what is left, and a further format item is an error because
  // its element would find no data. Of 10 bytes with width 4, two entries are read and 8 bytes
  // consumed; a DynTime consumes all 10.
  if (n <= 0) {
    char nextLetter = 0;
    std::int32_t nextCount = 0;
    if (peekFormatItem(cursor, nextLetter, nextCount))
      field.fail(TYPE_ERROR_DYNAMIC_NOT_AT_END, letter);
    n = field.remaining() / width;
    consumed = type == TYPE_DYN_TIME ? field.remaining() : n * width;
  } else if (consumed > field.remaining()) {
    // The item claims more entries than the data hold: cut to those there.
    field.fail(TYPE_ERROR_SIZE_TYPE_MISMATCH, letter);
    // With count 5, width 4 and 12 bytes left, 20 bytes are claimed: three entries are kept and
    // all 12 bytes consumed.
    n = field.remaining() / width;
    consumed = field.remaining();
  }
  // Eight bytes is the widest queued entry, so the loop below does not reallocate.
  field.out().reserve(static_cast<std::size_t>(n) * 8);
  for (std::int64_t i = 0; i < n; ++i) putEntry(field.out(), type, field.data() + i * width, width);
  field.result().count = static_cast<std::int32_t>(n);
  field.consume(consumed);
  // An array of no entries is a value too, with count 0 and nothing in the output.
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

DecodedField decodeField(DecoderState& state, std::int32_t type, const std::uint8_t* data,
                         std::int32_t remaining, const char*& cursor, bool firstElement,
                         std::vector<std::uint8_t>& out) {
  // Repeats left over from an earlier buffer must not be applied to this one; the letter is kept.
  if (firstElement) state.repeatLeft = 0;
  out.clear();
  Field field(data, remaining, out);
  const Group group = groupOf(type);
  // An unknown type takes no format item and consumes no bytes, so both positions stay where they
  // were.
  if (group == Group::None) {
    field.fail(TYPE_ERROR_NOT_IMPLEMENTED, state.currentLetter);
    return field.result();
  }
  ItemUse use = selectItem(state, group, cursor);
  const char letter = state.currentLetter;
  // A Bool is checked even when it took no item, because decodeBool depends on the letter: with
  // letter 0 the error is recorded, no byte is consumed and no value is produced.
  if (type == TYPE_BOOL) use.checked = true;
  if (use.checked && !accepts(type, letter)) field.fail(TYPE_ERROR_WRONG_TYPE, letter);
  switch (group) {
    case Group::Scalar:
      decodeScalar(field, type, use, letter);
      break;
    case Group::Dynamic:
      // The cursor already stands behind this element's item, so decodeDynamic can look for one
      // that follows.
      decodeDynamic(field, type, use, letter, cursor);
      break;
    default:
      if (type == TYPE_STRING) {
        decodeString(field, use);
      } else {
        decodeDynString(field, use);
      }
      break;
  }
  return field.result();
}
