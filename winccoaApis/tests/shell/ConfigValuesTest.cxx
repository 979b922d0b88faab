// How the configuration DP reads its parameter and list values.
#include <gtest/gtest.h>

#include "config/ConfigDp.hxx"

namespace {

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

TEST(ConfigDpValues, ListsOfTexts) {
  DynVar list(DYNTEXT_VAR);
  list.append(TextVar("pump1, a/cmd"));
  list.append(IntegerVar(3));  // not a text: read as ""
  list.append(TextVar("b"));
  auto texts = readTextList(&list);
  ASSERT_TRUE(texts.has_value());
  EXPECT_EQ(*texts, (std::vector<std::string>{"pump1, a/cmd", "", "b"}));
  DynVar empty;
  EXPECT_EQ(readTextList(&empty), std::vector<std::string>{});
  TextVar notAList("x");
  EXPECT_FALSE(readTextList(&notAList).has_value());
  EXPECT_FALSE(readTextList(nullptr).has_value());
}

}  // namespace
