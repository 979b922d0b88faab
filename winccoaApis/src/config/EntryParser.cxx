/*
 * Splits one configuration entry into its fields and returns either a complete ParsedEntry or a
 * reason for refusing it. The reader first cuts the text at its line end, steps over an optional
 * "#" tag and takes the DP list; the kind then decides how the fields after it are read. Start
 * offsets are passed from field to field, with npos meaning that no further field exists, so
 * absent optional fields fall through to their defaults. Badly written numbers leave a note
 * instead of failing the entry.
 */
#include "config/EntryParser.hxx"

#include <limits>

#include "config/ConfigEntry.hxx"

namespace {

constexpr std::size_t npos = std::string_view::npos;

bool isBlank(char c) { return c == ' ' || c == '\t'; }

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// Blanks inside the text go too: "pump 1; pump2" becomes "pump1;pump2".
std::string withoutBlanks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (!isBlank(c)) out += c;
  }
  return out;
}

// A field that ends at the next "," or the end of the body.
struct Field {
  std::string_view text;
  bool endedWithComma = false;
  std::size_t next = npos;  // start of the following field (npos: none)
};

Field fieldAt(std::string_view body, std::size_t start) {
  Field field;
  // npos is larger than any size, so a missing field comes back empty here; a start equal to the
  // size is the empty field after a trailing comma.
  if (start > body.size()) return field;
  const std::size_t comma = body.find(',', start);
  if (comma == npos) {
    field.text = body.substr(start);
    return field;
  }
  field.text = body.substr(start, comma - start);
  field.endedWithComma = true;
  field.next = comma + 1;
  return field;
}

