// The decoder of received Tav data: one table of (element types, format,
// data) and what each element takes from it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "items/Format.hxx"
#include "receive/Decoder.hxx"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies the values' memory as it stands, so the bytes have the byte order of the machine that
// runs the test. T must be a plain number type, since padding or pointers would end up in the test
// data.
template <typename T>
Bytes bytesOf(std::initializer_list<T> values) {
  Bytes out;
  for (T v : values) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
    // The bytes are copied before the next turn of the loop, because p points into v, which is
    // gone by then.
    out.insert(out.end(), p, p + sizeof v);
  }
  return out;
}
// These wrappers fix the field width. Called directly, bytesOf({7}) would deduce int and give 4
// bytes where a 64-bit field needs 8; i64({7}) gives 8.
Bytes i16(std::initializer_list<std::int16_t> v) { return bytesOf(v); }
Bytes i32(std::initializer_list<std::int32_t> v) { return bytesOf(v); }
Bytes u32(std::initializer_list<std::uint32_t> v) { return bytesOf(v); }
Bytes i64(std::initializer_list<std::int64_t> v) { return bytesOf(v); }
Bytes u64(std::initializer_list<std::uint64_t> v) { return bytesOf(v); }
Bytes f32(std::initializer_list<float> v) { return bytesOf(v); }
Bytes f64(std::initializer_list<double> v) { return bytesOf(v); }
// Zero bytes inside the text are kept, because std::string carries its length. raw("ab") is 2
// bytes without terminator, so a row that wants the terminator builds its string with an explicit
// length, such as std::string("ab\0", 3).
Bytes raw(const std::string& text) { return Bytes(text.begin(), text.end()); }
// Joins the parts without padding, so a field may start at an odd offset: after i32({4}) and
// "ab\0" the float of that row starts at byte 7.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// What one call of decodeField must give. The elements of a row are decoded in order from the same
// buffer, so each one depends on what those before it took from the format and the data.
struct Element {
  std::int32_t type;
  // An empty Bytes is not the same as nullopt: the DynInt decoded from no data at all still queues
  // a value, one of zero bytes.
  std::optional<Bytes> value;  // nullopt: nothing queued
  // Stays 0 for a scalar. For a DynString it is the number of texts, not of bytes: "a\0b\0" counts
  // 2.
  std::int32_t count;          // entries of a dynamic value
  // Bytes taken from the input, which can differ from the size of the value: a Float under F uses
  // 4 bytes and queues an 8-byte double.
  std::int32_t consumed;
  std::optional<int> error = std::nullopt;
  // Compared only when the expected error is TYPE_ERROR_WRONG_TYPE; a letter given with another
  // error is not checked.
  char letter = 0;
};

struct Case {
  const char* title;
  const char* format;  // null: a buffer without format (the configured default)
  Bytes data;
  // Need not use up the data or the format: the loop stops after the last element listed and does
  // not check what is left.
  std::vector<Element> elements;
};

