#include "values.hxx"

#include <gtest/gtest.h>

namespace tav::format {
namespace {

// What decoding gives: the values as JSON text, or "error: " and a part of
// the one-line reason.
std::string decoded(const char* format, const char* hex) {
  std::vector<FormatItem> items;
  std::vector<std::uint8_t> bytes;
  nlohmann::json values;
  std::string error;
  if (!fromHex(hex, bytes, error)) return "bad test hex";
  if (!parseFormat(format, items, error) ||
      !decodeValues(items, bytes.data(), bytes.size(), values, error))
    return "error: " + error;
  return values.dump();
}

// What encoding gives: the bytes as hex, or "error: " and the reason.
std::string encoded(const char* format, const char* values) {
  std::vector<FormatItem> items;
  std::vector<std::uint8_t> out;
  std::string error;
  if (!parseFormat(format, items, error) ||
      !encodeValues(items, nlohmann::json::parse(values), out, error))
    return "error: " + error;
  return toHex(out.data(), out.size());
}

void expectOutcome(const std::string& got, const std::string& expected) {
  if (expected.rfind("error: ", 0) == 0) {
    EXPECT_EQ(got.rfind("error: ", 0), 0u) << got;
    EXPECT_NE(got.find(expected.substr(7)), std::string::npos) << got;
    EXPECT_EQ(got.find('\n'), std::string::npos) << "one line: " << got;
  } else {
    EXPECT_EQ(got, expected);
  }
}

struct Case {
  const char* format;
  const char* hex;
  const char* values;  // JSON as decoding prints it
};

// Layouts that read back as they were written: both directions hold.
TEST(Values, LayoutsBothWays) {
  const Case cases[] = {
      {"I:2;F:1;C",
       "01000000"
       "02000000"
       "00006040"
       "61626300",
       R"([1,2,3.5,"abc"])"},
      // The default format of int, float, string, float, float: the text
      // stands in the middle and ends at its zero.
      {"I:1;F:1;C;F:1;F:1",
       "07000000"
       "00002040"
       "68656c6c6f00"
       "0000803f"
       "00002041",
       R"([7,2.5,"hello",1.0,10.0])"},
      {"C;I:1",
       "00"
       "05000000",
       R"(["",5])"},
      {"C;C;S:1",
       "6100"
       "6200"
       "ffff",
       R"(["a","b",-1])"},
      {"C;X:1;C",
       "6f6e00"
       "0900000000000000"
       "6f666600",
       R"(["on",9,"off"])"},
      // A last C without count holds the texts up to the end: a text list.
      {"I:1;C",
       "01000000"
       "6100"
       "6200",
       R"([1,"a","b"])"},
      {"I:1;C", "01000000", "[1]"},
      {"C", "00", R"([""])"},
      {"I:1;F:1;I",
       "01000000"
       "00002040"
       "03000000"
       "04000000",
       "[1,2.5,3,4]"},
      {"I:0",
       "01000000"
       "02000000",
       "[1,2]"},  // a count of 0 is none
      {"I", "", "[]"},
      {"C:1;C:1", "6162", R"(["a","b"])"},
      // A 32-bit value prints as its shortest text that reads back the same.
      {"F:2", "6666f642cdcccc3d", "[123.2,0.1]"},
      {"D:1", "9a9999999999b93f", "[0.1]"},
      {"C:4", "61620000", R"(["ab"])"},
      {"C:4;I:1",
       "61626300"
       "02000000",
       R"(["abc",2])"},
      {"S:1;X:1;D:1",
       "feff"
       "0100000000002000"
       "000000000000d03f",
       R"([-2,9007199254740993,0.25])"},
      {"D:2",
       "000000000000f03f"
       "000000000000f0bf",
       "[1.0,-1.0]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    EXPECT_EQ(decoded(c.format, c.hex), c.values);
    EXPECT_EQ(encoded(c.format, c.values), c.hex);
  }
}

TEST(Values, Decoding) {
  const Case cases[] = {
      // A last text without its zero runs to the end of the data.
      {"C", "616263", R"(["abc"])"},
      {"I:1;C",
       "01000000"
       "6100"
       "62",
       R"([1,"a","b"])"},
      // A text in the middle without its zero leaves nothing for the rest.
      {"C;I:1", "6162630000", R"(error: data shorter)"},
      {"I:1;C;F:1", "01000000", "error: data shorter"},
      {"C:4", "61626364", R"(["abcd"])"},  // a full field: never read beyond it
      {"C:4", "616263", "error: data shorter"},
      {"C", "4dfc6c6c657200", R"(["Müller"])"},  // Latin-1 where not UTF-8
      {"L:1", "ffffffff", "[-1]"},
      {"I:1;", "01000000", "[1]"},    // a final ";" ends the last item, as a bridge reads it
      {"F:1", "0000c07f", "[null]"},  // not a finite number
      {"I:2", "01000000020000", "error: data shorter"},
      {"I:2", "010000000200000003", "error: 1 bytes beyond the format"},
      {"I", "010000000200", "error: 2 bytes beyond the format"},
      {"I:1;C:2", "0100000061", "error: data shorter"},
      // Formats that are none: one line each.
      {"", "", "error: empty format"},
      {"Q:1", "00", R"(error: bad format item "Q:1")"},
      {"I:x", "00", "error: bad format item"},
      {"I:-1", "00", "error: bad format item"},
      {"I1", "00", "error: bad format item"},
      {"I:1;;F:1", "00", R"(error: bad format item "")"},
      {";I:1", "00", R"(error: bad format item "")"},
      {"C:1048577", "00", "error: bad format item"},
      {"I:1;F:1\n", "00", R"(error: bad format item "F:1\n")"},  // escaped: one line
      {"Q:1234567890123456789012345678901234567890123456789012345678901234567", "00",
       R"(error: bad format item "Q:12345678901234567890123456789012345678901234567890123456789012"...)"},
      {"I;F:1", "00", "error: item I without a count takes the rest of the data"},
      {"F:1;D;C", "00", "error: item D without a count"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.format) + " " + c.hex);
    expectOutcome(decoded(c.format, c.hex), c.values);
  }
}

struct Encoding {
  const char* format;
  const char* values;
  const char* hex;  // or "error: " and a part of the reason
};

TEST(Values, Encoding) {
  const Encoding cases[] = {
      {"C:4", R"(["abcdef"])", "61626300"},  // cut so that the field ends in a zero
      {"C:1", R"(["xyz"])", "78"},           // one byte: the first character
      {"C:1", R"([""])", "00"},
      {"L:1", "[4294967295]", "ffffffff"},
      {"I:1;C", "[1]", "01000000"},
      {"C", R"(["Müller"])", "4dc3bc6c6c657200"},
      {"I:2", "[1]", "error: too few values"},
      {"I:1;C", "[]", "error: too few values"},
      {"C;I:1", R"(["a"])", "error: too few values"},
      {"I:1", "[1, 2]", "error: more values"},
      {"C;C:2", R"(["a", "b", "c"])", "error: more values"},
      {"I:1", R"(["a"])", "error: does not fit"},
      {"S:1", "[70000]", "error: does not fit"},
      {"I:1", "[1.5]", "error: does not fit"},
      {"F:1", "[1e300]", "error: does not fit item F"},
      {"C", "[1]", "error: a C item needs a text"},
      {"C;I:1", R"([null, 1])", "error: a C item needs a text"},
      {"C;I:1", R"(["a\u0000b", 1])", "error: cannot hold a zero byte"},
      {"I:1", R"({"a": 1})", "error: JSON array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.format) + " " + c.values);
    expectOutcome(encoded(c.format, c.values), c.hex);
  }
}

TEST(Values, LetterWidths) {
  const std::pair<char, std::size_t> widths[] = {{'C', 1}, {'S', 2}, {'I', 4}, {'L', 4},
                                                 {'F', 4}, {'X', 8}, {'D', 8}, {'Q', 0}};
  for (auto [letter, width] : widths) EXPECT_EQ(unitWidth(letter), width) << letter;
}

TEST(Values, Hex) {
  std::vector<std::uint8_t> bytes;
  std::string error;
  ASSERT_TRUE(fromHex("00aBff", bytes, error));
  EXPECT_EQ(toHex(bytes.data(), bytes.size()), "00abff");
  EXPECT_FALSE(fromHex("abc", bytes, error));
  EXPECT_FALSE(fromHex("zz", bytes, error));
  EXPECT_FALSE(fromHex("0\n", bytes, error));
  EXPECT_EQ(error, R"(bad hex digit in "0\n")");
}

}  // namespace
}  // namespace tav::format
