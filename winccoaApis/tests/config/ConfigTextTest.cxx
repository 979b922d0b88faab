/*
 * Checks how configuration text becomes entries, in three steps: the class of a single line, the
 * splitting of a stream into lines, and the scan that hands on entry lines with their kind.
 * Classification works on plain strings, while the other two read temporary files made by
 * fileWith, with linesOf and entriesOf collecting the results. The section number ties the lines
 * together, since an entry takes its kind from the last known section above it.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "config/ConfigEntry.hxx"
#include "config/ConfigText.hxx"

namespace {

// The section is passed in and changed in place, so equal before and after values assert that the
// line left it alone.
struct LineCase {
  std::string line;
  std::int32_t sectionBefore;
  LineClass expected;
  std::int32_t sectionAfter;
};

// A section header counts even behind other text or with text after it, but not in lower case. An
// unknown or unclosed header is still a section line, so it is not taken for an entry, and the
// number stays as it was.
TEST(ClassifyLine, CommentsBlanksSectionsEntries) {
  const std::vector<LineCase> cases = {
      {"# a comment\n", 0, LineClass::Comment, 0},
      {"#\n", 3, LineClass::Comment, 3},
      {"  #tag,dp1,svc\n", 0, LineClass::Entry, 0},  // indented: a tag, not a comment
      {"\n", 2, LineClass::Blank, 2},
      {" \t \n", 2, LineClass::Blank, 2},
      {"  \r\n", 2, LineClass::Blank, 2},
      {"   ", 2, LineClass::Blank, 2},
      {" x \n", 2, LineClass::Entry, 2},
      {"[TAV Client Services]\n", 4, LineClass::Section, 0},
      {"[TAV Client Commands]\n", 0, LineClass::Section, 1},
      {"[TAV Server Services] and more\n", 0, LineClass::Section, 2},
      {"  [TAV Server Commands]\n", 0, LineClass::Section, 3},
      {"[TAV Client RPCs]\n", 0, LineClass::Section, 4},
      {"[TAV Server RPCs]x\n", 0, LineClass::Section, 5},
      {"[TAV Unknown Things]\n", 3, LineClass::Section, 3},  // ignored, section stays
      {"dp1,svc [TAV Server RPCs]\n", 1, LineClass::Section, 5},
      {"[TAV Client Service\n", 1, LineClass::Section, 1},
      {"[tav client services]\n", 1, LineClass::Entry, 1},
      {"dp1,svc\n", 1, LineClass::Entry, 1},
  };
  for (const auto& c : cases) {
    std::int32_t section = c.sectionBefore;
    EXPECT_EQ(classifyLine(c.line, section), c.expected) << c.line;
    EXPECT_EQ(section, c.sectionAfter) << c.line;
  }
}

using File = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

// Writes by length rather than as a C string, so that a zero byte reaches the file. The returned
// handle owns the stream; closing it also removes the temporary file.
File fileWith(const std::string& text) {
  File file(std::tmpfile(), &std::fclose);
  std::fwrite(text.data(), 1, text.size(), file.get());
  std::rewind(file.get());
  return file;
}

std::vector<std::string> linesOf(const std::string& text) {
  File file = fileWith(text);
  std::vector<std::string> lines;
  std::string line;
  while (readConfigLine(file.get(), line)) lines.push_back(line);
  return lines;
}

// The unnamed namespace keeps this type apart from the different ReadCase of the reading test if
// both are linked into one program.
struct ReadCase {
  const char* title;
  std::string text;
  std::vector<std::string> lines;
};

// The limit includes the line end: 1998 characters and a line feed are one line, but 1999
// characters fill it and the line feed comes as a line of its own. The zero-byte text needs its
// explicit length of 9, or the string would already end after "ab".
TEST(ReadConfigLine, SplitsAtLineFeedsAndAtTheLengthLimit) {
  const std::string max(1999, 'a');
  const std::vector<ReadCase> cases = {
      {"lines keep their line end", "a\nb\n", {"a\n", "b\n"}},
      {"last line without line end", "a\nb", {"a\n", "b"}},
      {"empty file", "", {}},
      {"a line of 1999 characters and its line end", max + "\n", {max, "\n"}},
      {"a longer line is several lines", max + "bc\n", {max, "bc\n"}},
      {"a line of 1998 characters fits with its line end",
       max.substr(1) + "\n",
       {max.substr(1) + "\n"}},
      {"a zero byte cuts the line", std::string("ab\0cd\nef\n", 9), {"ab\n", "ef\n"}},
      {"CR LF stays in the line", "a\r\n", {"a\r\n"}},
  };
  for (const auto& c : cases) EXPECT_EQ(linesOf(c.text), c.lines) << c.title;
}

std::vector<std::pair<std::string, std::int32_t>> entriesOf(const std::string& text) {
  File file = fileWith(text);
  std::vector<std::pair<std::string, std::int32_t>> entries;
  scanConfigLines(file.get(), [&](const std::string& line, std::int32_t kind) {
    entries.emplace_back(line, kind);
  });
  return entries;
}

// The unknown header "[TAV Nothing]" does not end the section before it, so "f,g" is still a
// server service.
TEST(ScanConfigLines, EntriesBeforeTheFirstSectionAreClientServices) {
  const auto entries = entriesOf(
      "a,b,c,1,1\n# note\n\n[TAV Server Services]\nd,e\n"
      "[TAV Nothing]\nf,g\n[TAV Client RPCs]\nh,i,j");
  const std::vector<std::pair<std::string, std::int32_t>> expected = {
      {"a,b,c,1,1\n", ENTRY_CLIENT_SERVICE},
      {"d,e\n", ENTRY_SERVER_SERVICE},
      {"f,g\n", ENTRY_SERVER_SERVICE},
      {"h,i,j", ENTRY_CLIENT_RPC},
  };
  EXPECT_EQ(entries, expected);
}

TEST(ScanConfigLines, ALongLineContinuesAsItsOwnEntry) {
  const std::string first(1999, 'x');
  const auto entries = entriesOf("[TAV Server Commands]\n" + first + "tail,cmd\n");
  // Must stop the test on a wrong size, because the next checks index both entries.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].first, first);
  EXPECT_EQ(entries[1].first, "tail,cmd\n");
}

}  // namespace
