// Fuzz target of the configuration file reader: any bytes as a file, read
// with the reader's rules (first reading or re-read, active or passive).
// Every entry line handed on must respect the 1999-character rule and go
// through the entry parser of its section.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "config/ConfigFile.hxx"
#include "config/ConfigText.hxx"
#include "config/EntryParser.hxx"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool reread = (data[0] & 1) != 0;
  const bool active = (data[0] & 2) != 0;
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::tmpfile(), &std::fclose);
  if (!file) return 0;
  if (size > 1 && std::fwrite(data + 1, 1, size - 1, file.get()) != size - 1) return 0;
  std::rewind(file.get());
  int handed = 0;
  const auto counts = readConfigEntries(
      file.get(), reread, active, [&](const std::string& line, std::int32_t kind, bool waitOnly) {
        if (line.size() > kMaxLineLength || kind < 0 || kind >= kEntryKindCount) std::abort();
        if (line.find('\0') != std::string::npos) std::abort();
        if ((reread || !active) && !isServerKind(kind) == reread) std::abort();
        if (!waitOnly) ++handed;
        std::string error;
        parseEntry(line, kind, error);
      });
  int counted = 0;
  for (int c : counts) counted += c;
  if (counted != handed) std::abort();
  return 0;
}