// Start of the field after the next "," at or after start (npos: none).
std::size_t afterNextComma(std::string_view body, std::size_t start) {
  if (start > body.size()) return npos;
  const std::size_t comma = body.find(',', start);
  return comma == npos ? npos : comma + 1;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

// True when the field is a sign and digits whose value was read whole (not
// saturated).
bool writtenAsNumber(std::string_view field, std::int32_t value) {
  if (!field.empty() && (field.front() == '+' || field.front() == '-')) field.remove_prefix(1);
  if (field.empty()) return false;
  for (char c : field) {
    if (c < '0' || c > '9') return false;
  }
  while (field.size() > 1 && field.front() == '0') field.remove_prefix(1);
  // Widened first because the negation of -2147483648 does not fit 32 bits. Leading zeros are gone
  // by now, so "007" matches 7, while "99999999999" was saturated to 2147483647 and does not
  // match.
  const std::int64_t magnitude = value < 0 ? -std::int64_t{value} : std::int64_t{value};
  return field == std::to_string(magnitude);
}

// The "%d" reading of the field at start; a field that is not read as
// written (an empty one is simply absent) adds a note naming it.
std::int32_t decimalOr(std::string_view body, std::size_t start, std::int32_t fallback,
                       const char* what, std::vector<std::string>& notes) {
  if (start == npos || start > body.size()) return fallback;
  // The reading gets the rest of the body but stops at the first character that is no digit, so it
  // cannot run past the comma: "12ab,3" gives 12 and a note.
  const std::optional<std::int32_t> value = readDecimalField(body.substr(start));
  const std::string_view field = trimmed(fieldAt(body, start).text);
  if (field.empty()) return value.value_or(fallback);
  const std::string quoted = std::string(what) + " \"" + std::string(field) + "\"";
  if (!value) {
    notes.push_back(quoted + " is no number: " + std::to_string(fallback) + " is taken");
  } else if (!writtenAsNumber(field, *value)) {
    notes.push_back(quoted + " is not read as written: " + std::to_string(*value) + " is taken");
  }
  return value.value_or(fallback);
}

// A "%s"-like text: leading white space skipped, up to the next white space.
std::string_view wordAt(std::string_view body, std::size_t start) {
  while (start < body.size() && isSpace(body[start])) ++start;
  std::size_t end = start;
  while (end < body.size() && !isSpace(body[end])) ++end;
  return start < body.size() ? body.substr(start, end - start) : std::string_view{};
}

// Reads one entry, once: read() moves the result out. It holds a view of the caller's text and a
// reference to the caller's error string, so both must outlive it.
class EntryReader {
 public:
  EntryReader(std::string_view text, std::int32_t kind, std::string& error)
      : body_(entryLine(text)), kind_(kind), error_(error) {}

  std::optional<ParsedEntry> read() {
    if (!readEntry()) return std::nullopt;
    return std::move(entry_);
  }

 private:
  bool isRpc() const { return kind_ == ENTRY_CLIENT_RPC || kind_ == ENTRY_SERVER_RPC; }

  bool readEntry() {
    // Must come first: readItem treats every kind it does not name as a server item.
    if (kind_ < 0 || kind_ >= kEntryKindCount) return failed("unknown entry kind");
    if (!skipTag()) return failed("tag without a following \",\"");
    const Field dpField = fieldAt(body_, pos_);
    if (!dpField.endedWithComma) return failed("no name after the DP list");
    entry_.dpList = withoutBlanks(dpField.text);
    const Field second = fieldAt(body_, dpField.next);
    return isRpc() ? readRpc(second) : readItem(second);
  }

  // "#12,pump1,PUMP" moves pos_ to 4, the start of the DP list; without a tag only leading blanks
  // are skipped.
  bool skipTag() {
    while (pos_ < body_.size() && isBlank(body_[pos_])) ++pos_;
    if (pos_ >= body_.size() || body_[pos_] != '#') return true;
    const std::size_t comma = body_.find(',', pos_);
    if (comma == npos) return false;
    pos_ = comma + 1;
    return true;
  }

  // A blank-free text field within its limit.
  bool takeName(std::string_view text, std::size_t limit, const char* what, std::string& out) {
    // Blanks are removed before the length check, so the limit applies to the stored characters.
    out = withoutBlanks(text);
    if (out.empty()) {
      error_ = std::string("no ") + what;
      return false;
    }
    if (out.size() > limit) {
      error_ = std::string(what) + " longer than " + std::to_string(limit) + " characters";
      return false;
    }
    return true;
  }

  bool takeFormat(std::size_t start) {
    if (start == npos) return true;
    // Unlike the other fields, the format runs on through commas and ends at white space: "A,B C"
    // gives "A,B". An empty word leaves the format unset.
    const std::string_view word = wordAt(body_, start);
    if (word.size() > kMaxNameLength) {
      error_ = "format longer than " + std::to_string(kMaxNameLength) + " characters";
      return false;
    }
    if (!word.empty()) entry_.format = std::string(word);
    return true;
  }

  bool readItem(const Field& nameField) {
    if (!takeName(nameField.text, kMaxNameLength, "name", entry_.name)) return false;
    switch (kind_) {
      case ENTRY_CLIENT_SERVICE:
        return readClientService(nameField);
      case ENTRY_CLIENT_COMMAND:
        return readClientCommand(nameField);
      default:
        // Server services and server commands have just the optional format after the name.
        return takeFormat(nameField.next);
    }
  }

  bool readClientService(const Field& nameField) {
    if (!nameField.endedWithComma) return failed("no default text after the name");
    const Field text = fieldAt(body_, nameField.next);
    entry_.defaultText = withoutBlanks(text.text);
    if (entry_.defaultText.size() > kMaxNameLength) {
      return failed("default text longer than 131 characters");
    }
    if (!text.endedWithComma) return failed("no update time after the default text");
    const std::size_t updateStart = text.next;
    entry_.updateTime = decimalOr(body_, updateStart, 0, "update time", entry_.numberNotes);
    // The comma before the stamp mode is required, its value is not: "pump1,PUMP,,," passes with
    // an empty default text, update time 0, stamp mode 0 and deliver-on-subscribe 1, while
    // "pump1,PUMP,n/a,5" fails here.
    const std::size_t stampStart = afterNextComma(body_, updateStart);
    if (stampStart == npos) return failed("no stamp mode after the update time");
    entry_.stampMode = decimalOr(body_, stampStart, 0, "stamp mode", entry_.numberNotes);
    entry_.deliverOnSubscribe = decimalOr(body_, afterNextComma(body_, stampStart), 1,
                                          "deliver-on-subscribe", entry_.numberNotes);
    return true;
  }

  bool readClientCommand(const Field& nameField) {
    if (!nameField.endedWithComma) return true;
    const std::size_t optionStart = nameField.next;
    // An empty option still holds its place: "pump1,PUMP,,F" keeps send option 0 and takes the
    // format "F".
    entry_.sendOption = decimalOr(body_, optionStart, 0, "send option", entry_.numberNotes);
    return takeFormat(afterNextComma(body_, optionStart));
  }

  bool readRpc(const Field& listField) {
    entry_.dpList2 = withoutBlanks(listField.text);
    if (!listField.endedWithComma) return failed("no RPC name after the second DP list");
    const Field rpcField = fieldAt(body_, listField.next);
    // The limit of 124 leaves room for the seven characters of "/RpcOut", which brings the longest
    // service name to 131.
    if (!takeName(rpcField.text, kMaxRpcNameLength, "RPC name", entry_.rpcName)) return false;
    entry_.name = entry_.rpcName + "/RpcIn";
    entry_.serviceName = entry_.rpcName + "/RpcOut";
    return true;
  }

  bool failed(const char* reason) {
    error_ = reason;
    return false;
  }

  std::string_view body_;
  std::int32_t kind_;
  std::string& error_;
  std::size_t pos_ = 0;
  ParsedEntry entry_;
};

}  // namespace

std::string_view entryLine(std::string_view text) {
  std::size_t end = text.find('\n');
  if (end == npos) return text;
  if (end > 0 && text[end - 1] == '\r') --end;
  return text.substr(0, end);
}

std::optional<std::int32_t> readDecimalField(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && isBlank(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  if (i >= text.size() || text[i] < '0' || text[i] > '9') return std::nullopt;
  constexpr std::int64_t kLimit = std::numeric_limits<std::int32_t>::max();
  std::int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    // Clamping at 2147483648 in each round keeps the 64-bit value from overflowing however many
    // digits follow, and still lets -2147483648 be read exactly; a positive value is brought down
    // to 2147483647 below.
    if (value > kLimit + 1) value = kLimit + 1;
  }
  if (negative) return static_cast<std::int32_t>(-value);
  return static_cast<std::int32_t>(value > kLimit ? kLimit : value);
}

std::optional<ParsedEntry> parseEntry(std::string_view text, std::int32_t kind,
                                      std::string& error) {
  // The error string is written only on failure, so a caller must go by the returned optional and
  // not by the string.
  return EntryReader(text, kind, error).read();
}
