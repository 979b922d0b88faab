// Value texts, conversion between kinds and time texts.
#include <gtest/gtest.h>

#include "core/Convert.hxx"
#include "core/TimeText.hxx"
#include "core/ValueText.hxx"

namespace {

// Drives text parsing and kind conversion from tables, comparing each result through formatValue
// so that a single string column covers values and failures alike. A parse failure appears as "!"
// plus its error text and a refused conversion as "refused". Time texts are checked directly, in
// both directions and with malformed input.
struct TextCase {
  const char* text;
  VariableType type;
  const char* expected;  // formatValue, or "!" + error
};

// The fixture holds no state; it only hands each TextCase to the TEST_P body through GetParam.
class ValueTexts : public testing::TestWithParam<TextCase> {};

TEST_P(ValueTexts, Parse) {
  const auto& c = GetParam();
  auto parsed = oa::parseValueText(c.text, c.type);
  // The error text is compared word for word, so rewording a parser message breaks its row here.
  const std::string got = parsed.value ? parsed.value->formatValue() : "!" + parsed.error;
  EXPECT_EQ(got, c.expected) << c.text;
}

// The expected column is the formatted form, not the input: quotes and escapes are resolved and
// list elements are joined with ", ". Thus ["a", "b,c"] gives [a, b,c], where the comma inside the
// second element is no longer distinguishable by quotes. 2147483648 is one above the largest
// 32-bit int, so it tests the first value refused.
INSTANTIATE_TEST_SUITE_P(
    Table, ValueTexts,
    testing::Values(TextCase{"42", INTEGER_VAR, "42"}, TextCase{"-7", LONG_VAR, "-7"},
                    TextCase{"0x1F", BIT32_VAR, "31"},
                    TextCase{"0xffffffffffffffff", BIT64_VAR, "18446744073709551615"},
                    TextCase{"2.5", FLOAT_VAR, "2.5"}, TextCase{"3", FLOAT_VAR, "3"},
                    TextCase{" 1e3 ", FLOAT_VAR, "1000"}, TextCase{"true", BIT_VAR, "true"},
                    TextCase{"65", CHAR_VAR, "65"},
                    TextCase{"\"a \\\"b\\\" \\\\ c\\nd\"", TEXT_VAR, "a \"b\" \\ c\nd"},
                    TextCase{"\"hello\"", LANGTEXT_VAR, "hello"},
                    TextCase{"\"2024-03-04T09:15:02.123Z\"", TIME_VAR, "2024-03-04T09:15:02.123Z"},
                    TextCase{"2024-03-04T09:15:02Z", TIME_VAR, "2024-03-04T09:15:02.000Z"},
                    TextCase{"1709543702", TIME_VAR, "2024-03-04T09:15:02.000Z"},
                    TextCase{"[1.5, 2.5]", DYNFLOAT_VAR, "[1.5, 2.5]"},
                    TextCase{"[]", DYNINTEGER_VAR, "[]"},
                    TextCase{"[\"a\", \"b,c\"]", DYNTEXT_VAR, "[a, b,c]"},
                    TextCase{"[true,false]", DYNBIT_VAR, "[true, false]"},
                    TextCase{"2147483648", INTEGER_VAR, "!2147483648 is out of range for int"},
                    TextCase{"-1", UINTEGER_VAR, "!-1 is out of range for uint"},
                    TextCase{"2.5", INTEGER_VAR, "!\"2.5\" is no integer"},
                    TextCase{"yes", BIT_VAR, "!\"yes\" is no bool (true or false)"},
                    TextCase{"\"x\"", INTEGER_VAR, "!a text is no int"},
                    TextCase{"\"a\\q\"", TEXT_VAR, "!unknown escape \\q in text"},
                    TextCase{"1", DYNINTEGER_VAR, "!a list is written in [ ]"},
                    TextCase{"", INTEGER_VAR, "!value missing"}));

// GoogleTest names the instantiated suite Table/ValueTexts, so this plain TEST can use the same
// name without a fixture clash. The third argument, true, admits text without quotes, blank
// included.
TEST(ValueTexts, BareTextsForTheTool) {
  auto parsed = oa::parseValueText("main pump", TEXT_VAR, true);
  ASSERT_TRUE(parsed.value);
  EXPECT_EQ(parsed.value->formatValue(), "main pump");
}

// The base-class pointer lets rows hold inputs of different variable classes in one array.
struct ConvertCase {
  std::shared_ptr<Variable> in;
  VariableType target;
  const char* expected;  // formatValue, or "refused"
};

TEST(Convert, CompatibleKindsConvertOthersAreRefused) {
  DynVar ints(DYNINTEGER_VAR);
  ints.append(IntegerVar(1));
  ints.append(IntegerVar(-2));
  // Fractions are cut toward zero (-3.9 gives -3), and numbers beyond the target's range stop at
  // its limit (300 as a char gives 255). BIT32_VAR differs: -1 keeps its bit pattern and gives
  // 4294967295. For BIT_VAR 0.5 is true, so it is not cut to 0 first. Lists convert element by
  // element: [1, -2] as unsigned gives [1, 0].
  const ConvertCase table[] = {
      {std::make_shared<FloatVar>(3.9), INTEGER_VAR, "3"},
      {std::make_shared<FloatVar>(-3.9), INTEGER_VAR, "-3"},
      {std::make_shared<IntegerVar>(7), FLOAT_VAR, "7"},
      {std::make_shared<IntegerVar>(-1), UINTEGER_VAR, "0"},
      {std::make_shared<IntegerVar>(300), CHAR_VAR, "255"},
      {std::make_shared<LongVar>(1LL << 40), INTEGER_VAR, "2147483647"},
      {std::make_shared<IntegerVar>(-1), BIT32_VAR, "4294967295"},
      {std::make_shared<FloatVar>(1e30), LONG_VAR, "9223372036854775807"},
      {std::make_shared<BitVar>(true), INTEGER_VAR, "1"},
      {std::make_shared<FloatVar>(0.5), BIT_VAR, "true"},
      {std::make_shared<IntegerVar>(0), BIT_VAR, "false"},
      {std::make_shared<TextVar>("t"), LANGTEXT_VAR, "t"},
      {std::make_shared<LangTextVar>(LangText("l")), TEXT_VAR, "l"},
      {std::make_shared<DynVar>(ints), DYNFLOAT_VAR, "[1, -2]"},
      {std::make_shared<DynVar>(ints), DYNUINTEGER_VAR, "[1, 0]"},
      {std::make_shared<TimeVar>(PVSSTime(5, 0)), TIME_VAR, "1970-01-01T00:00:05.000Z"},
      {std::make_shared<TextVar>("1"), INTEGER_VAR, "refused"},
      {std::make_shared<IntegerVar>(1), TEXT_VAR, "refused"},
      {std::make_shared<IntegerVar>(1), DYNINTEGER_VAR, "refused"},
      {std::make_shared<DynVar>(ints), INTEGER_VAR, "refused"},
      {std::make_shared<IntegerVar>(1), TIME_VAR, "refused"},
      {std::make_shared<TimeVar>(PVSSTime(5, 0)), INTEGER_VAR, "refused"},
  };
  for (const auto& c : table) {
    auto out = oa::convertValue(*c.in, c.target);
    EXPECT_EQ(out ? out->formatValue() : "refused", c.expected) << c.in->formatValue();
    // Text alone cannot tell kinds apart, since "3" could be an int or a long, so isA is checked
    // too. The two converted list targets are compared by text only.
    if (out && c.target != DYNFLOAT_VAR && c.target != DYNUINTEGER_VAR) {
      EXPECT_EQ(out->isA(), c.target);
    }
  }
}

TEST(TimeText, RoundTripsAndRejects) {
  // The second argument counts nanoseconds: 123000000 is the .123 in the text.
  const PVSSTime t(1709543702, 123000000);
  EXPECT_EQ(oa::formatIsoTime(t), "2024-03-04T09:15:02.123Z");
  EXPECT_EQ(oa::parseIsoTime("2024-03-04T09:15:02.123Z"), t);
  // One second before the epoch must parse to -1, and the next check formats it back.
  EXPECT_EQ(oa::parseIsoTime("1969-12-31T23:59:59Z")->getSeconds(), -1);
  EXPECT_EQ(oa::formatIsoTime(PVSSTime(-1, 0)), "1969-12-31T23:59:59.000Z");
  // In order: month 13, a blank instead of T, a dot without digits, ten fraction digits where
  // nanoseconds fill nine, hour 24, and no time at all.
  for (const char* bad : {"2024-13-01T00:00:00Z", "2024-03-04 09:15:02Z", "2024-03-04T09:15:02.Z",
                          "2024-03-04T09:15:02.1234567891Z", "2024-03-04T24:00:00Z", "x"})
    EXPECT_FALSE(oa::parseIsoTime(bad)) << bad;
}

}  // namespace
