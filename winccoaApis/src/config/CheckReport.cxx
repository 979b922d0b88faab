/*
 * Turns a finished ConfigCheck into output, either text lines or one JSON object a line.
 * printCheckReport writes the problems first, then a summary per kind, then the totals, and
 * flushes at the end. It only reads the check and keeps the stored order of the problems, so
 * sortProblems has to run before it.
 */
#include "config/CheckReport.hxx"

#include <nlohmann/json.hpp>
#include <string>

#include "config/ConfigCheck.hxx"
#include "config/Summary.hxx"
#include "toolsupport/Text.hxx"

namespace {

const char* kindName(std::int32_t kind) {
  static const char* const kNames[kEntryKindCount] = {
      "client service", "client command", "server service",
      "server command", "client RPC",     "server RPC",
  };
  // Null for a kind outside the table, so a caller must test it before making a string of it.
  return kind >= 0 && kind < kEntryKindCount ? kNames[kind] : nullptr;
}

const char* severityName(Severity severity) {
  return severity == Severity::Error ? "error" : "warning";
}

void putLine(std::FILE* out, const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), out);
  std::fputc('\n', out);
}

std::string textLine(const CheckProblem& p) {
  std::string line = p.source.text() + ": " + severityName(p.severity) + ": " + p.message;
  if (!p.detail.empty()) line += " (" + p.detail + ")";
  // Some messages already quote the entry; the flag keeps it from appearing twice in one line.
  if (!p.messageShowsEntry && !p.entry.empty()) line += "; entry: " + p.entry;
  return line;
}

nlohmann::json jsonOf(const CheckProblem& p) {
  using toolsupport::utf8Of;
  nlohmann::json object = {{"source", utf8Of(p.source.text())}};
  // The file name decides the form of the location: file and line, or datapoint, list and an index
  // that checkLists counts from 1.
  if (!p.source.file.empty()) {
    object["file"] = utf8Of(p.source.file);
    object["line"] = p.source.line;
  } else {
    object["dp"] = utf8Of(p.source.dp);
    object["list"] = p.source.list;
    object["index"] = p.source.index;
  }
  object["severity"] = severityName(p.severity);
  object["problem"] = problemClassName(p.problem);
  const char* kind = kindName(p.kind);
  // A problem without a valid kind keeps the key, with JSON null as its value.
  object["kind"] = kind ? nlohmann::json(kind) : nlohmann::json(nullptr);
  object["message"] = utf8Of(p.message);
  object["detail"] = utf8Of(p.detail);
  object["entry"] = utf8Of(p.entry);
  return object;
}

void printSummaries(const ConfigCheck& check, bool json, std::FILE* out) {
  for (int kind = 0; kind < kEntryKindCount; ++kind) {
    const int counted = check.counted()[static_cast<std::size_t>(kind)];
    const int setUp = check.setUp()[static_cast<std::size_t>(kind)];
    // Kinds without entries get no summary. With three entries counted and one of them rejected,
    // the text reads 2 set up of 3.
    if (counted == 0) continue;
    if (json) {
      putLine(out, toolsupport::dumpJson(
                       {{"summary", kindName(kind)}, {"entries", counted}, {"set_up", setUp}}));
    } else {
      putLine(out, "*** " + std::to_string(setUp) + summaryKindText(kind) +
                       " Would Be Set Up (of " + std::to_string(counted) + ")");
    }
  }
}

}  // namespace

void printCheckReport(const ConfigCheck& check, bool json, std::FILE* out) {
  for (const CheckProblem& p : check.problems()) {
    putLine(out, json ? toolsupport::dumpJson(jsonOf(p)) : textLine(p));
  }
  printSummaries(check, json, out);
  const int errors = check.errorCount();
  const int warnings = check.warningCount();
  if (json) {
    putLine(out, toolsupport::dumpJson({{"errors", errors},
                                        {"warnings", warnings},
                                        {"name_server", check.network().reachable}}));
  } else {
    if (!check.network().reachable)
      putLine(out, "the name server was not reachable: names not checked");
    putLine(out, std::to_string(errors) + " error(s), " + std::to_string(warnings) + " warning(s)");
  }
  std::fflush(out);
}
