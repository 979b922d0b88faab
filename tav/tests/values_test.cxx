/*
 * Checks the conversion between JSON arrays and the packed bytes that a format text lays out, and
 * the hex form of bytes. A format is first parsed into items, and those items drive both encoding
 * and decoding. Failures come back as text in an error argument, of which the tests look for a
 * telling fragment instead of the whole wording.
 */
#include "values.hxx"

#include <gtest/gtest.h>

#include <cstring>

namespace tav::tool {
namespace {

// Stops at the first failing step with the reason in error. The result of encodeValues is dropped,
// so callers pass an empty error and check it afterwards.
std::vector<std::uint8_t> encoded(const char* format, const char* values, std::string& error) {
  std::vector<FormatItem> items;
  std::vector<std::uint8_t> out;
  if (!parseFormat(format, items, error)) return out;
  encodeValues(items, nlohmann::json::parse(values), out, error);
  return out;
}

struct RoundTrip {
  const char* format;
  const char* values;
  std::size_t size;
};

TEST(Values, RoundTrips) {
  // Sizes add up without padding: I:2;F:1;C takes 8 + 4 + 4 bytes, since "abc" under an open C
  // gains a closing zero. The value 9007199254740993 is 2^53 + 1, which a double cannot hold, so
  // it survives only as an integer.
  const RoundTrip cases[] = {
      {"I:2;F:1;C", R"([1, 2, 3.5, "abc"])", 16},
      {"I:1;F:1;I", R"([1, 2.5, 3, 4, 5])", 20},
      {"C:1;C:1", R"(["a", "b"])", 2},
      {"C:4", R"(["ab"])", 4},
      {"S:1;X:1;D:1", R"([-2, 9007199254740993, 0.25])", 18},
      {"L:1", R"([4294967295])", 4},
      {"I", R"([])", 0},
  };
  for (const auto& c : cases) {
    std::string error;
    auto bytes = encoded(c.format, c.values, error);
    ASSERT_EQ(error, "") << c.format;
    EXPECT_EQ(bytes.size(), c.size) << c.format;
    std::vector<FormatItem> items;
    ASSERT_TRUE(parseFormat(c.format, items, error));
    nlohmann::json back;
    ASSERT_TRUE(decodeValues(items, bytes.data(), bytes.size(), back, error)) << error;
    nlohmann::json expected = nlohmann::json::parse(c.values);
    // 4294967295 fills all 32 bits, and L decodes as signed, so it comes back as -1.
    if (std::string(c.format) == "L:1") expected = nlohmann::json::parse("[-1]");
    EXPECT_EQ(back, expected) << c.format;
  }
}

TEST(Values, MachineOrderWithoutGaps) {
  std::string error;
  auto bytes = encoded("C:1;I:1", R"(["x", 258])", error);
  ASSERT_EQ(bytes.size(), 5u);
  std::int32_t value;
  // The integer lies at offset 1, unaligned, hence the copy instead of a pointer cast.
  std::memcpy(&value, bytes.data() + 1, 4);
  EXPECT_EQ(value, 258);
}

struct Bad {
  const char* format;
  const char* values;
  const char* error;
};

TEST(Values, BadInputIsExplained) {
  const Bad cases[] = {
      {"", "[]", "empty format"},           {"Q:1", "[1]", "bad format item"},
      {"I:x", "[1]", "bad format item"},    {"I;F:1", "[1, 2]", "only the last"},
      {"I:2", "[1]", "too few values"},     {"I:1", "[1, 2]", "more values"},
      {"I:1", R"(["a"])", "does not fit"},  {"S:1", "[70000]", "does not fit"},
      {"I:1", "[1.5]", "does not fit"},     {"C", "[1]", "needs a text"},
      {"I:1", R"({"a": 1})", "JSON array"},
  };
  for (const auto& c : cases) {
    std::string error;
    encoded(c.format, c.values, error);
    EXPECT_NE(error.find(c.error), std::string::npos)
        << c.format << " " << c.values << ": " << error;
  }
}

TEST(Values, DataThatDoNotFitTheFormat) {
  std::vector<FormatItem> items;
  std::string error;
  ASSERT_TRUE(parseFormat("I:2", items, error));
  // I:2 needs 8 bytes, so 7 is one short and 9 one too many.
  const std::uint8_t data[9] = {};
  nlohmann::json values;
  EXPECT_FALSE(decodeValues(items, data, 7, values, error));
  EXPECT_NE(error.find("shorter"), std::string::npos);
  EXPECT_FALSE(decodeValues(items, data, 9, values, error));
  EXPECT_NE(error.find("beyond"), std::string::npos);
}

TEST(Values, Hex) {
  std::vector<std::uint8_t> bytes;
  std::string error;
  ASSERT_TRUE(fromHex("00aBff", bytes, error));
  EXPECT_EQ(toHex(bytes.data(), bytes.size()), "00abff");
  // An odd number of digits is refused, as are characters that are not hex digits.
  EXPECT_FALSE(fromHex("abc", bytes, error));
  EXPECT_FALSE(fromHex("zz", bytes, error));
}

}  // namespace
}  // namespace tav::tool