// Most rows differ from a neighbour in one detail. With "I:1;I" over 14 bytes, the Int leaves 10,
// and the DynInt takes two whole fields, 8 bytes, leaving 2. The DynTime row has 6 bytes and takes
// all of them for one entry. The Bool under S expects 0 from 0x0100, its first byte in memory,
// which holds only where the low byte comes first.
const std::vector<Case> kCases = {
    {"ints, a float widened and a text",
     "I:2;F:1;C",
     cat({i32({1, 2}), f32({1.5F}), raw(std::string("abc\0", 4))}),
     {{TYPE_INT, i32({1}), 0, 4},
      {TYPE_INT, i32({2}), 0, 4},
      {TYPE_FLOAT, f64({1.5}), 0, 4},
      {TYPE_STRING, raw(std::string("abc\0", 4)), 0, 4}}},
    {"a repeated item serves an Int, the rest is the DynInt's count",
     "I:3",
     i32({7, 8, 9}),
     {{TYPE_INT, i32({7}), 0, 4}, {TYPE_DYN_INT, i32({8, 9}), 2, 8}}},
    {"a text field of an Int: wrong type, still read",
     "C",
     raw(std::string("42\0", 3)),
     {{TYPE_INT, i32({42}), 0, 3, TYPE_ERROR_WRONG_TYPE, 'C'}}},
    {"a counted text field of an Int takes its count",
     "C:8",
     raw(std::string("42\0\0\0\0\0\0", 8)),
     {{TYPE_INT, i32({42}), 0, 8, TYPE_ERROR_WRONG_TYPE, 'C'}}},
    {"a text field without a number queues nothing",
     "C",
     raw(std::string("ab\0", 3)),
     {{TYPE_INT, std::nullopt, 0, 3, TYPE_ERROR_WRONG_TYPE, 'C'}}},
    {"a Float reads its text field without message",
     "C",
     raw(std::string("2.5\0", 4)),
     {{TYPE_FLOAT, f64({2.5}), 0, 4}}},
    {"a Float under D and under I",
     "D:1;I:1",
     cat({f64({0.25}), i32({-3})}),
     {{TYPE_FLOAT, f64({0.25}), 0, 8}, {TYPE_FLOAT, f64({-3.0}), 0, 4}}},
    {"C:1 for a String uses one byte, the text runs on",
     "C:1;I:1",
     raw(std::string("hi\0", 3)),
     {{TYPE_STRING, raw(std::string("hi\0", 3)), 0, 1},
      {TYPE_INT, std::nullopt, 0, 2, TYPE_ERROR_SIZE_TYPE_MISMATCH}}},
    {"a count-less DynInt takes whole fields of the rest",
     "I:1;I",
     cat({i32({1, 2, 3}), raw("xy")}),
     {{TYPE_INT, i32({1}), 0, 4}, {TYPE_DYN_INT, i32({2, 3}), 2, 8}}},
    {"a count-less item before another one",
     "I:0;F:1",
     i32({4, 5}),
     {{TYPE_DYN_INT, i32({4, 5}), 2, 8, TYPE_ERROR_DYNAMIC_NOT_AT_END}}},
    {"a count-less item ends at its \";\": the next one is reported as for I:0",
     "I;F:1",
     i32({4, 5}),
     {{TYPE_DYN_INT, i32({4, 5}), 2, 8, TYPE_ERROR_DYNAMIC_NOT_AT_END}}},
    {"a text in the middle: the next element gets the next item",
     "I:1;C;F:1",
     cat({i32({4}), raw(std::string("ab\0", 3)), f32({1.5F})}),
     {{TYPE_INT, i32({4}), 0, 4},
      {TYPE_STRING, raw(std::string("ab\0", 3)), 0, 3},
      {TYPE_FLOAT, f64({1.5}), 0, 4}}},
    {"16-bit fields of a DynInt keep their sign",
     "S:2",
     i16({-1, 2}),
     {{TYPE_DYN_INT, i32({-1, 2}), 2, 4}}},
    {"a newline splits the texts of a DynString",
     "C",
     raw(std::string("a\nb\0", 4)),
     {{TYPE_DYN_STRING, raw(std::string("a\0b\0", 4)), 2, 4}}},
    {"a DynString's last text runs to the end of the data",
     "C:10",
     raw("x\ny"),
     {{TYPE_DYN_STRING, raw(std::string("x\0y\0", 4)), 2, 3}}},
    {"a Bool under F is refused",
     "F:1",
     f32({1.0F}),
     {{TYPE_BOOL, std::nullopt, 0, 4, TYPE_ERROR_WRONG_TYPE, 'F'}}},
    {"a Bool without format has no letter",
     nullptr,
     i32({1}),
     {{TYPE_BOOL, std::nullopt, 0, 0, TYPE_ERROR_WRONG_TYPE, 0}}},
    {"Bools take the first byte of C, S and I fields",
     "C:1;S:1;I:1",
     cat({raw("\x01"), i16({0x0100}), i32({2})}),
     {{TYPE_BOOL, raw("\x01"), 0, 1}, {TYPE_BOOL, Bytes{0}, 0, 2}, {TYPE_BOOL, Bytes{2}, 0, 4}}},
    {"Int, UInt, Bitfield, Time and Char fields",
     "S:1;I:3;C:1",
     cat({i16({-2}), u32({0xfffffffe, 0x11, 86400}), raw("z")}),
     {{TYPE_INT, i32({-2}), 0, 2},
      {TYPE_UINT, u32({0xfffffffe}), 0, 4},
      {TYPE_BITFIELD, u32({0x11}), 0, 4},
      {TYPE_TIME, u32({86400}), 0, 4},
      {TYPE_CHAR, raw("z"), 0, 1}}},
    {"Long under X, I and S; ULong under X",
     "X:1;I:1;S:1;X:1",
     cat({i64({-5}), i32({-6}), i16({-7}), u64({~0ULL})}),
     {{TYPE_LONG, i64({-5}), 0, 8},
      {TYPE_LONG, i64({-6}), 0, 4},
      {TYPE_LONG, i64({-7}), 0, 2},
      {TYPE_ULONG, u64({~0ULL}), 0, 8}}},
    {"a Long read from text",
     "C",
     raw(std::string("-9000000000\0", 12)),
     {{TYPE_LONG, i64({-9000000000LL}), 0, 12, TYPE_ERROR_WRONG_TYPE, 'C'}}},
    {"Bitfield64 under I is widened with zeros",
     "I:1;X:1",
     cat({u32({0xffffffff}), u64({1ULL << 63})}),
     {{TYPE_BITFIELD64, u64({0xffffffffULL}), 0, 4}, {TYPE_BITFIELD64, u64({1ULL << 63}), 0, 8}}},
    {"DynFloat of doubles and of floats",
     "D:2;F",
     cat({f64({1.0, 2.0}), f32({3.0F})}),
     {{TYPE_DYN_FLOAT, f64({1.0, 2.0}), 2, 16}, {TYPE_DYN_FLOAT, f64({3.0}), 1, 4}}},
    {"DynBool, DynChar",
     "C:3;C",
     raw(std::string("\x01\x00\x05xyz", 6)),
     {{TYPE_DYN_BOOL, raw(std::string("\x01\x00\x05", 3)), 3, 3},
      {TYPE_DYN_CHAR, raw("xyz"), 3, 3}}},
    {"a DynTime taking the rest uses all of it",
     "I",
     cat({u32({10}), raw("ab")}),
     {{TYPE_DYN_TIME, u32({10}), 1, 6}}},
    {"DynLong, DynULong and BynBitfield64 widths",
     "S:2;X:1;I:1",
     cat({i16({-1, 3}), u64({7}), i32({-2})}),
     {{TYPE_DYN_LONG, i64({-1, 3}), 2, 4},
      {TYPE_DYN_ULONG, u64({7}), 1, 8},
      {TYPE_DYN_BITFIELD64, i64({-2}), 1, 4}}},
    {"DynUInt and BynBitfield",
     "I:1;I:1",
     u32({0x80000000, 3}),
     {{TYPE_DYN_UINT, u32({0x80000000}), 1, 4}, {TYPE_DYN_BITFIELD, u32({3}), 1, 4}}},
    {"LangString has no decoder",
     "C",
     raw(std::string("a\0", 2)),
     {{TYPE_LANG_STRING, std::nullopt, 0, 0, TYPE_ERROR_NOT_IMPLEMENTED},
      {TYPE_STRING, raw(std::string("a\0", 2)), 0, 2}}},
    {"a scalar past the data is skipped",
     "I:1",
     raw("ab"),
     {{TYPE_INT, std::nullopt, 0, 2, TYPE_ERROR_SIZE_TYPE_MISMATCH}}},
    {"an array longer than the data is cut",
     "I:100",
     i32({1, 2}),
     {{TYPE_DYN_INT, i32({1, 2}), 2, 8, TYPE_ERROR_SIZE_TYPE_MISMATCH, 'I'}}},
    {"a saturated count does not overflow",
     "I:99999999999",
     i32({1}),
     {{TYPE_DYN_INT, i32({1}), 1, 4, TYPE_ERROR_SIZE_TYPE_MISMATCH, 'I'}}},
    {"a text without terminator ends with the data",
     "C",
     raw("abc"),
     {{TYPE_STRING, raw(std::string("abc\0", 4)), 0, 3}}},
    {"no data at all: an empty array",
     "C",
     Bytes{},
     {{TYPE_DYN_INT, Bytes{}, 0, 0, TYPE_ERROR_WRONG_TYPE, 'C'}}},
    {"a scalar after the last item keeps its letter",
     "I:2",
     i32({1, 2, 3}),
     {{TYPE_INT, i32({1}), 0, 4}, {TYPE_INT, i32({2}), 0, 4}, {TYPE_INT, i32({3}), 0, 4}}},
    {"the configured default: a text and nothing for the Int",
     nullptr,
     raw(std::string("5\0", 2)),
     {{TYPE_STRING, raw(std::string("5\0", 2)), 0, 2}}},
    {"the configured default of an Int", nullptr, i32({12}), {{TYPE_INT, i32({12}), 0, 4}}},
};

