/*
 * Turns the text of an access file into a list of rules and answers from it whether an identity
 * may use a right on a name. Loading reads the file within a size limit and hands the text to the
 * parser, which splits each line into words, checks them and stores one rule. The first bad line
 * rejects the whole text, so no partial rule set comes out. Refusals are worded here too, and a
 * bounded memory keeps repeats out of the log.
 */
#include "access_rules.hxx"

#include <array>
#include <fstream>
#include <iterator>
#include <utility>

#include "names.hxx"
#include "pattern.hxx"

namespace tav {

namespace {

// rightName hands out name.data() as a C string, so the names must stay string literals, which end
// in a NUL.
constexpr std::array<std::pair<std::string_view, Right>, 5> kRights{{
    {"register", Right::Register},
    {"command", Right::Command},
    {"rpc", Right::Rpc},
    {"subscribe", Right::Subscribe},
    {"kill", Right::Kill},
}};

std::optional<Right> rightOf(std::string_view word) {
  for (const auto& [name, right] : kRights)
    if (name == word) return right;
  return std::nullopt;
}

// The words of one line up to a comment: split at blanks and tabs.
std::vector<std::string_view> wordsOf(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t at = 0;
  // A "#" counts only where a word begins: "a#b c #d" gives "a#b" and "c". The views point into
  // the caller's text and last no longer than it.
  while (at < line.size()) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    if (at == line.size() || line[at] == '#') break;
    std::size_t end = at;
    while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
    words.push_back(line.substr(at, end - at));
    at = end;
  }
  return words;
}

// Why a line's words make no rule (empty: they make one).
std::string lineProblem(const std::vector<std::string_view>& words) {
  // words must not be empty; parse skips blank and comment lines before it calls this.
  if (!rightOf(words[0]))
    return "unknown right \"" + printable(words[0]) +
           "\" (register, command, rpc, subscribe or kill)";
  if (words.size() < 3) return "\"" + std::string(words[0]) + "\" needs an identity and a pattern";
  for (std::size_t i = 1; i < words.size(); ++i) {
    std::string problem = nameProblem(words[i], i == 1 ? "the identity" : "the pattern");
    if (!problem.empty()) return problem;
  }
  return {};
}

}  // namespace

const char* rightName(Right right) {
  for (const auto& [name, value] : kRights)
    if (value == right) return name.data();
  return "?";
}

std::optional<AccessRules> AccessRules::parse(std::string_view text, std::string& error) {
  AccessRules rules;
  std::size_t number = 0;
  while (!text.empty()) {
    ++number;
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Without a final newline end is npos: substr has then taken all that is left, and emptying
    // text ends the loop.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::vector<std::string_view> words = wordsOf(line);
    if (words.empty()) continue;
    std::string problem = lineProblem(words);
    if (!problem.empty()) {
      error = "line " + std::to_string(number) + ": " + problem;
      return std::nullopt;
    }
    // The dereference relies on lineProblem having accepted the first word. Identity and patterns
    // are copied, since load's buffer is gone once it returns.
    Rule rule{*rightOf(words[0]), std::string(words[1]), {}};
    rule.patterns.assign(words.begin() + 2, words.end());
    rules.rules_.push_back(std::move(rule));
  }
  return rules;
}

std::optional<AccessRules> AccessRules::load(const std::string& path, std::string& error) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    error = "cannot read access file " + path;
    return std::nullopt;
  }
  std::string text;
  // Asks for one byte more than allowed: a file of exactly 1048576 bytes passes, and a longer one
  // shows by filling the buffer.
  text.resize(kMaxFileBytes + 1);
  file.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(file.gcount()));
  if (text.size() > kMaxFileBytes) {
    error = "access file " + path + " is larger than " + std::to_string(kMaxFileBytes) + " bytes";
    return std::nullopt;
  }
  std::optional<AccessRules> rules = parse(text, error);
  if (!rules) error = "access file " + path + " " + error;
  return rules;
}

// Rules only add up: one matching pattern is enough, and the order of the lines has no effect on
// the answer.
bool AccessRules::allows(Right right, std::string_view identity, std::string_view name) const {
  if (identity.empty()) return false;
  for (const Rule& rule : rules_) {
    if (rule.right != right || (rule.identity != "*" && rule.identity != identity)) continue;
    for (const std::string& pattern : rule.patterns)
      if (matchPattern(pattern, name)) return true;
  }
  return false;
}

std::string refusalReason(Right right, std::string_view identity) {
  if (identity.empty())
    return std::string("no ") + rightName(right) +
           " right: the link carries no identity (plain, not TLS)";
  return std::string("no ") + rightName(right) + " right for identity " + printable(identity);
}

std::string RefusalLog::note(Right right, std::string_view identity, std::string_view name,
                             std::string_view peer) {
  std::tuple<Right, std::string, std::string> key{right, identity, name};
  if (logged_.count(key) != 0) return {};
  std::string line = "refused " + std::string(rightName(right)) + " of " + printable(name) +
                     " from " + std::string(peer) + ": " + refusalReason(right, identity);
  // The first 4096 different refusals are stored and logged; the next one gets the closing line,
  // and later ones return empty. The peer is not part of the key, so the same refusal from another
  // peer is not logged again.
  if (logged_.size() < kMaxRemembered) {
    logged_.insert(std::move(key));
    return line + " (logged once per identity and name)";
  }
  if (fullTold_) return {};
  fullTold_ = true;
  return line + " (" + std::to_string(kMaxRemembered) +
         " different refusals logged: no further ones are)";
}

}  // namespace tav
