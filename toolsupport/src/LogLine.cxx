/*
 * Prints a text to standard output as one line stamped with the current UTC time, written whole
 * under a process-wide lock.
 */
#include "toolsupport/LogLine.hxx"

#include <cstdio>
#include <mutex>
#include <string>

#include "toolsupport/Time.hxx"

namespace toolsupport {

void logLine(std::string_view text) {
  static std::mutex mutex;
  std::string line = isoUtc(nowMillis());
  line += ' ';
  line += text;
  line += '\n';
  std::lock_guard<std::mutex> lock(mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace toolsupport
