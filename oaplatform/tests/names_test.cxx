// Names, identifiers and wildcard patterns over the example project.
#include <gtest/gtest.h>

#include "core/ProjectFile.hxx"

namespace {

// Each test starts from the same small project, parsed in SetUp. canonical and expand turn ids
// back into names, so expectations can be tables of plain strings. GoogleTest builds a new fixture
// object for each test, so a DP added or removed in one test is not seen by another.
class Names : public testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    // A failed ASSERT in SetUp also keeps the test body from running on a half-read project. pump2
    // stands before pump1 and _Redu last, so a result in name order can be told from one in
    // declaration order.
    ASSERT_TRUE(
        oa::readProjectText("type PUMP\n  state int\n  speed float\n  limits struct\n"
                            "    lo float\n    hi float\n  history dyn_float\n"
                            "type COUNTER int\n"
                            "dp pump2 PUMP\ndp pump1 PUMP\ndp c1 COUNTER\ndp _Redu COUNTER\n",
                            "t.proj", project, error))
        << error;
  }
  // Goes from name to id and back to a name. The two failure texts differ, so a name that does not
  // resolve is not mistaken for an id that has no name.
  std::string canonical(const char* name) {
    DpIdentifier id;
    if (!cat().resolve(name, id)) return "unresolved";
    return cat().nameOf(id).value_or("unnamed");
  }
  // With the default filter, elements of different types are returned together. "malformed" means
  // that the pattern itself was refused; a valid pattern without matches gives an empty string.
  std::string expand(const char* pattern, DpElementType filter = DPELEMENT_NOELEMENT) {
    DpIdentList ids;
    if (!cat().expand(pattern, filter, ids)) return "malformed";
    std::string out;
    for (const auto& id : ids) out += (out.empty() ? "" : " ") + cat().nameOf(id).value_or("?");
    return out;
  }
  const oa::Catalog& cat() const { return project.catalog; }
  oa::Project project;
};

TEST_F(Names, ResolveToCanonicalNames) {
  // A short name gains the system, a bare DP name gains the dot that stands for its root element,
  // and a config without an attribute gains _value. So pump1 becomes System1:pump1. and
  // pump1.state:_original ends in _original.._value.
  const std::pair<const char*, const char*> table[] = {
      {"pump1.state", "System1:pump1.state"},
      {"System1:pump1.state", "System1:pump1.state"},
      {"pump1", "System1:pump1."},
      {"pump1.", "System1:pump1."},
      {"pump1.limits.lo", "System1:pump1.limits.lo"},
      {"c1", "System1:c1."},
      {"_Redu.", "System1:_Redu."},
      {"pump1.state:_online.._value", "System1:pump1.state:_online.._value"},
      {"System1:pump1.state:_original.._stime", "System1:pump1.state:_original.._stime"},
      {"pump1.state:_original", "System1:pump1.state:_original.._value"},
      {"pump1.state:_original.._userbit4", "System1:pump1.state:_original.._userbit4"},
      {"pump1.state:_original.._exp_inv", "System1:pump1.state:_original.._exp_inv"},
      {"_Redu.:_online.._value", "System1:_Redu.:_online.._value"},
      {"Other:pump1.state", "unresolved"},
      {"pump1.nothing", "unresolved"},
      {"pump1.state:_online.._nothing", "unresolved"},
      {"pump1..state", "unresolved"},
      {"nope", "unresolved"},
      {"", "unresolved"},
  };
  for (const auto& [name, expected] : table) EXPECT_EQ(canonical(name), expected) << name;
}

TEST_F(Names, IdentifiersCarryConfigAndAttribute) {
  DpIdentifier id;
  ASSERT_TRUE(cat().resolve("pump1.state:_original.._bad", id));
  EXPECT_EQ(id.getSystem(), 1);
  EXPECT_EQ(id.getConfig(), DPCONFIG_ORIGINAL);
  EXPECT_EQ(id.getAttr(), DPATTR_BAD);
  // The type depends on the attribute: _bad is a bit although state is an int, while _value below
  // takes the type of its element, here dyn_float.
  EXPECT_EQ(cat().attributeType(id), BIT_VAR);
  ASSERT_TRUE(cat().resolve("pump1.history:_online.._value", id));
  EXPECT_EQ(cat().attributeType(id), DYNFLOAT_VAR);
  // Replaces just the attribute, so the same id, still on history, now has a time type.
  id.setAttr(DPATTR_STIME);
  EXPECT_EQ(cat().attributeType(id), TIME_VAR);
  ASSERT_TRUE(cat().resolve("pump1.limits", id));
  // A struct resolves like a leaf, but this id, which has no config or attribute, has no value
  // type.
  EXPECT_EQ(cat().element(id)->type, DPELEMENT_RECORD);
  EXPECT_EQ(cat().attributeType(id), NO_VAR);
}

