/*
 * Turns text into a Variable of a requested type, or into an error message. parseValueText puts a
 * Cursor on the text and hands it to parseList or parseScalar, which parseList calls for each
 * item, so both share one read position. parseScalar picks the reader by type; the number, bool
 * and time readers get a finished token and must use all of it. Once a value is read, only blanks
 * may follow.
 */
#include "core/ValueText.hxx"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include "core/Convert.hxx"
#include "core/ElementTypes.hxx"
#include "core/TimeText.hxx"

namespace oa {
namespace {

// A read position over text it does not own, so the text must outlive the cursor and the views it
// returns.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}
  void skipBlanks() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t')) ++pos_;
  }
  bool atEnd() const { return pos_ >= text_.size(); }
  // Gives '\0' at the end, so callers can compare with ']' or ',' without asking atEnd first.
  char peek() const { return atEnd() ? '\0' : text_[pos_]; }
  // Has no bounds check; callers move on only after seeing a character.
  void advance() { ++pos_; }
  // A bare token: up to a blank, ',' or ']'.
  std::string_view token() {
    // The result is empty when the cursor already stands on a separator or at the end; parseScalar
    // reports that as a missing value.
    const std::size_t start = pos_;
    while (!atEnd() && peek() != ' ' && peek() != '\t' && peek() != ',' && peek() != ']') ++pos_;
    return text_.substr(start, pos_ - start);
  }
  // Takes everything that is left, commas and brackets included, and drops only the trailing
  // blanks.
  std::string_view rest() {
    std::string_view r = text_.substr(pos_);
    pos_ = text_.size();
    while (!r.empty() && (r.back() == ' ' || r.back() == '\t')) r.remove_suffix(1);
    return r;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// Expects the cursor on the opening quote and leaves it behind the closing one. Blanks, commas and
// brackets inside the quotes are ordinary characters here, which is why a list item may contain
// them.
bool readQuoted(Cursor& c, std::string& out, std::string& error) {
  c.advance();  // opening quote
  while (!c.atEnd()) {
    char ch = c.peek();
    c.advance();
    if (ch == '"') return true;
    if (ch == '\\') {
      // A backslash as the last character ends the loop and is reported as a missing closing
      // quote.
      if (c.atEnd()) break;
      const char esc = c.peek();
      c.advance();
      if (esc == 'n')
        ch = '\n';
      else if (esc == '"' || esc == '\\')
        ch = esc;
      else {
        error = std::string("unknown escape \\") + esc + " in text";
        return false;
      }
    }
    out += ch;
  }
  error = "text without closing quote";
  return false;
}

// The token in double quotes, for messages.
std::string quoted(std::string_view tok) {
  std::string s(1, '"');
  s.append(tok);
  s += '"';
  return s;
}

bool isIntegerType(VariableType t) {
  return t == CHAR_VAR || t == UINTEGER_VAR || t == INTEGER_VAR || t == LONG_VAR ||
         t == ULONG_VAR || t == BIT32_VAR || t == BIT64_VAR;
}

// The range an integer literal must fit for the type.
void integerRange(VariableType t, long double& lo, long double& hi) {
  // The bounds are long double so that one pair of variables can serve signed and unsigned types
  // alike.
  switch (t) {
    case CHAR_VAR:
      lo = 0, hi = 255;
      break;
    case UINTEGER_VAR:
    case BIT32_VAR:
      lo = 0, hi = 4294967295.0L;
      break;
    case INTEGER_VAR:
      lo = -2147483648.0L, hi = 2147483647.0L;
      break;
    case LONG_VAR:
      lo = -9223372036854775808.0L, hi = 9223372036854775807.0L;
      break;
    default:
      lo = 0, hi = 18446744073709551615.0L;
      break;
  }
}

// An integer literal: decimal with optional sign, or 0x hex.
bool readInteger(std::string_view tok, bool& negative, std::uint64_t& magnitude) {
  negative = false;
  if (!tok.empty() && (tok[0] == '-' || tok[0] == '+')) {
    negative = tok[0] == '-';
    tok.remove_prefix(1);
  }
  int base = 10;
  // The sign is already gone, so "-0x10" reads as -16. A bare "0x" is too short for this branch
  // and fails as decimal, because reading stops at the x.
  if (tok.size() > 2 && tok[0] == '0' && (tok[1] == 'x' || tok[1] == 'X')) {
    base = 16;
    tok.remove_prefix(2);
  }
  if (tok.empty()) return false;
  auto res = std::from_chars(tok.data(), tok.data() + tok.size(), magnitude, base);
  // The whole token must be used, so "12a" fails, as does a number above 64 bits. A second sign
  // fails too, since from_chars takes none for an unsigned type.
  return res.ec == std::errc() && res.ptr == tok.data() + tok.size();
}

ParsedValue parseInteger(std::string_view tok, VariableType type) {
  bool negative;
  std::uint64_t magnitude;
  if (!readInteger(tok, negative, magnitude)) return {nullptr, quoted(tok) + " is no integer"};
  long double lo, hi;
  integerRange(type, lo, hi);
  // Sign and magnitude are joined only for the range check: for CHAR_VAR both "-1" and "300" are
  // refused, while "0xff" gives 255 and passes.
  const long double v = negative ? -static_cast<long double>(magnitude) : magnitude;
  if (v < lo || v > hi)
    return {nullptr, std::string(tok) + " is out of range for " + std::string(valueTypeName(type))};
  if (negative) return {convertValue(LongVar(-static_cast<std::int64_t>(magnitude)), type), {}};
  // Goes through the unsigned type because values above 9223372036854775807 would not fit a
  // LongVar.
  return {convertValue(ULongVar(magnitude), type), {}};
}

ParsedValue parseFloat(std::string_view tok) {
  double v = 0;
  auto res = std::from_chars(tok.data(), tok.data() + tok.size(), v);
  // from_chars also accepts "inf" and "nan"; the isfinite check keeps them out.
  if (res.ec == std::errc() && res.ptr == tok.data() + tok.size() && std::isfinite(v))
    return {std::make_unique<FloatVar>(v), {}};
  bool negative;
  std::uint64_t magnitude;
  // Second try for forms from_chars does not take whole: "+5" has a leading plus, and "0x10" stops
  // at the x after reading 0 but gives 16 here.
  if (readInteger(tok, negative, magnitude)) {
    const double m = static_cast<double>(magnitude);
    return {std::make_unique<FloatVar>(negative ? -m : m), {}};
  }
  return {nullptr, quoted(tok) + " is no number"};
}

ParsedValue parseBool(std::string_view tok) {
  if (tok == "true" || tok == "1") return {std::make_unique<BitVar>(true), {}};
  if (tok == "false" || tok == "0") return {std::make_unique<BitVar>(false), {}};
  return {nullptr, quoted(tok) + " is no bool (true or false)"};
}

ParsedValue parseTime(std::string_view tok) {
  // ISO text is tried first. A plain "2024" fails there for want of a '-' and is then read as 2024
  // seconds after 1970-01-01.
  if (auto t = parseIsoTime(tok)) return {std::make_unique<TimeVar>(*t), {}};
  bool negative;
  std::uint64_t magnitude;
  // The limit keeps both the cast to a signed number and its negation in range.
  if (readInteger(tok, negative, magnitude) && magnitude < (1ull << 62)) {
    const auto s = static_cast<std::int64_t>(magnitude);
    return {std::make_unique<TimeVar>(PVSSTime(negative ? -s : s, 0)), {}};
  }
  return {nullptr, quoted(tok) + " is no time (ISO 8601 UTC or seconds)"};
}

ParsedValue parseScalar(Cursor& c, VariableType type, bool bareText) {
  c.skipBlanks();
  if (c.atEnd()) return {nullptr, "value missing"};
  const bool textual = type == TEXT_VAR || type == LANGTEXT_VAR;
  // The quote is tested before the type, so a time may be quoted, and bare text that starts with a
  // quote is still read as quoted text with escapes.
  if (c.peek() == '"') {
    std::string text, error;
    if (!readQuoted(c, text, error)) return {nullptr, error};
    if (type == TIME_VAR) return parseTime(text);
    if (!textual) return {nullptr, "a text is no " + std::string(valueTypeName(type))};
    return {convertValue(TextVar(std::move(text)), type), {}};
  }
  if (textual) {
    if (!bareText) return {nullptr, "texts are written in double quotes"};
    // With bareText the value is the whole remainder, so hello, world stays one text.
    return {convertValue(TextVar(std::string(c.rest())), type), {}};
  }
  const std::string_view tok = c.token();
  if (tok.empty()) return {nullptr, "value missing"};
  if (type == BIT_VAR) return parseBool(tok);
  if (type == TIME_VAR) return parseTime(tok);
  if (type == FLOAT_VAR) return parseFloat(tok);
  if (isIntegerType(type)) return parseInteger(tok, type);
  return {nullptr, "values of this type cannot be written"};
}

ParsedValue parseList(Cursor& c, VariableType type) {
  const VariableType item = itemTypeOfDynValue(type);
  c.skipBlanks();
  if (c.peek() != '[') return {nullptr, "a list is written in [ ]"};
  c.advance();
  auto dyn = std::make_unique<DynVar>(type);
  c.skipBlanks();
  // The empty list is handled before the loop because parseScalar would report the ']' as a
  // missing value. For the same reason "[1,]" is refused.
  if (c.peek() == ']') {
    c.advance();
    return {std::move(dyn), {}};
  }
  while (true) {
    // Never bare text in a list: rest() would swallow the commas and the closing bracket.
    auto one = parseScalar(c, item, false);
    if (!one.value) return one;
    dyn->append(std::move(one.value));
    c.skipBlanks();
    if (c.peek() == ']') {
      c.advance();
      return {std::move(dyn), {}};
    }
    if (c.peek() != ',') return {nullptr, "expected , or ] in list"};
    c.advance();
  }
}

}  // namespace

ParsedValue parseValueText(std::string_view text, VariableType type, bool bareText) {
  Cursor c(text);
  // NO_VAR as item type means that the type is no list.
  const bool isList = itemTypeOfDynValue(type) != NO_VAR;
  ParsedValue result = isList ? parseList(c, type) : parseScalar(c, type, bareText);
  if (!result.value) return result;
  c.skipBlanks();
  // Catches leftovers such as the 2 in "1 2".
  if (!c.atEnd()) return {nullptr, "unexpected text after the value"};
  return result;
}

}  // namespace oa
