#pragma once
// The line structure of the configuration file: lines of at most 1999
// characters, comments, blank lines, section lines and entries.
// Pure text processing: no platform call, any thread.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

// A longer line is read as several lines of at most this many characters.
inline constexpr std::size_t kMaxLineLength = 1999;

enum class LineClass { Comment, Blank, Section, Entry };

// Classifies one line (with its line end, if any). For a section line that
// names a known section, `section` becomes its kind; other lines leave it.
LineClass classifyLine(std::string_view line, std::int32_t& section);

// Reads the next line of at most kMaxLineLength characters, line feed
// included when it fits. A line is cut at an embedded zero byte (the rest of
// it is skipped). False at the end of the file or on a read error.
bool readConfigLine(std::FILE* file, std::string& line);

// Walks a whole text as the file reader does (same line rule, starting in
// section 0) and calls onEntry with each entry line and its kind.
using EntryVisitor = std::function<void(const std::string& line, std::int32_t kind)>;
void scanConfigLines(std::FILE* file, const EntryVisitor& onEntry);

// The same walk, with the number of the file's line each entry stands on
// (counted from 1 by line feeds; the pieces of a line over the limit share
// its number).
using NumberedEntryVisitor =
    std::function<void(const std::string& line, std::int32_t kind, int lineNumber)>;
void scanNumberedConfigLines(std::FILE* file, const NumberedEntryVisitor& onEntry);