TEST_F(Names, PatternsInDefinitionOrderAndDpsByName) {
  // A star stays within one level: pump1.* lists limits but not limits.lo. Without a dot the
  // pattern gives DP roots, and _Redu comes first because the underscore sorts before lower-case
  // letters. State precedes speed because elements keep their definition order. c1.* is valid but
  // empty, since the root of COUNTER has no children.
  const std::pair<const char*, const char*> table[] = {
      {"pump1.*",
       "System1:pump1.state System1:pump1.speed System1:pump1.limits System1:pump1.history"},
      {"pump1.limits.*", "System1:pump1.limits.lo System1:pump1.limits.hi"},
      {"pump?.s*",
       "System1:pump1.state System1:pump1.speed System1:pump2.state System1:pump2.speed"},
      {"*", "System1:_Redu. System1:c1. System1:pump1. System1:pump2."},
      {"pump*.", "System1:pump1. System1:pump2."},
      {"c1.*", ""},
      {"System1:pump1.state", "System1:pump1.state"},
      {"Sys*:pump1.sp*", "System1:pump1.speed"},
      {"Other:pump1.*", ""},
      {"pump1.*.lo", "System1:pump1.limits.lo"},
      {"pump1.state:_original.._stime", "System1:pump1.state:_original.._stime"},
      {"pump1.s*:_online.._value",
       "System1:pump1.state:_online.._value System1:pump1.speed:_online.._value"},
      {"pump1..*", "malformed"},
      {"pump1.st-ate", "malformed"},
      {"", "malformed"},
  };
  for (const auto& [pattern, expected] : table) EXPECT_EQ(expand(pattern), expected) << pattern;
}

TEST_F(Names, TypeFilter) {
  // history is a dyn_float and does not count as a float.
  EXPECT_EQ(expand("pump1.*", DPELEMENT_FLOAT), "System1:pump1.speed");
  // Three parts match exactly three levels, so speed, a float one level higher, is left out.
  EXPECT_EQ(expand("*.*.*", DPELEMENT_FLOAT),
            "System1:pump1.limits.lo System1:pump1.limits.hi System1:pump2.limits.lo "
            "System1:pump2.limits.hi");
}

TEST_F(Names, RunTimeCreateAndDelete) {
  std::string error;
  ASSERT_TRUE(project.catalog.addDp("pump0", "PUMP", error));
  EXPECT_EQ(canonical("pump0.speed"), "System1:pump0.speed");
  // This id is kept past the removal of its DP to show that it then no longer yields a name.
  DpIdentifier old;
  ASSERT_TRUE(cat().resolve("pump1.speed", old));
  ASSERT_TRUE(project.catalog.removeDp("pump1", error));
  EXPECT_EQ(canonical("pump1.speed"), "unresolved");
  EXPECT_FALSE(cat().nameOf(old));
  // Removing a DP that is gone and adding one that exists both fail instead of passing silently.
  EXPECT_FALSE(project.catalog.removeDp("pump1", error));
  EXPECT_FALSE(project.catalog.addDp("pump0", "PUMP", error));
}

// A star also matches an empty run, a question mark needs exactly one character, and the pattern
// must cover the whole text: *d fails on abc because the text does not end in d.
TEST(Glob, Matches) {
  EXPECT_TRUE(oa::globMatch("*", ""));
  EXPECT_TRUE(oa::globMatch("a*c", "abbbc"));
  EXPECT_TRUE(oa::globMatch("a?c", "abc"));
  EXPECT_FALSE(oa::globMatch("a?c", "ac"));
  EXPECT_TRUE(oa::globMatch("*b*", "abc"));
  EXPECT_FALSE(oa::globMatch("*d", "abc"));
}

}  // namespace
