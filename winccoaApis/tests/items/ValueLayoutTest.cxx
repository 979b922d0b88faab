// The encoder's layout of platform values and the text-mode rendering.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "items/Format.hxx"
#include "items/ValueLayout.hxx"

namespace {

// Two lowercase digits per byte with a leading zero, so the bytes fe and 01 give "fe01"; the third
// char of the buffer holds the terminator.
std::string hexOf(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  char two[3];
  for (std::uint8_t b : bytes) {
    std::snprintf(two, sizeof two, "%02x", b);
    out += two;
  }
  return out;
}

// Converts each argument to V and appends it in argument order. Without arguments it gives a dyn
// value with no entries. The type passed must be the dyn type that belongs to V.
template <typename V, typename... T>
std::shared_ptr<Variable> dyn(VariableType type, T... values) {
  auto d = std::make_shared<DynVar>(type);
  (d->append(V(values)), ...);
  return d;
}

std::shared_ptr<Variable> text(const char* t) { return std::make_shared<TextVar>(t); }
// The second argument of PVSSTime is nonzero on purpose of comparison: the expected bytes and
// texts hold the seconds alone, so the encoder must drop it.
std::shared_ptr<Variable> time(std::int64_t seconds) {
  return std::make_shared<TimeVar>(PVSSTime(seconds, 500000000));
}

struct LayoutCase {
  const char* what;
  std::int32_t code;
  std::shared_ptr<Variable> value;
  // No value means that no format item is given, and the code's own width applies.
  std::optional<std::string_view> item;
  // Holds only the bytes written, without padding: "ab" under C:8 gives 616200, three bytes, in a
  // field of 8.
  const char* hex;  // the value's bytes (machine order of a little-endian host)
  std::int32_t field;
};

// Only tests that compare encoded bytes or records use this fixture; the parsing and text
// rendering tests below are plain tests and run on either byte order.
class ValueLayout : public ::testing::Test {
 protected:
  // Skipping in SetUp keeps the test body from running on a host whose byte order would make the
  // hex texts differ.
  void SetUp() override {
    if constexpr (std::endian::native != std::endian::little) {
      GTEST_SKIP() << "expected bytes are written for a little-endian host";
    }
  }
};

// Each case is laid out in two ways that must agree: directly under its format item, and first
// without the item and then relayed under it.
TEST_F(ValueLayout, EveryCodeByLetterAndCount) {
  // The letter sets the width and the count limits the field. "abcdef" under C:4 keeps three
  // characters and a zero. Under C:1 a String keeps its first character, but a LangString keeps
  // only the zero. Five ints under I:3 are cut to 12 bytes; under I:8 they fill 20 bytes of a
  // 32-byte field. S narrows a Bool to 16 bits but leaves an Int at 32. A float of 1e300 becomes
  // infinity in 32 bits, and a time before 1970 becomes 0.
  const std::vector<LayoutCase> cases = {
      {"String with zero", TYPE_STRING, text("abc"), std::nullopt, "61626300", 4},
      {"String cut by C:4", TYPE_STRING, text("abcdef"), "C:4", "61626300", 4},
      {"String padded by C:8", TYPE_STRING, text("ab"), "C:8", "616200", 8},
      {"String C:5 of ten characters", TYPE_STRING, text("0123456789"), "C:5", "3031323300", 5},
      {"String in one byte keeps its first character", TYPE_STRING, text("xyz"), "C:1", "78", 1},
      {"empty String", TYPE_STRING, text(""), std::nullopt, "00", 1},
      {"Int", TYPE_INT, std::make_shared<IntegerVar>(-2), std::nullopt, "feffffff", 4},
      {"Int under X is sign-extended", TYPE_INT, std::make_shared<IntegerVar>(-2), "X:1",
       "feffffffffffffff", 8},
      {"Int under S keeps 32 bits", TYPE_INT, std::make_shared<IntegerVar>(7), "S:1", "07000000",
       4},
      {"UInt under X is zero-extended", TYPE_UINT, std::make_shared<UIntegerVar>(0xfffffffe), "X:1",
       "feffffff00000000", 8},
      {"Bitfield", TYPE_BITFIELD, std::make_shared<Bit32Var>(0x80000001), "I:1", "01000080", 4},
      {"Bool under C", TYPE_BOOL, std::make_shared<BitVar>(true), "C:1", "01", 1},
      {"Bool under S", TYPE_BOOL, std::make_shared<BitVar>(true), "S:1", "0100", 2},
      {"Bool without item", TYPE_BOOL, std::make_shared<BitVar>(true), std::nullopt, "01000000", 4},
      {"Char", TYPE_CHAR, std::make_shared<CharVar>(0x41), "C:1", "41", 1},
      {"Float as 32 bits", TYPE_FLOAT, std::make_shared<FloatVar>(1.5), "F:1", "0000c03f", 4},
      {"Float under D", TYPE_FLOAT, std::make_shared<FloatVar>(1.5), "D:1", "000000000000f83f", 8},
      {"Float beyond the float range", TYPE_FLOAT, std::make_shared<FloatVar>(1e300), "F:1",
       "0000807f", 4},
      {"Time", TYPE_TIME, time(0x01020304), "I:1", "04030201", 4},
      {"Time under X", TYPE_TIME, time(0x0102030405), "X:1", "0504030201000000", 8},
      {"Time before 1970", TYPE_TIME, time(-5), "I:1", "00000000", 4},
      {"Long", TYPE_LONG, std::make_shared<LongVar>(-1), std::nullopt, "ffffffffffffffff", 8},
      {"Long under I keeps the low 32 bits", TYPE_LONG,
       std::make_shared<LongVar>(0x0000000500000006), "I:1", "06000000", 4},
      {"ULong", TYPE_ULONG, std::make_shared<ULongVar>(0x0102030405060708), "X:1",
       "0807060504030201", 8},
      {"Bitfield64 under I", TYPE_BITFIELD64, std::make_shared<Bit64Var>(0xffffffff00000001), "I:1",
       "01000000", 4},
      {"DynInt", TYPE_DYN_INT, dyn<IntegerVar>(DYNINTEGER_VAR, 1, 2), "I", "0100000002000000", 8},
      {"DynInt of five under I:3", TYPE_DYN_INT, dyn<IntegerVar>(DYNINTEGER_VAR, 1, 2, 3, 4, 5),
       "I:3", "010000000200000003000000", 12},
      {"DynInt of five under I:8", TYPE_DYN_INT, dyn<IntegerVar>(DYNINTEGER_VAR, 1, 2, 3, 4, 5),
       "I:8", "0100000002000000030000000400000005000000", 32},
      {"empty DynInt", TYPE_DYN_INT, dyn<IntegerVar>(DYNINTEGER_VAR), "I", "", 0},
      {"DynFloat under D", TYPE_DYN_FLOAT, dyn<FloatVar>(DYNFLOAT_VAR, 1.5), "D",
       "000000000000f83f", 8},
      {"DynFloat", TYPE_DYN_FLOAT, dyn<FloatVar>(DYNFLOAT_VAR, 1.5, -2.0), "F", "0000c03f000000c0",
       8},
      {"DynBool under C", TYPE_DYN_BOOL, dyn<BitVar>(DYNBIT_VAR, true, false, true), "C", "010001",
       3},
      {"DynBool under C:4 counts entries", TYPE_DYN_BOOL, dyn<BitVar>(DYNBIT_VAR, true), "C:4",
       "01", 4},
      {"DynBool", TYPE_DYN_BOOL, dyn<BitVar>(DYNBIT_VAR, true), "I", "01000000", 4},
      {"DynBool under S:3 in 16 bits", TYPE_DYN_BOOL, dyn<BitVar>(DYNBIT_VAR, true, false, true),
       "S:3", "010000000100", 6},
      {"DynChar", TYPE_DYN_CHAR, dyn<CharVar>(DYNCHAR_VAR, 0x61, 0x62), "C", "6162", 2},
      {"DynUInt", TYPE_DYN_UINT, dyn<UIntegerVar>(DYNUINTEGER_VAR, 0xffffffffu), "I", "ffffffff",
       4},
      {"BynBitfield", TYPE_DYN_BITFIELD, dyn<Bit32Var>(DYNBIT32_VAR, 3u), "I", "03000000", 4},
      {"DynTime keeps 32 bits", TYPE_DYN_TIME, dyn<TimeVar>(DYNTIME_VAR, PVSSTime(0x0100000002, 0)),
       "I", "02000000", 4},
      {"DynLong", TYPE_DYN_LONG, dyn<LongVar>(DYNLONG_VAR, -1), "X", "ffffffffffffffff", 8},
      {"DynLong under I:2 keeps the low 32 bits", TYPE_DYN_LONG,
       dyn<LongVar>(DYNLONG_VAR, -7, 0x0000000500000008), "I:2", "f9ffffff08000000", 8},
      {"DynULong under L", TYPE_DYN_ULONG, dyn<ULongVar>(DYNULONG_VAR, 2u), "L", "02000000", 4},
      {"DynULong", TYPE_DYN_ULONG, dyn<ULongVar>(DYNULONG_VAR, 2u), "X", "0200000000000000", 8},
      {"BynBitfield64", TYPE_DYN_BITFIELD64, dyn<Bit64Var>(DYNBIT64_VAR, 1u), "X",
       "0100000000000000", 8},
      {"DynString", TYPE_DYN_STRING, dyn<TextVar>(DYNTEXT_VAR, "ab", "c"), "C", "6162006300", 5},
      {"DynString cut by C:4, the last byte zero", TYPE_DYN_STRING,
       dyn<TextVar>(DYNTEXT_VAR, "ab", "cd"), "C:4", "616200", 4},
      {"LangString", TYPE_LANG_STRING, std::make_shared<LangTextVar>(LangText("hallo")), "C",
       "68616c6c6f00", 6},
      {"LangString in one byte holds the zero", TYPE_LANG_STRING,
       std::make_shared<LangTextVar>(LangText("hallo")), "C:1", "00", 1},
      // A value of another class is read as the nearest thing the code carries.
      {"Int from a text", TYPE_INT, text("12"), std::nullopt, "00000000", 4},
      {"DynInt from a scalar", TYPE_DYN_INT, std::make_shared<IntegerVar>(3), "I", "", 0},
      {"Int from a NaN float", TYPE_INT, std::make_shared<FloatVar>(std::nan("")), std::nullopt,
       "00000000", 4},
  };
  for (const auto& c : cases) {
    LangText langText;
    EncodedValue out;
    // Must return true even when the value's class does not fit the code, as with an Int read from
    // a text, which gives zero bytes.
    EXPECT_TRUE(encodeValue(c.code, c.value.get(), encodeItemOf(c.item), langText, out)) << c.what;
    EXPECT_EQ(hexOf(out.bytes), c.hex) << c.what;
    EXPECT_EQ(out.fieldLength, c.field) << c.what;
    // Bytes may be fewer than the field, as in the 20 of 32 above, but more would run into the
    // next element's field.
    EXPECT_LE(static_cast<std::int32_t>(out.bytes.size()), out.fieldLength) << c.what;
    // Laid out before the format was known, then again under the item:
    // the same bytes as laid out under the item at once.
    EncodedValue unformatted, again;
    // Stands for a value that arrives before the format is known, so it must keep whatever a later
    // item can ask for: the same five ints have to serve both I:3 and I:8.
    encodeValue(c.code, c.value.get(), unformattedItem(c.code), langText, unformatted);
    // Without a count there is nothing to pad, so the field is exactly as long as the bytes.
    EXPECT_EQ(unformatted.fieldLength, static_cast<std::int32_t>(unformatted.bytes.size()))
        << c.what;
    // Gets the code and the bytes but no Variable. The code is what tells it to sign-extend an Int
    // of -2 under X:1 to feffffffffffffff, but to zero-extend a UInt with the same low bytes.
    EXPECT_TRUE(relayValue(c.code, unformatted.bytes.data(),
                           static_cast<std::int32_t>(unformatted.bytes.size()),
                           encodeItemOf(c.item), again))
        << c.what;
    EXPECT_EQ(hexOf(again.bytes), c.hex) << c.what << " laid out again";
    EXPECT_EQ(again.fieldLength, c.field) << c.what << " laid out again";
  }
}

TEST_F(ValueLayout, ACodeWithoutLayoutGivesAnEmptyValue) {
  LangText langText;
  EncodedValue out;
  // An ordinary Int, so the refusal below can only come from the code.
  IntegerVar value(1);
  // A refused code returns false and leaves no bytes and a field of 0, so nothing would be added
  // to a buffer.
  EXPECT_FALSE(encodeValue(23, &value, {}, langText, out));
  EXPECT_TRUE(out.bytes.empty());
  EXPECT_EQ(out.fieldLength, 0);
}

// Besides the bytes in out, encoding a LangString fills the caller's LangText, from which the text
// can be read afterwards.
TEST_F(ValueLayout, TheMultiLanguageTextIsKeptInTheRecord) {
  LangText langText;
  EncodedValue out;
  LangTextVar value(LangText("wert"));
  ASSERT_TRUE(encodeValue(TYPE_LANG_STRING, &value, {}, langText, out));
  EXPECT_STREQ(langText.getText(), "wert");
}

// The letter stands before the colon and the count after it. A missing or unreadable count gives
// 0, as for "I", "X:" and "F:x", and one too large for 32 bits is held at 2147483647 instead of
// wrapping.
TEST(EncodeItem, LetterAndCountAsTheEncoderReadsThem) {
  struct Case {
    std::optional<std::string_view> item;
    char letter;
    std::int32_t count;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 0, 0}, {"", 0, 0},      {"I", 'I', 0},
      {"I:3", 'I', 3},      {"L:2", 'L', 2}, {"C:12", 'C', 12},
      {"X:", 'X', 0},       {"F:x", 'F', 0}, {"C:99999999999", 'C', 2147483647},
  };
  for (const auto& c : cases) {
    const EncodeItem item = encodeItemOf(c.item);
    EXPECT_EQ(item.letter, c.letter) << c.item.value_or("(none)");
    EXPECT_EQ(item.count, c.count) << c.item.value_or("(none)");
  }
}