TEST(Decoder, TableOfElementsFormatsAndData) {
  for (const Case& c : kCases) {
    // One state for all elements of a row, since the repetitions left of an item such as "I:3"
    // pass to the next element; a new one per row, so that none reach the next row.
    DecoderState state;
    const char* cursor = c.format;
    const std::uint8_t* at = c.data.data();
    auto remaining = static_cast<std::int32_t>(c.data.size());
    // Reused and never cleared here, so decodeField has to replace the content: after the second
    // Int of "I:2;F:1;C" it must hold 4 bytes, not 8.
    Bytes out;
    for (std::size_t i = 0; i < c.elements.size(); ++i) {
      const Element& e = c.elements[i];
      const std::string where = std::string(c.title) + ", element " + std::to_string(i);
      // The loop never moves the cursor itself; going on to the next item is left to decodeField.
      // The flag i == 0 marks the first element of a buffer.
      DecodedField got = decodeField(state, e.type, at, remaining, cursor, i == 0, out);
      EXPECT_EQ(got.consumed, e.consumed) << where;
      EXPECT_EQ(got.hasValue, e.value.has_value()) << where;
      // Reading an empty optional is undefined, and out means nothing when no value was queued; a
      // mismatch between the two has already been reported above.
      if (e.value && got.hasValue) {
        EXPECT_EQ(out, *e.value) << where;
      }
      EXPECT_EQ(got.count, e.count) << where;
      EXPECT_EQ(got.error.has_value(), e.error.has_value()) << where;
      if (got.error && e.error) {
        EXPECT_EQ(got.error->kind, *e.error) << where;
        if (*e.error == TYPE_ERROR_WRONG_TYPE) {
          EXPECT_EQ(got.error->letter, e.letter) << where;
        }
      }
      // Moves on by what the decoder reported, not by the expected number, as a real caller would.
      // One wrong consumed therefore shifts the later elements of the row, so read the first
      // failure of a row first.
      at += got.consumed;
      remaining -= got.consumed;
    }
  }
}

