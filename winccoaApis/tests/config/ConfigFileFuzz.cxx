// Fuzz target of the configuration file reader: any bytes as a file. Every
// line is read within the 1999-character rule and every entry line goes
// through the entry parser of its section.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "config/ConfigText.hxx"
#include "config/EntryParser.hxx"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::tmpfile(), &std::fclose);
  if (!file) return 0;
  if (size > 0 && std::fwrite(data, 1, size, file.get()) != size) return 0;
  std::rewind(file.get());
  scanConfigLines(file.get(), [](const std::string& line, std::int32_t kind) {
    if (line.size() > kMaxLineLength || kind < 0 || kind > 5) std::abort();
    if (line.find('\0') != std::string::npos) std::abort();
    std::string error;
    parseEntry(line, kind, error);
  });
  return 0;
}