// Numbers are written in decimal and floats with three decimals, so 2.5 gives "2.500". A Bool
// gives 1 and a time its whole seconds. Each entry of a dyn value is followed by a space, the last
// one too, so 1 and -2 give "1 -2 ".
TEST(TextMode, ValuesRenderedWhateverTheirLayout) {
  struct Case {
    std::int32_t code;
    std::shared_ptr<Variable> value;
    const char* text;
  };
  // 3000000000 does not fit a signed 32-bit number and -5000000000 does not fit 32 bits at all, so
  // a rendering through a narrower type would show up here.
  const std::vector<Case> cases = {
      {TYPE_INT, std::make_shared<IntegerVar>(42), "42"},
      {TYPE_UINT, std::make_shared<UIntegerVar>(3000000000u), "3000000000"},
      {TYPE_BOOL, std::make_shared<BitVar>(true), "1"},
      {TYPE_FLOAT, std::make_shared<FloatVar>(2.5), "2.500"},
      {TYPE_STRING, text("open"), "open"},
      {TYPE_TIME, time(1700000000), "1700000000"},
      {TYPE_LONG, std::make_shared<LongVar>(-5000000000), "-5000000000"},
      {TYPE_DYN_INT, dyn<IntegerVar>(DYNINTEGER_VAR, 1, -2), "1 -2 "},
      {TYPE_DYN_FLOAT, dyn<FloatVar>(DYNFLOAT_VAR, 0.5), "0.500 "},
      {TYPE_CHAR, std::make_shared<CharVar>(65), ""},
      {TYPE_DYN_STRING, dyn<TextVar>(DYNTEXT_VAR, "a"), ""},
  };
  // The message carries the type code, which identifies the failing case because no code occurs
  // twice in the table.
  for (const auto& c : cases) EXPECT_EQ(renderValueText(c.code, c.value.get()), c.text) << c.code;
}

// A String keeps its own length, and the number codes get four times their layout size. An Int
// gets 16 bytes for at most 11 characters, and a Long 32 for at most 20. Three dyn ints get 48,
// enough for 12 characters each with the space. Char and DynString, which have no text rendering,
// get 0.
TEST(TextMode, RoomByCode) {
  EXPECT_EQ(textRoom(TYPE_STRING, 9), 9);
  EXPECT_EQ(textRoom(TYPE_INT, 4), 16);
  EXPECT_EQ(textRoom(TYPE_LONG, 8), 32);
  EXPECT_EQ(textRoom(TYPE_DYN_INT, 12), 48);
  EXPECT_EQ(textRoom(TYPE_DYN_STRING, 12), 0);
  EXPECT_EQ(textRoom(TYPE_CHAR, 1), 0);
}

}  // namespace
