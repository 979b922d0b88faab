#include "config/ConfigCheck.hxx"

#include <algorithm>
#include <limits>
#include <span>
#include <string_view>
#include <utility>

#include "config/ConfigFile.hxx"
#include "config/DpExpansion.hxx"
#include "items/CommandFile.hxx"
#include "items/CommandSizing.hxx"
#include "items/ElementSlot.hxx"
#include "items/Format.hxx"
#include "items/TypeError.hxx"
#include "items/ValueLayout.hxx"
#include "platform/Tav.hxx"
#include "receive/Decoder.hxx"

namespace {

bool isRpcKind(std::int32_t kind) { return kind == ENTRY_CLIENT_RPC || kind == ENTRY_SERVER_RPC; }

// The bytes a publisher sends for the format, its items read as the
// bridge's own encoder reads them (split at every ";"): every counted item
// its count of units, a count-less one a single unit. Numbers are zero; a text field holds the
// digit 0 and its terminator where it has room for both, so a number read from text finds one. What
// the format declares when that fits one command; nullopt (size set) when
// it does not.
std::optional<std::vector<std::uint8_t>> publisherData(const std::string& format,
                                                       std::int64_t& size) {
  size = 0;
  std::vector<std::pair<char, std::int64_t>> fields;
  for (std::string_view rest = format; !rest.empty();) {
    const std::size_t end = rest.find(';');
    const EncodeItem item = encodeItemOf(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const char letter = item.letter == 'L' ? 'I' : item.letter;
    const std::int64_t units = item.count > 0 ? item.count : (letter == 'C' ? 2 : 1);
    fields.emplace_back(letter, units * static_cast<std::int64_t>(tav_format_unit_width(letter)));
    size = std::min(size + fields.back().second, std::numeric_limits<std::int64_t>::max() / 2);
  }
  if (size > kMaxTavData) return std::nullopt;
  std::vector<std::uint8_t> data(static_cast<std::size_t>(size), 0);
  std::size_t at = 0;
  for (const auto& [fieldLetter, bytes] : fields) {
    if (fieldLetter == 'C' && bytes > 1) {
      std::fill_n(data.begin() + static_cast<std::ptrdiff_t>(at), bytes - 1, '0');
    }
    at += static_cast<std::size_t>(bytes);
  }
  return data;
}

// The format the bridge takes from a name-server answer (the text after the
// first "|" cut at the next "|" and then at the first ","): the same cut on
// the registered format.
std::string lookedUpFormat(const std::string& registered) {
  return registered.substr(0, registered.find(','));
}

// What the decoder makes of the data, element by element, as the receive
// handling runs it: the first problem of each element (one message per
// element), format items left after the last element decoded a size
// mismatch of that element, and how many elements got a field before the
// data ran out.
struct DecodeFit {
  std::vector<std::optional<TypeError>> errors;
  std::size_t decoded = 0;
};

DecodeFit decodeAsReceived(const std::vector<std::int32_t>& types, const std::string& format,
                           const std::vector<std::uint8_t>& data) {
  DecodeFit fit;
  fit.errors.resize(types.size());
  DecoderState state;
  const char* cursor = format.c_str();
  const std::uint8_t* at = data.data();
  auto remaining = static_cast<std::int32_t>(data.size());
  std::vector<std::uint8_t> value;
  for (std::size_t i = 0; i < types.size(); ++i) {
    const DecodedField field = decodeField(state, types[i], at, remaining, cursor, i == 0, value);
    fit.decoded = i + 1;
    if (field.error && !fit.errors[i]) fit.errors[i] = field.error;
    at += field.consumed;
    remaining -= field.consumed;
    if (remaining <= 0) break;
  }
  if (cursor != nullptr && *cursor != '\0' && fit.decoded > 0 && !fit.errors[fit.decoded - 1]) {
    fit.errors[fit.decoded - 1] = TypeError{TYPE_ERROR_SIZE_TYPE_MISMATCH, state.currentLetter};
  }
  return fit;
}

// A client command with more than one element and a send option other than
// 0 and -1 sends its elements as texts, without a format.
bool sendsText(const ParsedEntry& entry, std::size_t elements) {
  return entry.sendOption != 0 && entry.sendOption != -1 && elements > 1;
}

}  // namespace

std::string EntrySource::text() const {
  if (!file.empty()) return line > 0 ? file + ":" + std::to_string(line) : file;
  if (list.empty()) return dp;
  if (index == 0) return dp + "." + list;
  return dp + "." + list + "[" + std::to_string(index) + "]";
}

const char* problemClassName(ProblemClass problem) {
  switch (problem) {
    case ProblemClass::InvalidEntry:
      return "invalid_entry";
    case ProblemClass::BadNumber:
      return "bad_number";
    case ProblemClass::MissingDp:
      return "missing_dp";
    case ProblemClass::UnsupportedType:
      return "unsupported_type";
    case ProblemClass::FormatMismatch:
      return "format_mismatch";
    case ProblemClass::Oversize:
      return "oversize";
    case ProblemClass::NameServedTwice:
      return "name_served_twice";
    case ProblemClass::NameHeldElsewhere:
      return "name_held_elsewhere";
    case ProblemClass::NameNotOffered:
      return "name_not_offered";
    case ProblemClass::FileNotRegular:
      return "file_not_regular";
    default:
      return "no_configuration";
  }
}

// The elements one DP list resolved to, as the set-up keeps them.
struct ConfigCheck::Resolved {
  std::vector<std::int32_t> types;
  std::vector<char> names;
  std::vector<const char*> elementNames;  // into names
  bool unsupported = false;

