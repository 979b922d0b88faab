/*
 * Lays out values in two steps: a value is first read into a neutral form (a Number, a string or a
 * list of either), then written in the layout that fieldLayout picks for the type code and format
 * letter. encodeValue reads the platform value, while relayValue reads bytes laid out earlier
 * under unformattedItem. Both finish in the same encoding helpers, which is what keeps their
 * results equal. renderValueText shares the readers but prints decimal text instead. Nothing is
 * kept between calls, and both encoders clear their output before they look at the type code.
 */
#include "items/ValueLayout.hxx"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <span>

#include "items/ElementType.hxx"
#include "items/Format.hxx"

namespace {

// One scalar read from any number class.
struct Number {
  // Three views of the same number, so a layout takes the one it needs without knowing the source
  // class. A signed -1 is held as i = -1, u = 2^64 - 1 and d = -1.0.
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double d = 0;
};

// Casting a NaN or an out-of-range double to an integer is undefined, so those are caught first;
// the bound is 2^63, one above the largest int64. Other values lose their fraction toward zero:
// -2.7 gives -2.
std::int64_t saturatedInteger(double value) {
  if (std::isnan(value)) return 0;
  if (value >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (value <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

// The unsigned view wraps modulo 2^64, so its low bytes are still the two's complement of v when a
// narrower field is cut from it.
Number fromSigned(std::int64_t v) {
  return {v, static_cast<std::uint64_t>(v), static_cast<double>(v)};
}

// Above 2^63 - 1 the signed view turns negative; the unsigned view stays exact and the double
// stays positive, rounded where needed.
Number fromUnsigned(std::uint64_t v) {
  return {static_cast<std::int64_t>(v), v, static_cast<double>(v)};
}

// A null value or a class without a case here reads as zero in all three views, so a scalar field
// still gets its full width.
Number numberOf(const Variable* value) {
  if (value == nullptr) return {};
  switch (value->isA()) {
    case BIT_VAR:
      return fromUnsigned(static_cast<const BitVar*>(value)->getValue() ? 1 : 0);
    case CHAR_VAR:
      return fromUnsigned(static_cast<const CharVar*>(value)->getValue());
    case INTEGER_VAR:
      return fromSigned(static_cast<const IntegerVar*>(value)->getValue());
    case UINTEGER_VAR:
      return fromUnsigned(static_cast<const UIntegerVar*>(value)->getValue());
    case BIT32_VAR:
      return fromUnsigned(static_cast<const Bit32Var*>(value)->getValue());
    case BIT64_VAR:
      return fromUnsigned(static_cast<const Bit64Var*>(value)->getValue());
    case LONG_VAR:
      return fromSigned(static_cast<const LongVar*>(value)->getValue());
    case ULONG_VAR:
      return fromUnsigned(static_cast<const ULongVar*>(value)->getValue());
    case TIME_VAR:
      return fromSigned(static_cast<const TimeVar*>(value)->getValue().getSeconds());
    case FLOAT_VAR: {
      const double d = static_cast<const FloatVar*>(value)->getValue();
      const std::int64_t i = saturatedInteger(d);
      // The unsigned view goes through the signed one because casting a negative double straight
      // to unsigned is undefined. -1.5 gives i = -1 and u with all bits set.
      return {i, static_cast<std::uint64_t>(i), d};
    }
    default:
      return {};
  }
}

std::string textOf(const Variable* value) {
  if (value == nullptr) return {};
  std::string text;
  switch (value->isA()) {
    case TEXT_VAR:
      text = static_cast<const TextVar*>(value)->getString();
      break;
    case LANGTEXT_VAR:
      text = static_cast<const LangTextVar*>(value)->getValue().getText();
      break;
    default:
      text = value->formatValue();
      break;
  }
  // One text ends at its first zero byte, as on the wire.
  text.resize(std::strlen(text.c_str()));
  return text;
}

// Each entry of an array value as `read` gives it; none for a value that is
// no array.
template <typename Read>
auto entriesOf(const Variable* value, Read read) {
  std::vector<decltype(read(value))> entries;
  if (value == nullptr || value->isA() != DYN_VAR) return entries;
  const auto* dyn = static_cast<const DynVar*>(value);
  entries.reserve(dyn->getArrayLength());
  // One result per entry keeps the positions; numberOf and textOf both accept a null entry and
  // give zero or an empty text for it.
  for (std::size_t i = 0; i < dyn->getArrayLength(); ++i) entries.push_back(read(dyn->getAt(i)));
  return entries;
}

std::vector<const Variable*> entriesOf(const Variable* value) {
  return entriesOf(value, [](const Variable* entry) { return entry; });
}
std::vector<Number> numbersOf(const Variable* value) { return entriesOf(value, numberOf); }
std::vector<std::string> textsOf(const Variable* value) { return entriesOf(value, textOf); }

template <typename T>
void append(std::vector<std::uint8_t>& out, T v) {
  // The old size is noted before the resize, and data() is asked for after it because growing may
  // move the buffer. The copy uses the machine's own byte order, which read relies on in turn.
  const std::size_t at = out.size();
  out.resize(at + sizeof(T));
  std::memcpy(out.data() + at, &v, sizeof(T));
}

float toFloat(double d) {
  // Beyond the float range the value becomes an infinity, as IEEE rounding
  // gives, without relying on an out-of-range conversion.
  if (d > std::numeric_limits<float>::max()) return std::numeric_limits<float>::infinity();
  if (d < -std::numeric_limits<float>::max()) return -std::numeric_limits<float>::infinity();
  // A NaN fails both tests above and passes through the cast as a NaN.
  return static_cast<float>(d);
}

// Signed and unsigned values share this, since a narrower width just keeps the low bits: 300 in
// one byte becomes 44. A width other than 1, 2 or 4 is written as eight bytes.
void appendInteger(std::vector<std::uint8_t>& out, std::uint64_t bits, std::int32_t width) {
  switch (width) {
    case 1:
      append(out, static_cast<std::uint8_t>(bits));
      break;
    case 2:
      append(out, static_cast<std::uint16_t>(bits));
      break;
    case 4:
      append(out, static_cast<std::uint32_t>(bits));
      break;
    default:
      append(out, bits);
      break;
  }
}

// One scalar (or one array entry) in its layout.
void appendScalar(std::vector<std::uint8_t>& out, const FieldLayout& layout, const Number& n) {
  switch (layout.repr) {
    case WireRepr::Signed:
      appendInteger(out, static_cast<std::uint64_t>(n.i), layout.width);
      break;
    case WireRepr::Unsigned:
      appendInteger(out, n.u, layout.width);
      break;
    case WireRepr::Real:
      if (layout.width == 4) {
        append(out, toFloat(n.d));
      } else {
        append(out, n.d);
      }
      break;
    case WireRepr::Boolean:
      // The double is tested too, because 0.5 has an integer view of 0 but must count as true.
      appendInteger(out, n.u != 0 || n.d != 0 ? 1 : 0, layout.width);
      break;
    case WireRepr::Byte:
      append(out, static_cast<std::uint8_t>(n.u));
      break;
    case WireRepr::Seconds:
      // Clamped before the cast; a negative time would otherwise turn into a huge count.
      appendInteger(out, static_cast<std::uint64_t>(std::max<std::int64_t>(n.i, 0)), layout.width);
      break;
    default:
      break;
  }
}

// A text field: the text and its zero; with a count N exactly N bytes. A
// one-byte field keeps the first character unless `alwaysCut` (LangString).
void encodeText(const std::string& text, std::int32_t count, bool alwaysCut, EncodedValue& out) {
  std::size_t keep = text.size();
  if (count > 0) {
    const auto limit = static_cast<std::size_t>(count - 1);
    // With count 4, "abcde" keeps "abc" and leaves the fourth byte for the zero. With count 1 the
    // limit is 0: "abc" then keeps "a", or nothing when alwaysCut is set.
    if (keep > limit) keep = (count == 1 && !alwaysCut) ? 1 : limit;
  }
  out.bytes.assign(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(keep));
  // Without a count the bound is keep + 1, so the zero is always added. With one, only a one-byte
  // field that kept its character goes without. A short text gets a single zero here and leaves
  // the rest of the field to the zero fill.
  if (out.bytes.size() < static_cast<std::size_t>(count > 0 ? count : keep + 1)) {
    out.bytes.push_back(0);
  }
  out.fieldLength = count > 0 ? count : static_cast<std::int32_t>(out.bytes.size());
}

void encodeTextList(const std::vector<std::string>& texts, std::int32_t count, EncodedValue& out) {
  out.bytes.clear();
  for (const std::string& text : texts) {
    out.bytes.insert(out.bytes.end(), text.begin(), text.end());
    out.bytes.push_back(0);
  }
  if (count > 0) {
    // Cut so that the field's last byte is a zero.
    const auto limit = static_cast<std::size_t>(count - 1);
    // With count 5, "ab" and "cd" make six bytes including their zeros and are cut to four: a, b,
    // zero, c. The fifth byte of the field comes from the zero fill.
    if (out.bytes.size() > limit) out.bytes.resize(limit);
    out.fieldLength = count;
  } else {
    out.fieldLength = static_cast<std::int32_t>(out.bytes.size());
  }
}

// The count is in entries, not bytes: three entries of width 4 under count 10 give 12 bytes and a
// field length of 40. Surplus entries are dropped from the end. The list is taken by value because
// it may be shortened here.
void encodeArray(std::vector<Number> entries, const FieldLayout& layout, std::int32_t count,
                 EncodedValue& out) {
  out.bytes.clear();
  if (count > 0 && entries.size() > static_cast<std::size_t>(count)) {
    entries.resize(static_cast<std::size_t>(count));
  }
  out.bytes.reserve(entries.size() * static_cast<std::size_t>(layout.width));
  for (const Number& entry : entries) appendScalar(out.bytes, layout, entry);
  if (count > 0) {
    // Multiplied in 64 bits because encodeItemOf lets a count reach the int32 maximum, which times
    // the width would overflow 32 bits.
    const std::int64_t field = static_cast<std::int64_t>(count) * layout.width;
    out.fieldLength = static_cast<std::int32_t>(
        std::min<std::int64_t>(field, std::numeric_limits<std::int32_t>::max()));
  } else {
    out.fieldLength = static_cast<std::int32_t>(out.bytes.size());
  }
}

template <typename T>
T read(const std::uint8_t* at) {
  T v{};
  // Copied rather than cast, as the stored bytes need not be aligned for T.
  std::memcpy(&v, at, sizeof(T));
  return v;
}

// One number as appendScalar laid it out, read back into the form numberOf
// gives, so that laying it out again matches laying out the value itself.
Number readNumber(const FieldLayout& layout, const std::uint8_t* at) {
  // Apart from Byte, a width other than 8 is read as four bytes. The layouts used before the
  // format is known must therefore be 4 or 8 wide here; a narrower one would be read past its
  // entry.
  switch (layout.repr) {
    case WireRepr::Signed:
      return layout.width == 8 ? fromSigned(read<std::int64_t>(at))
                               : fromSigned(read<std::int32_t>(at));
    case WireRepr::Seconds:
      // Four bytes hold the low half of a count that was never negative.
      return layout.width == 8 ? fromSigned(read<std::int64_t>(at))
                               : fromUnsigned(read<std::uint32_t>(at));
    case WireRepr::Real: {
      const double d = layout.width == 8 ? read<double>(at) : read<float>(at);
      // Same derivation as the float case of numberOf, so a real relayed into an integer field
      // gives the same integer.
      const std::int64_t i = saturatedInteger(d);
      return {i, static_cast<std::uint64_t>(i), d};
    }
    case WireRepr::Byte:
      return fromUnsigned(read<std::uint8_t>(at));
    default:  // Unsigned, Boolean
      return layout.width == 8 ? fromUnsigned(read<std::uint64_t>(at))
                               : fromUnsigned(read<std::uint32_t>(at));
  }
}

std::vector<Number> numbersIn(std::span<const std::uint8_t> bytes, const FieldLayout& layout) {
  std::vector<Number> numbers;
  const auto width = static_cast<std::size_t>(layout.width);
  // A width of 0 would never advance, so it yields no numbers. An incomplete entry at the end is
  // left out: 10 bytes at width 4 give two numbers.
  for (std::size_t at = 0; width > 0 && at + width <= bytes.size(); at += width) {
    numbers.push_back(readNumber(layout, bytes.data() + at));
  }
  return numbers;
}

// The zero-ended texts back to back in bytes (at least one, maybe empty).
std::vector<std::string> textsIn(std::span<const std::uint8_t> bytes) {
  // Starting with one text lets relayValue call front() even when there are no bytes.
  std::vector<std::string> texts(1);
  for (std::size_t at = 0; at < bytes.size(); ++at) {
    if (bytes[at] != 0) {
      texts.back().push_back(static_cast<char>(bytes[at]));
    } else if (at + 1 < bytes.size()) {
      // A zero opens another text only if bytes follow it, so the closing zero adds none: "ab",
      // zero, zero gives "ab" and one empty text.
      texts.emplace_back();
    }
  }
  return texts;
}

void appendFormatted(std::string& out, const char* pattern, auto value) {
  char text[512];
  const int n = std::snprintf(text, sizeof text, pattern, value);
  // snprintf returns the length it wanted, which may exceed the buffer, so the append is bounded
  // to the 511 characters that can be there.
  if (n > 0) out.append(text, static_cast<std::size_t>(std::min<int>(n, sizeof text - 1)));
}

// One number of a text-mode value, followed by `separator`. Unsigned values
// above 2^31 stay positive; times before 1970 show as 0.
void appendNumberText(std::string& out, TextRender render, const Number& n, const char* separator) {
  switch (render) {
    case TextRender::Signed:
      appendFormatted(out, "%lld", static_cast<long long>(n.i));
      break;
    case TextRender::Unsigned:
      appendFormatted(out, "%llu", static_cast<unsigned long long>(n.u));
      break;
    case TextRender::Real:
      appendFormatted(out, "%1.3f", n.d);
      break;
    case TextRender::Seconds:
      appendFormatted(out, "%lld", static_cast<long long>(std::max<std::int64_t>(n.i, 0)));
      break;
    default:
      break;
  }
  out += separator;
}

}  // namespace

EncodeItem encodeItemOf(std::optional<std::string_view> item) {
  EncodeItem result;
  if (!item || item->empty()) return result;
  result.letter = item->front();
  std::int64_t count = 0;
  // Digits start at index 2, past the letter and the character after it: "C:20" gives letter C and
  // count 20, while "C" alone gives count 0, which the encoders take as no count. The first
  // non-digit ends the number.
  for (std::size_t i = 2; i < item->size(); ++i) {
    const char c = (*item)[i];
    if (c < '0' || c > '9') break;
    // Capped at every digit, so even a very long number cannot overflow the 64-bit product.
    count =
        std::min<std::int64_t>(count * 10 + (c - '0'), std::numeric_limits<std::int32_t>::max());
  }
  result.count = static_cast<std::int32_t>(count);
  return result;
}

bool encodeValue(std::int32_t code, const Variable* value, EncodeItem item, LangText& langText,
                 EncodedValue& out) {
  out.bytes.clear();
  out.fieldLength = 0;
  // The output is already cleared, so a caller that ignores the result sees an empty field and not
  // the previous value.
  if (elementType(code) == nullptr) return false;
  const FieldLayout layout = fieldLayout(code, item.letter);
  switch (layout.repr) {
    case WireRepr::Text:
      encodeText(textOf(value), item.count, false, out);
      return true;
    case WireRepr::LangText:
      if (value != nullptr && value->isA() == LANGTEXT_VAR) {
        // Only a value that is itself multi-language reaches langText; in all other cases the
        // caller's object is left as it was.
        langText = static_cast<const LangTextVar*>(value)->getValue();
        encodeText(langText.getText(), item.count, true, out);
      } else {
        encodeText(textOf(value), item.count, true, out);
      }
      return true;
    case WireRepr::TextList:
      encodeTextList(textsOf(value), item.count, out);
      return true;
    default:
      break;
  }
  if (layout.perEntry) {
    encodeArray(numbersOf(value), layout, item.count, out);
  } else {
    // A scalar ignores the item's count; its field is as long as the bytes its layout wrote.
    appendScalar(out.bytes, layout, numberOf(value));
    out.fieldLength = static_cast<std::int32_t>(out.bytes.size());
  }
  return true;
}

EncodeItem unformattedItem(std::int32_t code) {
  const ElementType* row = elementType(code);
  // Count 0 means that nothing is cut. An unknown code gets letter 0, and encodeValue then refuses
  // it by its code.
  return {row ? row->unformattedLetter : '\0', 0};
}

bool relayValue(std::int32_t code, const std::uint8_t* bytes, std::int32_t size, EncodeItem item,
                EncodedValue& out) {
  out.bytes.clear();
  out.fieldLength = 0;
  if (elementType(code) == nullptr) return false;
  // Null bytes or a negative size are taken as nothing stored.
  const std::span<const std::uint8_t> stored(
      bytes, bytes ? static_cast<std::size_t>(std::max(size, 0)) : 0);
  // The source layout is worked out again from the code alone, so the bytes must have been laid
  // out under this same code and its unformatted item.
  const FieldLayout from = fieldLayout(code, unformattedItem(code).letter);
  const FieldLayout to = fieldLayout(code, item.letter);
  // The stored layout decides here, because it tells how the bytes must be read; the new item then
  // only sets where a text is cut.
  switch (from.repr) {
    case WireRepr::Text:
      encodeText(textsIn(stored).front(), item.count, false, out);
      return true;
    case WireRepr::LangText:
      encodeText(textsIn(stored).front(), item.count, true, out);
      return true;
    case WireRepr::TextList:
      // textsIn gives at least one text, so an empty list is singled out. Otherwise it would come
      // back as one empty text and gain a zero byte.
      encodeTextList(stored.empty() ? std::vector<std::string>{} : textsIn(stored), item.count,
                     out);
      return true;
    default:
      break;
  }
  std::vector<Number> numbers = numbersIn(stored, from);
  if (to.perEntry) {
    encodeArray(std::move(numbers), to, item.count, out);
  } else {
    // Nothing stored lays out as zero, as a null value does in encodeValue.
    appendScalar(out.bytes, to, numbers.empty() ? Number{} : numbers.front());
    out.fieldLength = static_cast<std::int32_t>(out.bytes.size());
  }
  return true;
}

std::string renderValueText(std::int32_t code, const Variable* value) {
  const ElementType* row = elementType(code);
  if (row == nullptr || row->render == TextRender::None) return {};
  if (row->render == TextRender::Text) return textOf(value);
  std::string text;
  if (row->group != TypeGroup::Array) {
    // A null scalar still renders, as "0" or "0.000", whereas a null or non-array value for an
    // array code renders as an empty text.
    appendNumberText(text, row->render, numberOf(value), "");
    return text;
  }
  for (const Variable* e : entriesOf(value)) appendNumberText(text, row->render, numberOf(e), " ");
  return text;
}

std::int32_t textRoom(std::int32_t code, std::int32_t valueLength) {
  const ElementType* row = elementType(code);
  if (row == nullptr || row->render == TextRender::None) return 0;
  if (row->render == TextRender::Text) return valueLength;
  // The layout length stands in for the number of entries at four bytes each: 12 bytes reserve
  // three times the row's room, and an empty array reserves none.
  if (row->group == TypeGroup::Array) return row->textRoom * (valueLength / 4);
  return row->textRoom;
}
