// How the configuration DP reads its parameter and list values.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "config/ConfigDp.hxx"

namespace {

// A fraction is cut, not rounded (2.9 gives 2). A text is not parsed, so "12" reads as 0, the same
// as a null pointer.
TEST(ConfigDpValues, IntegersFromTheNumericKinds) {
  IntegerVar i(-7);
  UIntegerVar u(9);
  BitVar b(true);
  FloatVar f(2.9);
  TextVar t("12");
  EXPECT_EQ(readIntegerValue(&i), -7);
  EXPECT_EQ(readIntegerValue(&u), 9);
  EXPECT_EQ(readIntegerValue(&b), 1);
  EXPECT_EQ(readIntegerValue(&f), 2);
  EXPECT_EQ(readIntegerValue(&t), 0);
  EXPECT_EQ(readIntegerValue(nullptr), 0);
}

// Each value here is one a plain cast to int would wrap or leave undefined; the reader clamps to
// the nearer end instead. NaN has no nearer end and reads as 0.
TEST(ConfigDpValues, NumbersPastTheIntRangeSaturate) {
  constexpr int kMax = std::numeric_limits<int>::max();
  constexpr int kMin = std::numeric_limits<int>::min();
  FloatVar huge(1e20), tiny(-1e20), notANumber(std::nan(""));
  LongVar longHigh(std::int64_t{1} << 40), longLow(-(std::int64_t{1} << 40));
  ULongVar ulong(~std::uint64_t{0});
  UIntegerVar uint(4000000000u);
  EXPECT_EQ(readIntegerValue(&huge), kMax);
  EXPECT_EQ(readIntegerValue(&tiny), kMin);
  EXPECT_EQ(readIntegerValue(&notANumber), 0);
  EXPECT_EQ(readIntegerValue(&longHigh), kMax);
  EXPECT_EQ(readIntegerValue(&longLow), kMin);
  EXPECT_EQ(readIntegerValue(&ulong), kMax);
  EXPECT_EQ(readIntegerValue(&uint), kMax);
}

TEST(ConfigDpValues, ListsOfTexts) {
  // The entry of the wrong type keeps its place as "", so later texts do not move to another
  // index.
  DynVar list(DYNTEXT_VAR);
  list.append(TextVar("pump1, a/cmd"));
  list.append(IntegerVar(3));  // not a text: read as ""
  list.append(TextVar("b"));
  auto texts = readTextList(&list);
  ASSERT_TRUE(texts.has_value());
  EXPECT_EQ(*texts, (std::vector<std::string>{"pump1, a/cmd", "", "b"}));
  // An empty list is a valid answer without entries; a value that is no list, or null, gives no
  // answer at all.
  DynVar empty;
  EXPECT_EQ(readTextList(&empty), std::vector<std::string>{});
  TextVar notAList("x");
  EXPECT_FALSE(readTextList(&notAList).has_value());
  EXPECT_FALSE(readTextList(nullptr).has_value());
}

}  // namespace