  void index() {
    elementNames.clear();
    for (std::size_t at = 0; at < names.size();) {
      elementNames.push_back(names.data() + at);
      at += std::char_traits<char>::length(names.data() + at) + 1;
    }
  }
};

// The entry being checked.
struct ConfigCheck::Context {
  const EntrySource& source;
  std::string shown;  // up to its line end
  std::int32_t kind;
  int order;
};

ConfigCheck::ConfigCheck(NameServerView network, std::vector<std::string> ownServers)
    : network_(std::move(network)), ownServers_(std::move(ownServers)) {}

int ConfigCheck::errorCount() const {
  return static_cast<int>(std::count_if(problems_.begin(), problems_.end(), [](const auto& p) {
    return p.severity == Severity::Error;
  }));
}

int ConfigCheck::warningCount() const { return static_cast<int>(problems_.size()) - errorCount(); }

void ConfigCheck::addProblem(CheckProblem problem) {
  problem.order = ++entries_;
  problems_.push_back(std::move(problem));
}

void ConfigCheck::sortProblems() {
  std::stable_sort(problems_.begin(), problems_.end(),
                   [](const auto& a, const auto& b) { return a.order < b.order; });
}

void ConfigCheck::report(const Context& c, Severity severity, ProblemClass problem,
                         std::string message, std::string detail) {
  CheckProblem p;
  p.source = c.source;
  p.kind = c.kind;
  p.entry = c.shown;
  p.severity = severity;
  p.problem = problem;
  p.message = std::move(message);
  p.detail = std::move(detail);
  p.order = c.order;
  problems_.push_back(std::move(p));
}

void ConfigCheck::checkEntry(const EntrySource& source, const std::string& text, std::int32_t kind,
                             bool fromList) {
  if (kind < 0 || kind >= kEntryKindCount) return;
  auto& registered = registered_[static_cast<std::size_t>(kind)];
  // A list item whose text is set up already is left as it is.
  if (fromList && registered.count(text) != 0) return;
  ++counted_[static_cast<std::size_t>(kind)];
  Context c{source, std::string(entryLine(text)), kind, ++entries_};
  std::string error;
  const std::optional<ParsedEntry> entry = parseEntry(text, kind, error);
  if (!entry) {
    report(c, Severity::Error, ProblemClass::InvalidEntry, invalidEntryText(text, error));
    problems_.back().messageShowsEntry = true;
    return;
  }
  for (const std::string& note : entry->numberNotes) {
    report(c, Severity::Error, ProblemClass::BadNumber, note);
  }
  Resolved first;
  Resolved second;
  // Both lists are walked, so that every missing part is told in one run.
  bool exists = resolve(c, entry->dpList, first);
  if (isRpcKind(kind)) exists = resolve(c, entry->dpList2, second) && exists;
  if (!exists) return;
  if (first.unsupported || second.unsupported) {
    const Resolved& list = first.unsupported ? first : second;
    report(c, Severity::Error, ProblemClass::UnsupportedType, unsupportedTypeText(entry->dpList),
           std::string(list.elementNames.back()) + " is of a type the bridge does not carry");
    return;
  }
  if (!claim(c, *entry)) return;
  ++setUp_[static_cast<std::size_t>(kind)];
  registered.insert(text);
  checkNetworkNames(c, *entry);
  checkFit(c, *entry, first, second);
}

bool ConfigCheck::resolve(Context& c, const std::string& dpList, Resolved& out) {
  const MissingPartReport missing = [&](const std::string& part) {
    report(c, Severity::Error, ProblemClass::MissingDp, missingPartText(part));
  };
  const std::int32_t count =
      expandDpElements(dpList.c_str(), out.types, out.names, out.unsupported, missing);
  out.index();
  return count != 0;
}

bool ConfigCheck::claim(Context& c, const ParsedEntry& entry) {
  const std::vector<ServerNames::Key> served = servedNames(c.kind, entry);
  for (const auto& key : served) {
    if (!held_.held(key.first, key.second)) continue;
    report(c, Severity::Error, ProblemClass::NameServedTwice, nameHeldText(key.second, c.shown),
           "held by " + holders_[key]);
    problems_.back().messageShowsEntry = true;
    return false;
  }
  for (const auto& key : served) {
    claims_.push_back(held_.claim(key.first, key.second));
    holders_[key] = c.source.text();
  }
  return true;
}

const TavServiceEntry* ConfigCheck::offered(const std::string& name, bool command) const {
  const auto found = network_.names.find(name);
  if (found == network_.names.end()) return nullptr;
  const bool isCommand = !found->second.kind.empty();
  return isCommand == command ? &found->second : nullptr;
}

void ConfigCheck::checkNetworkNames(Context& c, const ParsedEntry& entry) {
  if (!network_.reachable) return;
  for (const auto& key : servedNames(c.kind, entry)) {
    const auto found = network_.names.find(key.second);
    if (found == network_.names.end()) continue;
    const std::string& server = found->second.server;
    if (std::find(ownServers_.begin(), ownServers_.end(), server) != ownServers_.end()) continue;
    report(c, Severity::Error, ProblemClass::NameHeldElsewhere,
           "Name " + key.second + " is held by " + server + " on the name server",
           "the name server refuses it to this bridge");
  }
  switch (c.kind) {
    case ENTRY_CLIENT_SERVICE:
      return checkOffered(c, entry.name, false);
    case ENTRY_CLIENT_COMMAND:
      return checkOffered(c, entry.name, true);
    case ENTRY_CLIENT_RPC:
      checkOffered(c, entry.name, true);
      return checkOffered(c, entry.serviceName, false);
    default:
      return;
  }
}

void ConfigCheck::checkOffered(Context& c, const std::string& name, bool command) {
  if (offered(name, command) != nullptr) return;
  report(
      c, Severity::Warning, ProblemClass::NameNotOffered,
      std::string("No server offers the ") + (command ? "command " : "service ") + name + " yet");
}

void ConfigCheck::checkFit(Context& c, const ParsedEntry& entry, const Resolved& first,
                           const Resolved& second) {
  switch (c.kind) {
    case ENTRY_CLIENT_SERVICE:
      return checkDecoding(c, entry.name, first, std::nullopt, FormatFallback::Registered, false);
    case ENTRY_CLIENT_COMMAND:
      if (entry.sendOption == -1 && !first.types.empty() && first.types.back() == TYPE_STRING) {
        fileElements_.push_back({c.source, c.kind, c.shown, first.elementNames.back(), c.order});
      }
      if (sendsText(entry, first.types.size())) return;
      return checkSizing(c, entry.name, first, entry.format);
    case ENTRY_SERVER_SERVICE:
      // The encoder lays out any type under any letter; a format of the
      // entry must still read back into the same elements.
      if (entry.format) {
        checkDecoding(c, entry.name, first, entry.format, FormatFallback::Built, false);
      }
      return;
    case ENTRY_SERVER_COMMAND:
      return checkDecoding(c, entry.name, first, entry.format, FormatFallback::Built, true);
    case ENTRY_CLIENT_RPC:
      checkSizing(c, entry.name, first, std::nullopt);
      return checkDecoding(c, entry.serviceName, second, std::nullopt, FormatFallback::Registered,
                           false);
    default:
      return checkDecoding(c, entry.name, first, std::nullopt, FormatFallback::Built, true);
  }
}

// Where the format of a check comes from when the entry gives none.
std::optional<ConfigCheck::ChosenFormat> ConfigCheck::formatFor(
    const std::string& name, const Resolved& list, const std::optional<std::string>& given,
    FormatFallback fallback, bool command) const {
  ChosenFormat chosen;
  if (given) {
    chosen.text = *given;
    chosen.detail = "with the entry's format " + chosen.text;
    return chosen;
  }
  if (fallback == FormatFallback::Built) {
    buildFormatText(list.types, std::nullopt, chosen.text);
    chosen.detail = "with the format built from the element types, " + chosen.text;
    return chosen;
  }
  const TavServiceEntry* registered = offered(name, command);
  if (registered == nullptr) return std::nullopt;
  // A command's format is looked up as the bridge does; a subscription
  // gets the one the server declared.
  chosen.text = command ? lookedUpFormat(registered->format) : registered->format;
  chosen.detail = "with the format registered for " + name + ", " + chosen.text;
  return chosen;
}

// Decodes what a publisher of the format sends into the elements, as the
// receive handling does, and reports what the decoder would print. Elements
// the format gives no data are never written: a warning.
void ConfigCheck::checkDecoding(Context& c, const std::string& name, const Resolved& list,
                                const std::optional<std::string>& given, FormatFallback fallback,
                                bool asCommand) {
  const std::optional<ChosenFormat> format = formatFor(name, list, given, fallback, false);
  if (!format) return;
  std::int64_t size = 0;
  const auto data = publisherData(format->text, size);
  if (!data) {
    report(c, Severity::Error, ProblemClass::Oversize,
           (asCommand ? "Command " : "Service ") + name + " takes " + std::to_string(size) +
               " bytes, more than one " + (asCommand ? "command" : "update") + " carries",
           format->detail);
    return;
  }
  const DecodeFit fit = decodeAsReceived(list.types, format->text, *data);
  for (std::size_t i = 0; i < fit.errors.size(); ++i) {
    if (!fit.errors[i]) continue;
    report(c, Severity::Error, ProblemClass::FormatMismatch,
           typeErrorText(list.elementNames[i], list.types[i], fit.errors[i]->letter,
                         fit.errors[i]->kind),
           format->detail);
  }
  for (std::size_t i = fit.decoded; i < list.types.size(); ++i) {
    report(c, Severity::Warning, ProblemClass::FormatMismatch,
           std::string(list.elementNames[i]) + ": No data for this element in the format",
           format->detail);
  }
}

// Sizes a command as the sending path does (the values' own lengths taken
// as empty) and reports what the sizing would print, and a command that no
// value could make small enough to send.
void ConfigCheck::checkSizing(Context& c, const std::string& name, const Resolved& list,
                              const std::optional<std::string>& given) {
  const std::optional<ChosenFormat> format =
      formatFor(name, list, given, FormatFallback::Registered, true);
  if (!format) return;
  const std::size_t count = list.types.size();
  const auto slots = std::make_unique<ElementSlot[]>(count);
  std::vector<CommandElement> elements(count);
  for (std::size_t i = 0; i < count; ++i) {
    elements[i].typeCode = list.types[i];
    elements[i].name = list.elementNames[i];
    elements[i].slot = &slots[i];
  }
  std::int64_t total = 0;
  {
    TypeErrorCapture capture([&](const std::string& text) {
      report(c, Severity::Error, ProblemClass::FormatMismatch, text, format->detail);
    });
    total = sizeCommand(format->text.c_str(), elements);
  }
  if (total > kMaxTavData) {
    report(c, Severity::Error, ProblemClass::Oversize,
           "Command " + name + " not sent: " + std::to_string(total) +
               " bytes are more than one command carries",
           format->detail);
  }
}

void ConfigCheck::checkFilePath(const FileModeElement& element, const std::string& path) {
  const Context c{element.source, element.entry, element.kind, element.order};
  if (path.empty()) {
    report(c, Severity::Warning, ProblemClass::FileNotRegular,
           element.element + " names no file yet", "it would be sent as one zero byte");
    return;
  }
  const char* reason = nullptr;
  switch (classifyCommandFile(path, kMaxTavData, reason)) {
    case FileRead::CannotOpen:
      report(c, Severity::Warning, ProblemClass::FileNotRegular,
             "File " + path + " cannot be opened now",
             element.element + " names it; it would be sent as one zero byte");
      return;
    case FileRead::Refused:
      report(c, Severity::Error, ProblemClass::FileNotRegular,
             "File not sent: " + path + " (" + reason + ")", element.element + " names it");
      return;
    default:
      return;
  }
}
