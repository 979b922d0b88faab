#include "shell/Log.hxx"

#include <cstdio>
#include <ctime>

#include "shell/Globals.hxx"

void printLogPrefix() {
  // ctime_r: the ctime text without sharing ctime's static buffer between
  // the main thread and the Tav threads.
  char text[128] = {};
  std::time_t now = std::time(nullptr);
  if (ctime_r(&now, text) == nullptr) text[0] = '\0';
  std::size_t length = 0;
  while (length < sizeof text && text[length] != '\0') ++length;
  if (length > 0) text[length - 1] = '\0';  // the line end ctime appends
  std::printf("PVSS00tav(%d) - %s\n\t", managerNumber.load(), text);
}

const char* summaryKindText(int kind) {
  static constexpr const char* kTexts[] = {
      " TAV Client Service(s)", " TAV Client Command(s)", " TAV Server Service(s)",
      " TAV Server Command(s)", " TAV Client RPC(s)",     " TAV Server RPC(s)",
  };
  // Tested before the array access, so an unknown kind gives null instead of a read outside the
  // table.
  if (kind < 0 || kind >= static_cast<int>(std::size(kTexts))) return nullptr;
  return kTexts[kind];
}

void printSummary(int kind, int count, const char* suffix) {
  const char* kindText = summaryKindText(kind);
  // Both checks come before the prefix, so a skipped report does not leave a lone prefix line.
  if (count == 0 || kindText == nullptr) return;
  printLogPrefix();
  std::printf("*** %d%s%s\n", count, kindText, suffix ? suffix : "");
}
