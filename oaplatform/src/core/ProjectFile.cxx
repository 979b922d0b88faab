/*
 * Turns project text into catalog entries and a list of initial values, one line at a time. A file
 * is loaded whole and split into lines, which a Reader takes in order. A type spans several lines,
 * so the Reader gathers it and hands it to the catalog only when the next unindented line comes or
 * the text ends; without the closing call to finish, a type at the end of the text would be lost.
 * The first error stops the reading, and what was added before it stays in the project.
 */
#include "core/ProjectFile.hxx"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <utility>
#include <vector>

#include "core/ElementTypes.hxx"
#include "core/ValueText.hxx"

namespace oa {
namespace {

// Cuts a comment ("#" outside a quoted text) off a line.
std::string_view withoutComment(std::string_view line) {
  // A backslash inside quotes skips the character after it, so an escaped quote does not end the
  // quoted text: in "a\"#b" # c only the second # starts a comment.
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted && c == '\\')
      ++i;
    else if (c == '"')
      quoted = !quoted;
    else if (c == '#' && !quoted)
      return line.substr(0, i);
  }
  return line;
}

// Dropping '\r' lets files with CRLF line ends read like those with plain newlines.
std::string_view trimRight(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// Splits off the next blank-separated word.
std::string_view nextWord(std::string_view& s) {
  // Blanks after the word are dropped too, so callers can test the rest with empty() to see
  // whether more words follow. "a  b" gives "a" and leaves "b"; a text with no word left gives an
  // empty word.
  std::size_t start = 0;
  while (start < s.size() && s[start] == ' ') ++start;
  std::size_t end = start;
  while (end < s.size() && s[end] != ' ') ++end;
  const std::string_view word = s.substr(start, end - start);
  s = s.substr(end);
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  return word;
}

// Keeps the state that outlasts a line: the type being gathered and its indexes. It holds the
// project by reference, so the project must outlive it.
class Reader {
 public:
  Reader(const std::string& fileName, Project& project) : file_(fileName), project_(project) {}

  bool line(std::string_view raw, int number, std::string& error) {
    line_ = number;
    std::string_view text = trimRight(withoutComment(raw));
    // Comments and trailing blanks are already gone, so a tab there does no harm, while one inside
    // a quoted value is refused.
    if (text.find('\t') != std::string_view::npos) return fail("tabs are not allowed", error);
    std::size_t indent = 0;
    while (indent < text.size() && text[indent] == ' ') ++indent;
    if (indent == text.size()) return true;  // blank or comment only
    text.remove_prefix(indent);
    if (indent > 0) return element(text, indent, error);
    // Closes the type gathered so far before the keyword is acted on, so that a dp or set line
    // right after a type can already use it. Blank and comment lines return earlier and therefore
    // do not end a type.
    if (!commitType(error)) return false;
    const std::string_view keyword = nextWord(text);
    if (keyword == "system") return system(text, error);
    if (keyword == "type") return type(text, error);
    if (keyword == "dp") return dp(text, error);
    if (keyword == "set") return set(text, error);
    return fail("unknown keyword \"" + std::string(keyword) + "\"", error);
  }

  bool finish(std::string& error) { return commitType(error); }

 private:
  bool fail(const std::string& what, std::string& error) const {
    error = file_ + ":" + std::to_string(line_) + ": " + what;
    return false;
  }

  bool system(std::string_view rest, std::string& error) {
    const std::string_view name = nextWord(rest);
    const std::string_view num = nextWord(rest);
    int number = 0;
    auto res = std::from_chars(num.data(), num.data() + num.size(), number);
    // The end pointer must reach the end of the word, otherwise "12x" would pass as 12. A missing
    // or overflowing number sets res.ec.
    if (!isValidName(name) || res.ec != std::errc() || res.ptr != num.data() + num.size() ||
        number <= 0 || number > 2047 || !rest.empty())
      return fail("expected: system NAME NUMBER (number 1 to 2047)", error);
    Catalog& cat = project_.catalog;
    // The same system line may come again, so several files read into one project can each carry
    // it.
    if (project_.systemGiven && (cat.systemName != name || cat.systemNumber != number))
      return fail("a different system was declared before", error);
    if (!project_.systemGiven && (!cat.types().empty() || !cat.dps().empty()))
      return fail("the system line must come before types and DPs", error);
    cat.systemName = std::string(name);
    cat.systemNumber = number;
    project_.systemGiven = true;
    return true;
  }

  bool type(std::string_view rest, std::string& error) {
    const std::string_view name = nextWord(rest);
    const std::string_view root = nextWord(rest);
    if (!isValidName(name) || !rest.empty())
      return fail("expected: type NAME [ELEMENTTYPE]", error);
    if (project_.catalog.findType(name))
      return fail("type " + std::string(name) + " defined twice", error);
    DpElementType rootType = DPELEMENT_RECORD;
    if (!root.empty()) {
      const auto t = elementTypeFromName(root);
      if (!t) return fail("unknown element type \"" + std::string(root) + "\"", error);
      rootType = *t;
    }
    // Element 0 is the unnamed root, with parent -1 and depth 0. When the line names no element
    // type, the root is a struct and can take elements.
    pending_ = TypeDef{std::string(name), {ElementDef{"", rootType, -1, 0}}};
    lastAtDepth_.assign(1, 0);
    pendingNames_.clear();
    return true;
  }

  bool element(std::string_view text, std::size_t indent, std::string& error) {
    if (pending_.name.empty()) return fail("indented line outside a type", error);
    if (indent % 2 != 0) return fail("indent by two spaces a level", error);
    const int depth = static_cast<int>(indent / 2);
    auto& elements = pending_.elements;
    // A line may go one level deeper than the one before, or back to any shallower level. This
    // also keeps the parent lookup in range, because lastAtDepth_ holds exactly one entry for each
    // depth from 0 to that of the last element.
    if (depth > elements.back().depth + 1) return fail("element indented too deep", error);
    // In definition order the parent is the last element one level up.
    const int parent = lastAtDepth_[static_cast<std::size_t>(depth - 1)];
    if (elements[static_cast<std::size_t>(parent)].type != DPELEMENT_RECORD)
      return fail("elements can only be placed below a struct", error);
    const std::string_view name = nextWord(text);
    const std::string_view kind = nextWord(text);
    if (!isValidName(name) || kind.empty() || !text.empty())
      return fail("expected: NAME ELEMENTTYPE", error);
    const auto t = elementTypeFromName(kind);
    if (!t) return fail("unknown element type \"" + std::string(kind) + "\"", error);
    // The key includes the parent's index, so the same name may appear again under another struct.
    if (!pendingNames_.emplace(parent, std::string(name)).second)
      return fail("element " + std::string(name) + " defined twice", error);
    // Forgets the deeper levels, whose elements can no longer be parents. After elements 1 and 2
    // at depths 1 and 2 the list is {0, 1, 2}; element 3 at depth 1 makes it {0, 3}, so a
    // following line at depth 2 gets parent 3.
    lastAtDepth_.resize(static_cast<std::size_t>(depth));
    lastAtDepth_.push_back(static_cast<int>(elements.size()));
    elements.push_back(ElementDef{std::string(name), *t, parent, depth});
    return true;
  }

  // Does nothing when no type is open, so it can be called before each unindented line and again
  // at the end. An error the catalog finds carries the number of the line being read at that
  // moment, which lies after the type's own first line.
  bool commitType(std::string& error) {
    if (pending_.name.empty()) return true;
    std::string why;
    TypeDef def = std::move(pending_);
    // The empty name is what marks "no type open", and a moved-from string need not be empty, so
    // the reset has to be explicit.
    pending_ = TypeDef{};
    if (!project_.catalog.addType(std::move(def), why)) return fail(why, error);
    return true;
  }

  bool dp(std::string_view rest, std::string& error) {
    const std::string_view name = nextWord(rest);
    const std::string_view typeName = nextWord(rest);
    if (name.empty() || typeName.empty() || !rest.empty())
      return fail("expected: dp NAME TYPE", error);
    std::string why;
    if (!project_.catalog.addDp(name, typeName, why)) return fail(why, error);
    return true;
  }

  // Only the name is split off; the rest of the line goes to the value parser whole, so a value
  // may contain blanks. The result is only collected here, and two sets of the same element are
  // both kept.
  bool set(std::string_view rest, std::string& error) {
    const std::string_view name = nextWord(rest);
    if (name.empty() || rest.empty()) return fail("expected: set NAME VALUE", error);
    DpIdentifier id;
    if (!project_.catalog.resolve(name, id))
      return fail("unknown element " + std::string(name), error);
    DpIdentifier attr = id;
    // A name without a config stands for the element's original value, so "set" can name just the
    // element.
    if (attr.getConfig() == DPCONFIG_NONE) {
      attr.setConfig(DPCONFIG_ORIGINAL);
      attr.setAttr(DPATTR_VALUE);
    }
    const VariableType type = project_.catalog.attributeType(attr);
    if (type == NO_VAR) return fail(std::string(name) + " is no leaf element", error);
    ParsedValue parsed = parseValueText(rest, type);
    if (!parsed.value) return fail(std::string(name) + ": " + parsed.error, error);
    project_.values.push_back(InitialValue{attr, std::move(parsed.value)});
    return true;
  }

  std::string file_;
  Project& project_;
  int line_ = 0;
  TypeDef pending_;  // the type whose elements follow; no name when none
  // Indexes of pending_, so that a type of many elements reads in O(n log n):
  // the last element at each depth (the parent of a deeper line) and the
  // names under each parent.
  std::vector<int> lastAtDepth_;
  std::set<std::pair<int, std::string>> pendingNames_;
};

bool unreadable(const std::string& path, std::string& error) {
  error = path + ": cannot be read";
  return false;
}

}  // namespace

bool readProjectText(std::string_view text, const std::string& fileName, Project& project,
                     std::string& error) {
  Reader reader(fileName, project);
  int number = 0;
  // A last line without a newline is still read, and a newline at the very end adds no empty line
  // after it.
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (!reader.line(line, ++number, error)) return false;
  }
  return reader.finish(error);
}

bool readProjectFile(const std::string& path, Project& project, std::string& error) {
  std::error_code ec;
  std::ifstream in(path, std::ios::binary);
  // The file type is tested as well because some platforms let a directory be opened as a stream.
  // Passing ec keeps the test from throwing.
  if (!std::filesystem::is_regular_file(path, ec) || !in) return unreadable(path, error);
  const std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // Reading stops at the end of the file and on a read error alike; bad() tells them apart, so
  // that a partly read file is not taken for a whole one.
  if (in.bad()) return unreadable(path, error);
  return readProjectText(content, path, project, error);
}

}  // namespace oa
