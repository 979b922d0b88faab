#include "config/Summary.hxx"

#include <iterator>

#include "base/Log.hxx"

const char* summaryKindText(int kind) {
  static constexpr const char* kTexts[] = {
      " TAV Client Service(s)", " TAV Client Command(s)", " TAV Server Service(s)",
      " TAV Server Command(s)", " TAV Client RPC(s)",     " TAV Server RPC(s)",
  };
  if (kind < 0 || kind >= static_cast<int>(std::size(kTexts))) return nullptr;
  return kTexts[kind];
}

void printSummary(int kind, int count, const char* suffix) {
  const char* kindText = summaryKindText(kind);
  if (count == 0 || kindText == nullptr) return;
  logReport("*** %d%s%s", count, kindText, suffix ? suffix : "");
}
