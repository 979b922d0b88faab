/*
 * Turns the configuration file into entry lines, each handed to a visitor with the kind of the
 * section it stands in. The numbered walk reads one piece at a time, classifies it and passes on
 * only entries; the plain walk wraps it and drops the number. The current section lives in the
 * walk and changes only when a known header is met.
 */
#include "config/ConfigText.hxx"

#include <array>

#include "config/ConfigEntry.hxx"

namespace {

struct SectionHeader {
  const char* text;
  std::size_t compared;  // characters that must match
};

// In kind order. The comparison lengths let text follow a header.
constexpr std::array<SectionHeader, kEntryKindCount> kSections = {{
    {"[TAV Client Services]", 21},
    {"[TAV Client Commands]", 21},
    {"[TAV Server Services]", 21},
    {"[TAV Server Commands]", 21},
    {"[TAV Client RPCs]", 17},
    {"[TAV Server RPCs]", 17},
}};

bool isBlankLine(std::string_view line) {
  if (!line.empty() && line.back() == '\n') {
    line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }
  for (char c : line) {
    if (c != ' ' && c != '\t') return false;
  }
  return true;
}

}  // namespace

LineClass classifyLine(std::string_view line, std::int32_t& section) {
  // Only a "#" in the first column makes a comment; after a leading blank the line can still be an
  // entry, and the parser then takes the "#" as the start of a tag.
  if (!line.empty() && line.front() == '#') return LineClass::Comment;
  if (isBlankLine(line)) return LineClass::Blank;
  const std::size_t start = line.find("[TAV");
  if (start == std::string_view::npos) return LineClass::Entry;
  const std::string_view header = line.substr(start);
  for (std::size_t kind = 0; kind < kSections.size(); ++kind) {
    const SectionHeader& s = kSections[kind];
    // An unknown "[TAV" header leaves the section as it was, so entries below it keep the previous
    // kind.
    if (header.substr(0, s.compared) == std::string_view(s.text, s.compared)) {
      section = static_cast<std::int32_t>(kind);
      break;
    }
  }
  return LineClass::Section;
}

bool readConfigLine(std::FILE* file, std::string& line) {
  line.clear();
  // Counts skipped bytes too: "ab", a zero byte, "cd" and a line feed consume six and yield "ab"
  // with its line feed.
  std::size_t consumed = 0;
  bool cut = false;  // a zero byte ended the usable part of the line
  while (consumed < kMaxLineLength) {
    const int c = std::fgetc(file);
    if (c == EOF) break;
    ++consumed;
    if (c == '\0') cut = true;
    if (!cut || c == '\n') line += static_cast<char>(c);
    if (c == '\n') break;
  }
  return consumed > 0;
}

void scanConfigLines(std::FILE* file, const EntryVisitor& onEntry) {
  scanNumberedConfigLines(
      file, NumberedEntryVisitor([&onEntry](const std::string& line, std::int32_t kind, int) {
        onEntry(line, kind);
      }));
}

void scanNumberedConfigLines(std::FILE* file, const NumberedEntryVisitor& onEntry) {
  std::int32_t section = ENTRY_CLIENT_SERVICE;
  std::string line;
  int number = 1;
  while (readConfigLine(file, line)) {
    if (classifyLine(line, section) == LineClass::Entry) onEntry(line, section, number);
    // A zero byte cut the rest of the line but kept its line feed.
    if (!line.empty() && line.back() == '\n') ++number;
  }
}
