// Project files: the shipped example, and one row per kind of error.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "core/ProjectFile.hxx"

namespace {

// The example project shipped beside the platform, which its README starts.
std::string example() {
  // The path is a macro that has to be defined when the test is compiled. If the file cannot be
  // opened, the text is empty and the test fails on its checks of the contents.
  std::ifstream in(OA_EXAMPLE_PROJECT);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Finds the value of a named element by its DP and element numbers. The attribute is not compared,
// so the first value stored for the element is returned whichever attribute it belongs to. The two
// fallback words let a failed comparison tell an unknown name from a missing value.
std::string formatted(const oa::Project& p, const char* name) {
  DpIdentifier id;
  if (!p.catalog.resolve(name, id)) return "unresolved";
  for (const auto& v : p.values)
    if (v.id.getDp() == id.getDp() && v.id.getElement() == id.getElement())
      return v.value->formatValue();
  return "unset";
}

TEST(ProjectFile, ReadsTheCompleteExample) {
  oa::Project p;
  std::string error;
  ASSERT_TRUE(oa::readProjectText(example(), "pumps.proj", p, error)) << error;
  EXPECT_EQ(p.catalog.systemName, "System1");
  ASSERT_EQ(p.catalog.types().size(), 2u);
  const auto& pump = p.catalog.types()[0];
  // The elements lie in one flat list in the order of the file, with the root at index 0 and
  // parent holding the index of the parent. limits is at 4, so its first child at 5 has parent 4,
  // and history follows the two children at 7.
  ASSERT_EQ(pump.elements.size(), 8u);  // root + 7
  EXPECT_EQ(pump.elements[4].name, "limits");
  EXPECT_EQ(pump.elements[4].type, DPELEMENT_RECORD);
  EXPECT_EQ(pump.elements[5].parent, 4);
  EXPECT_EQ(pump.elements[7].type, DPELEMENT_DYNFLOAT);
  // A type declared with a kind on its own line has no elements below it; the root itself is the
  // leaf.
  EXPECT_EQ(p.catalog.types()[1].elements.front().type, DPELEMENT_INT);
  EXPECT_EQ(p.catalog.dps().size(), 2u);
  EXPECT_EQ(formatted(p, "pump1.speed"), "2.5");
  EXPECT_EQ(formatted(p, "pump1.label"), "main pump");
  EXPECT_EQ(formatted(p, "pump1.history"), "[1.5, 2.5]");
}

TEST(ProjectFile, OneNameUnderSeveralParentsIsSeveralElements) {
  // A line after a deeper block belongs to the last element one level up.
  oa::Project p;
  std::string error;
  ASSERT_TRUE(
      oa::readProjectText("type T\n  s struct\n    a int\n    t struct\n      a int\n"
                          "    b int\n  a float\ndp d T\n",
                          "same.proj", p, error))
      << error;
  const auto& elements = p.catalog.types()[0].elements;
  const std::pair<const char*, int> parents[] = {
      {"d.s.a", 1}, {"d.s.t.a", 3}, {"d.s.b", 1}, {"d.a", 0}};
  // A copy (every manager holds one) resolves the same.
  const oa::Catalog copy = p.catalog;
  for (const auto& [name, parent] : parents) {
    DpIdentifier id, copied;
    ASSERT_TRUE(p.catalog.resolve(name, id)) << name;
    EXPECT_EQ(elements[static_cast<std::size_t>(id.getElement())].parent, parent) << name;
    ASSERT_TRUE(copy.resolve(name, copied)) << name;
    EXPECT_EQ(copied, id) << name;
  }
  DpIdentifier id;
  // t exists only below s, so a path that leaves out s must not find it.
  EXPECT_FALSE(p.catalog.resolve("d.t.a", id));
}

TEST(ProjectFile, SystemLineAndAttributes) {
  oa::Project p;
  std::string error;
  ASSERT_TRUE(
      oa::readProjectText("system Plant 7\ntype T int\ndp t T\n"
                          "set t.:_original.._userbit2 true\n"
                          "set t. 0x10\nset t:_original.._stime \"2024-03-04T09:15:02.123Z\"\n",
                          "a.proj", p, error))
      << error;
  EXPECT_EQ(p.catalog.systemNumber, 7);
  // Three sets of one element are three values, kept in the order of the file because each names a
  // different attribute or the plain value. The hexadecimal 0x10 reads back as 16.
  ASSERT_EQ(p.values.size(), 3u);
  EXPECT_EQ(p.values[0].id.getAttr(), DPATTR_USERBIT2);
  EXPECT_EQ(p.values[1].value->formatValue(), "16");
  EXPECT_EQ(p.values[2].value->formatValue(), "2024-03-04T09:15:02.123Z");
}

// One faulty project text and the whole message expected for it.
struct BadCase {
  const char* text;
  const char* error;
};

class ProjectFileErrors : public testing::TestWithParam<BadCase> {};

// The message is compared in full, with file name and line, so changing any wording in the parser
// means changing the table as well.
TEST_P(ProjectFileErrors, NameFileLineAndWhat) {
  oa::Project p;
  std::string error;
  EXPECT_FALSE(oa::readProjectText(GetParam().text, "bad.proj", p, error));
  EXPECT_EQ(error, GetParam().error);
}

// Lines count from 1, and each text has its fault on the line that the message names. In "type T
// int\ndp x T\nset x 300" style rows, the first two lines only prepare the ground and the third
// fails.
INSTANTIATE_TEST_SUITE_P(
    Table, ProjectFileErrors,
    testing::Values(
        BadCase{"type T\n  x flaot\n", "bad.proj:2: unknown element type \"flaot\""},
        BadCase{"frobnicate\n", "bad.proj:1: unknown keyword \"frobnicate\""},
        BadCase{"  x int\n", "bad.proj:1: indented line outside a type"},
        BadCase{"type T\n   x int\n", "bad.proj:2: indent by two spaces a level"},
        BadCase{"type T\n    x int\n", "bad.proj:2: element indented too deep"},
        BadCase{"type T\n  a int\n    b int\n",
                "bad.proj:3: elements can only be placed below a struct"},
        BadCase{"type T int\n  a int\n", "bad.proj:2: elements can only be placed below a struct"},
        BadCase{"type T\n  a int\n  a float\n", "bad.proj:3: element a defined twice"},
        BadCase{"type T int\ntype T int\n", "bad.proj:2: type T defined twice"},
        BadCase{"dp x NOPE\n", "bad.proj:1: unknown DP type NOPE"},
        BadCase{"type T int\ndp x T\ndp x T\n", "bad.proj:3: DP x exists already"},
        BadCase{"type T int\ndp x T\nset y 1\n", "bad.proj:3: unknown element y"},
        BadCase{"type T\n  s struct\ndp x T\nset x.s 1\n", "bad.proj:4: x.s is no leaf element"},
        BadCase{"type T int\ndp x T\nset x abc\n", "bad.proj:3: x: \"abc\" is no integer"},
        BadCase{"type T string\ndp x T\nset x abc\n",
                "bad.proj:3: x: texts are written in double quotes"},
        BadCase{"type T string\ndp x T\nset x \"abc\n",
                "bad.proj:3: x: text without closing quote"},
        BadCase{"type T dyn_int\ndp x T\nset x [1, 2\n", "bad.proj:3: x: expected , or ] in list"},
        BadCase{"type T char\ndp x T\nset x 300\n", "bad.proj:3: x: 300 is out of range for char"},
        BadCase{"type T int\ndp x T\nset x 1 2\n",
                "bad.proj:3: x: unexpected text after the value"},
        BadCase{"type T time\ndp x T\nset x \"2024-02-30T00:00:00Z\"\n",
                "bad.proj:3: x: \"2024-02-30T00:00:00Z\" is no time (ISO 8601 UTC or seconds)"},
        BadCase{"type T int\nsystem S 1\n",
                "bad.proj:2: the system line must come before types and DPs"},
        BadCase{"system S x\n", "bad.proj:1: expected: system NAME NUMBER (number 1 to 2047)"},
        BadCase{"type T\n\tx int\n", "bad.proj:2: tabs are not allowed"}));

TEST(ProjectFile, SeveralFilesMustAgreeOnTheSystem) {
  oa::Project p;
  std::string error;
  ASSERT_TRUE(oa::readProjectText("system A 1\ntype T int\n", "one.proj", p, error));
  // The project collects what all files declare: the DP in the second file uses the type from the
  // first. Repeating the same system line is accepted even though a type is already known by then.
  ASSERT_TRUE(oa::readProjectText("system A 1\ndp x T\n", "two.proj", p, error)) << error;
  EXPECT_FALSE(oa::readProjectText("system B 2\n", "three.proj", p, error));
  EXPECT_EQ(error, "three.proj:1: a different system was declared before");
}

TEST(ProjectFile, UnreadableFileIsAnError) {
  oa::Project p;
  std::string error;
  EXPECT_FALSE(oa::readProjectFile("/nonexistent/x.proj", p, error));
  EXPECT_EQ(error, "/nonexistent/x.proj: cannot be read");
  // A directory can often be opened like a file on Linux and fails only when it is read, so
  // checking the open alone would not catch this case.
  EXPECT_FALSE(oa::readProjectFile("/", p, error));
  EXPECT_EQ(error, "/: cannot be read");
}

}  // namespace