// Every type code under every letter: the letters a type takes pass without
// message, every other letter gives the wrong-type message with that letter
// (L counts as I), and no element uses more than the data.
TEST(Decoder, EveryTypeUnderEveryLetter) {
  struct Accepts {
    std::int32_t type;
    const char* letters;
  };
  const Accepts table[] = {
      {TYPE_STRING, "C"},      {TYPE_INT, "IS"},
      {TYPE_FLOAT, "FDIC"},    {TYPE_DYN_INT, "IS"},
      {TYPE_DYN_FLOAT, "FD"},  {TYPE_DYN_STRING, "C"},
      {TYPE_BOOL, "CSI"},      {TYPE_DYN_BOOL, "ICS"},
      {TYPE_BITFIELD, "I"},    {TYPE_DYN_BITFIELD, "IS"},
      {TYPE_CHAR, "C"},        {TYPE_DYN_CHAR, "C"},
      {TYPE_UINT, "IS"},       {TYPE_DYN_UINT, "IS"},
      {TYPE_TIME, "I"},        {TYPE_DYN_TIME, "I"},
      {TYPE_LONG, "ISX"},      {TYPE_ULONG, "ISX"},
      {TYPE_DYN_LONG, "ISX"},  {TYPE_DYN_ULONG, "ISX"},
      {TYPE_BITFIELD64, "XI"}, {TYPE_DYN_BITFIELD64, "ISX"},
  };
  // Starts with the text "12" so that a number type read under C finds a number; without one
  // nothing would be queued. The 16 bytes hold two 8-byte fields, so ":2" under X or D raises no
  // size error that would hide the letter check.
  const Bytes data = raw(std::string("12\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 16));
  for (const Accepts& a : table) {
    for (char letter : std::string("CSIXFDL")) {
      for (const char* count : {":1", ":2", ""}) {
        const std::string format = std::string(1, letter) + count;
        const std::string where = std::string(typeName(a.type)) + " under " + format;
        DecoderState state;
        Bytes out;
        // Points into format, which must therefore outlive the call and stay unchanged.
        const char* cursor = format.c_str();
        DecodedField got = decodeField(state, a.type, data.data(), 16, cursor, true, out);
        // The tables list no L, so it is looked up, and expected in the message, as I: "L:1" for a
        // String must report 'I'.
        const char read = letter == 'L' ? 'I' : letter;
        const bool accepted = std::string(a.letters).find(read) != std::string::npos;
        EXPECT_EQ(got.error.has_value(), !accepted) << where;
        if (got.error) {
          EXPECT_EQ(got.error->kind, TYPE_ERROR_WRONG_TYPE) << where;
          EXPECT_EQ(got.error->letter, read) << where;
        }
        // Only the range is checked here; the exact numbers of bytes are in the table of the test
        // above.
        EXPECT_GE(got.consumed, 0) << where;
        EXPECT_LE(got.consumed, 16) << where;
        // Only a Bool refuses to read a field under a wrong letter.
        EXPECT_EQ(got.hasValue, a.type != TYPE_BOOL || accepted) << where;
      }
    }
  }
}

// Unlike the tests above, this one keeps a single state across two buffers, so it shows what the
// flag for the first element has to reset.
TEST(Decoder, EachBufferStartsWithoutRepetitions) {
  DecoderState state;
  Bytes out;
  const Bytes data = i32({1, 2});
  const char* cursor = "I:3";
  decodeField(state, TYPE_INT, data.data(), 8, cursor, true, out);
  // The item stands for three fields and the Int used one, so two are left, although the data
  // holds only one more.
  EXPECT_EQ(state.repeatLeft, 2);
  // A new buffer without format: the repetition is gone, the letter stays.
  const char* none = nullptr;
  DecodedField got = decodeField(state, TYPE_INT, data.data(), 8, none, true, out);
  // If the old repetition still counted, this call would use one of the two and leave 1.
  EXPECT_EQ(state.repeatLeft, 0);
  EXPECT_EQ(state.currentLetter, 0);
  // Without a format the Int still takes a 4-byte field, as in the table's row for the configured
  // default.
  EXPECT_EQ(got.consumed, 4);
  EXPECT_FALSE(got.error);
}

}  // namespace
