#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "items/Format.hxx"

namespace {

struct NameCase {
  std::int32_t code;
  const char* name;
};

// Codes 0 to 22 have names; 23 and the two negative codes check both ends of the range.
// EXPECT_STREQ compares the characters, where EXPECT_EQ would compare two pointers.
TEST(TypeName, NamesEveryCodeAndUnknownOthers) {
  const std::vector<NameCase> cases = {
      {0, "String"},         {1, "Int"},         {2, "Float"},
      {3, "DynInt"},         {4, "DynFloat"},    {5, "DynString"},
      {6, "Bool"},           {7, "DynBool"},     {8, "Bitfield"},
      {9, "BynBitfield"},    {10, "Char"},       {11, "DynChar"},
      {12, "UInt"},          {13, "DynUInt"},    {14, "Time"},
      {15, "DynTime"},       {16, "Long"},       {17, "ULong"},
      {18, "DynLong"},       {19, "DynULong"},   {20, "Bitfield64"},
      {21, "BynBitfield64"}, {22, "LangString"}, {23, "Unknown"},
      {-1, "Unknown"},       {-2, "Unknown"},
  };
  for (const auto& c : cases) EXPECT_STREQ(typeName(c.code), c.name) << c.code;
}

// Shared by the two classification tests. platformType is wide enough for element types, including
// -1, and for the larger attribute values; each test casts it to the parameter type of its
// function.
struct ClassCase {
  long platformType;
  std::int32_t code;
};

TEST(Classification, ElementTypes) {
  const std::vector<ClassCase> cases = {
      {25, TYPE_STRING},
      {21, TYPE_INT},
      {22, TYPE_FLOAT},
      {5, TYPE_DYN_INT},
      {6, TYPE_DYN_FLOAT},
      {9, TYPE_DYN_STRING},
      {23, TYPE_BOOL},
      {7, TYPE_DYN_BOOL},
      {24, TYPE_BITFIELD},
      {8, TYPE_DYN_BITFIELD},
      {19, TYPE_CHAR},
      {3, TYPE_DYN_CHAR},
      {20, TYPE_UINT},
      {4, TYPE_DYN_UINT},
      {26, TYPE_TIME},
      {10, TYPE_DYN_TIME},
      {54, TYPE_LONG},
      {58, TYPE_ULONG},
      {55, TYPE_DYN_LONG},
      {59, TYPE_DYN_ULONG},
      {50, TYPE_BITFIELD64},
      {51, TYPE_DYN_BITFIELD64},
      // Structure nodes.
      {1, TYPE_STRUCTURE},
      {2, TYPE_STRUCTURE},
      {11, TYPE_STRUCTURE},
      {17, TYPE_STRUCTURE},
      {52, TYPE_STRUCTURE},
      {56, TYPE_STRUCTURE},
      {60, TYPE_STRUCTURE},
      // Not carried: no element, a multi-language text element, unknown values.
      {0, TYPE_UNSUPPORTED},
      {42, TYPE_UNSUPPORTED},
      {-1, TYPE_UNSUPPORTED},
      {99, TYPE_UNSUPPORTED},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(codeForElementType(static_cast<int>(c.platformType)), c.code) << c.platformType;
  }
}

// The whole value has to match: 0x120000 is a string array, but 0x123456 is unsupported, so the
// low bits are not masked off. Two different values, 0x120000 and 0x290000, share one code. A
// multi-language text is carried here, unlike the element type 42 above.
TEST(Classification, AttributeTypes) {
  const std::vector<ClassCase> cases = {
      {0x80000, TYPE_STRING},          {0x50000, TYPE_INT},
      {0x70000, TYPE_FLOAT},           {0xf0000, TYPE_DYN_INT},
      {0x110000, TYPE_DYN_FLOAT},      {0x120000, TYPE_DYN_STRING},
      {0x290000, TYPE_DYN_STRING},     {0x40000, TYPE_BOOL},
      {0xe0000, TYPE_DYN_BOOL},        {0x90000, TYPE_BITFIELD},
      {0x130000, TYPE_DYN_BITFIELD},   {0xa0000, TYPE_CHAR},
      {0x140000, TYPE_DYN_CHAR},       {0x60000, TYPE_UINT},
      {0x100000, TYPE_DYN_UINT},       {0x30000, TYPE_TIME},
      {0xd0000, TYPE_DYN_TIME},        {0x460000, TYPE_LONG},
      {0x490000, TYPE_ULONG},          {0x470000, TYPE_DYN_LONG},
      {0x4a0000, TYPE_DYN_ULONG},      {0x4c0000, TYPE_BITFIELD64},
      {0x4d0000, TYPE_DYN_BITFIELD64}, {0x280000, TYPE_LANG_STRING},
      {0, TYPE_UNSUPPORTED},           {0x10000, TYPE_UNSUPPORTED},
      {0x123456, TYPE_UNSUPPORTED},
  };
  for (const auto& c : cases) {
    // Hexadecimal in the failure message, so that the value can be searched for in the table.
    EXPECT_EQ(codeForAttributeType(static_cast<std::uint32_t>(c.platformType)), c.code)
        << std::hex << c.platformType;
  }
}

// The defaulted comparison is what lets EXPECT_EQ compare whole vectors of items.
struct Item {
  char letter;
  std::int32_t count;
  bool operator==(const Item&) const = default;
};

// Collects items until nextFormatItem returns false, relying on it to move the cursor. letter and
// count start at 'z' and -1, which no row expects, so an output left unwritten shows up as a
// mismatch.
std::vector<Item> readAll(const char* text) {
  std::vector<Item> items;
  const char* cursor = text;
  char letter = 'z';
  std::int32_t count = -1;
  while (nextFormatItem(cursor, letter, count)) {
    items.push_back({letter, count});
    // Without this limit a cursor that stopped moving would loop forever. It leaves 65 items, more
    // than any row expects, so the test fails instead of hanging.
    if (items.size() > 64) break;
  }
  return items;
}

struct ReadCase {
  const char* text;
  std::vector<Item> items;
};

TEST(NextFormatItem, ReadsItemsWithTheirQuirks) {
  const std::vector<ReadCase> cases = {
      {"I:1;F:1;C", {{'I', 1}, {'F', 1}, {'C', 0}}},
      {"L:3;F", {{'I', 3}, {'F', 0}}},  // L is read as I
      {"I;F:1", {{'I', 0}, {'F', 1}}},  // a count-less item ends at its ";"
      {"C;I:1;F:2", {{'C', 0}, {'I', 1}, {'F', 2}}},
      {"X:8", {{'X', 8}}},
      {"D:12;S:2", {{'D', 12}, {'S', 2}}},
      {"C:", {{'C', 0}}},                      // a colon and nothing after
      {"C:x;I:4", {{'C', 0}, {'I', 4}}},       // no digits give 0
      {"C:99999999999", {{'C', 2147483647}}},  // counts saturate
      {"C:-3", {{'C', 0}}},                    // no sign is taken
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(readAll(c.text), c.items) << c.text;
}

// Null and the end of the text both return false but differ in the outputs: null zeroes letter and
// count, while the end leaves the previous letter in place. A caller therefore can't take a zero
// letter as its sign of the end.
TEST(NextFormatItem, NullCursorClearsTheLetterEndKeepsIt) {
  const char* cursor = nullptr;
  char letter = 'Q';
  std::int32_t count = 7;
  EXPECT_FALSE(nextFormatItem(cursor, letter, count));
  EXPECT_EQ(letter, 0);
  EXPECT_EQ(count, 0);

  const char* end = "";
  letter = 'Q';
  EXPECT_FALSE(nextFormatItem(end, letter, count));
  EXPECT_EQ(letter, 'Q');
}

TEST(PeekFormatItem, ReadsWithoutMoving) {
  const char* text = "L:3;F";
  char letter = 0;
  std::int32_t count = 0;
  ASSERT_TRUE(peekFormatItem(text, letter, count));
  EXPECT_EQ(letter, 'I');
  EXPECT_EQ(count, 3);
  // A second read of the same pointer must give 3 again; had the first one moved on, it would have
  // met F, which has no count.
  ASSERT_TRUE(peekFormatItem(text, letter, count));
  EXPECT_EQ(count, 3);
  EXPECT_FALSE(peekFormatItem(nullptr, letter, count));
}

// Without a format the text is built from the types. text is the expected output and dynamic the
// expected return value.
struct BuildCase {
  std::vector<std::int32_t> types;
  std::optional<std::string> format;
  std::string text;
  bool dynamic;
};

// Built texts give strings and arrays a bare letter and the other carried scalars a count of 1. A
// multi-language text adds neither an item nor a separator: Int, LangString, Float becomes
// "I:1;F:1". In these rows the return value follows the last type, and a DynChar in last place
// gives false although it is an array.
TEST(BuildFormat, FromTypesOrGivenFormat) {
  const std::vector<BuildCase> cases = {
      {{TYPE_STRING, TYPE_INT, TYPE_DYN_FLOAT}, std::nullopt, "C;I:1;F", true},
      {{TYPE_INT, TYPE_FLOAT}, std::nullopt, "I:1;F:1", false},
      {{TYPE_INT, TYPE_LONG, TYPE_DYN_INT}, std::nullopt, "I:1;X:1;I", true},
      {{TYPE_BOOL, TYPE_BITFIELD, TYPE_UINT, TYPE_TIME}, std::nullopt, "I:1;I:1;I:1;I:1", false},
      {{TYPE_CHAR, TYPE_DYN_CHAR}, std::nullopt, "C:1;C", false},
      {{TYPE_ULONG, TYPE_BITFIELD64}, std::nullopt, "X:1;X:1", false},
      {{TYPE_DYN_STRING}, std::nullopt, "C", true},
      {{TYPE_DYN_LONG, TYPE_DYN_ULONG, TYPE_DYN_BITFIELD64}, std::nullopt, "X;X;X", true},
      {{TYPE_DYN_BOOL, TYPE_DYN_BITFIELD, TYPE_DYN_UINT, TYPE_DYN_TIME},
       std::nullopt,
       "I;I;I;I",
       true},
      {{TYPE_LANG_STRING}, std::nullopt, "", false},
      {{TYPE_INT, TYPE_LANG_STRING, TYPE_FLOAT}, std::nullopt, "I:1;F:1", false},
      {{}, std::nullopt, "", false},
      // A given format is kept; only the last element's type decides.
      {{TYPE_INT, TYPE_STRING}, std::string("I:1;C:10"), "I:1;C:10", false},
      {{TYPE_STRING, TYPE_DYN_INT}, std::string("C:4;I:2"), "C:4;I:2", true},
      {{TYPE_DYN_INT, TYPE_INT}, std::string("I;I:1"), "I;I:1", false},
      {{}, std::string("I:1"), "I:1", false},
  };
  for (const auto& c : cases) {
    // Starts non-empty so that rows expecting "" prove that the output is replaced, not appended
    // to or left alone.
    std::string out = "left over";
    EXPECT_EQ(buildFormatText(c.types, c.format, out), c.dynamic) << c.text;
    EXPECT_EQ(out, c.text);
  }
}

struct LayoutCase {
  std::int32_t code;
  char letter;
  WireRepr repr;
  std::int32_t width;
  bool perEntry;
};

TEST(FieldLayout, EveryCodeAndLetter) {
  const std::vector<LayoutCase> cases = {
      {TYPE_STRING, 'C', WireRepr::Text, 1, false},
      {TYPE_LANG_STRING, 0, WireRepr::LangText, 1, false},
      {TYPE_DYN_STRING, 'C', WireRepr::TextList, 1, false},
      {TYPE_INT, 'X', WireRepr::Signed, 8, false},
      {TYPE_INT, 'I', WireRepr::Signed, 4, false},
      {TYPE_UINT, 'X', WireRepr::Unsigned, 8, false},
      {TYPE_BITFIELD, 'I', WireRepr::Unsigned, 4, false},
      {TYPE_BOOL, 'C', WireRepr::Boolean, 1, false},
      {TYPE_BOOL, 'S', WireRepr::Boolean, 2, false},
      {TYPE_BOOL, 'I', WireRepr::Boolean, 4, false},
      {TYPE_CHAR, 'I', WireRepr::Byte, 1, false},
      {TYPE_FLOAT, 'D', WireRepr::Real, 8, false},
      {TYPE_FLOAT, 'F', WireRepr::Real, 4, false},
      {TYPE_TIME, 'X', WireRepr::Seconds, 8, false},
      {TYPE_TIME, 'I', WireRepr::Seconds, 4, false},
      {TYPE_LONG, 'I', WireRepr::Signed, 4, false},
      {TYPE_LONG, 'X', WireRepr::Signed, 8, false},
      {TYPE_ULONG, 'I', WireRepr::Unsigned, 4, false},
      {TYPE_BITFIELD64, 0, WireRepr::Unsigned, 8, false},
      {TYPE_DYN_INT, 'X', WireRepr::Signed, 4, true},
      {TYPE_DYN_BITFIELD, 'I', WireRepr::Unsigned, 4, true},
      {TYPE_DYN_UINT, 'I', WireRepr::Unsigned, 4, true},
      {TYPE_DYN_BOOL, 'C', WireRepr::Boolean, 1, true},
      {TYPE_DYN_BOOL, 'S', WireRepr::Boolean, 2, true},
      {TYPE_DYN_BOOL, 'I', WireRepr::Boolean, 4, true},
      {TYPE_DYN_CHAR, 'C', WireRepr::Byte, 1, true},
      {TYPE_DYN_FLOAT, 'D', WireRepr::Real, 8, true},
      {TYPE_DYN_FLOAT, 'F', WireRepr::Real, 4, true},
      {TYPE_DYN_TIME, 'X', WireRepr::Seconds, 4, true},
      {TYPE_DYN_LONG, 'I', WireRepr::Signed, 4, true},
      {TYPE_DYN_LONG, 'L', WireRepr::Signed, 4, true},
      {TYPE_DYN_LONG, 'X', WireRepr::Signed, 8, true},
      {TYPE_DYN_ULONG, 'I', WireRepr::Unsigned, 4, true},
      {TYPE_DYN_ULONG, 'X', WireRepr::Unsigned, 8, true},
      {TYPE_DYN_BITFIELD64, 'X', WireRepr::Unsigned, 8, true},
      {TYPE_STRUCTURE, 'I', WireRepr::None, 0, false},
      {TYPE_UNSUPPORTED, 'I', WireRepr::None, 0, false},
  };
  for (const auto& c : cases) {
    const FieldLayout layout = fieldLayout(c.code, c.letter);
    EXPECT_EQ(layout.repr, c.repr) << c.code << " " << c.letter;
    EXPECT_EQ(layout.width, c.width) << c.code << " " << c.letter;
    EXPECT_EQ(layout.perEntry, c.perEntry) << c.code << " " << c.letter;
  }
}

// An empty size means that the format alone does not fix the number of bytes.
struct SizeCase {
  std::int32_t code;
  char letter;
  std::int32_t count;
  std::optional<std::int32_t> size;
};

// A scalar ignores its count, so an Int with count 9 is still 4 bytes. Otherwise the count
// multiplies the width: 3 entries of 4 bytes make 12, and a text with count 4 takes 4. Count 0
// leaves the size open. 1073741824 entries of 8 bytes would be 8589934592, which a 32-bit size
// can't hold, so there is no result rather than a wrapped one.
TEST(FixedFieldSize, ScalarsAlwaysTextsAndArraysWithACount) {
  const std::vector<SizeCase> cases = {
      {TYPE_INT, 'I', 0, 4},
      {TYPE_INT, 'I', 9, 4},
      {TYPE_FLOAT, 'D', 1, 8},
      {TYPE_STRING, 'C', 0, std::nullopt},
      {TYPE_STRING, 'C', 4, 4},
      {TYPE_LANG_STRING, 'C', 1, 1},
      {TYPE_DYN_INT, 'I', 3, 12},
      {TYPE_DYN_INT, 'I', 8, 32},
      {TYPE_DYN_INT, 'I', 0, std::nullopt},
      {TYPE_DYN_STRING, 'C', 10, 10},
      {TYPE_DYN_CHAR, 'C', 5, 5},
      {TYPE_DYN_LONG, 'X', 1073741824, std::nullopt},  // beyond 32-bit sizes
      {TYPE_UNSUPPORTED, 'I', 1, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fixedFieldSize(c.code, c.letter, c.count), c.size) << c.code << " " << c.count;
  }
}

}  // namespace
