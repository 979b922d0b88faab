#include "base/Log.hxx"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "base/Clock.hxx"
#include "base/Globals.hxx"

namespace {

std::string formatted(const char* format, std::va_list args) {
  std::va_list measure;
  va_copy(measure, args);
  const int length = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (length <= 0) return {};
  std::string text(static_cast<std::size_t>(length), '\0');
  std::vsnprintf(text.data(), text.size() + 1, format, args);
  return text;
}

// One write per report: stdio locks the stream per call only, and the lock
// here keeps the order of whole reports the order of their calls.
void write(std::string report) {
  static std::mutex lock;
  report += '\n';
  const std::lock_guard<std::mutex> hold(lock);
  std::fwrite(report.data(), 1, report.size(), stdout);
  std::fflush(stdout);
}

std::string managerPrefix(const char* time) {
  return "PVSS00tav(" + std::to_string(managerNumber.load()) + ") - " + time + "\n\t";
}

}  // namespace

TimeText localTimeText() {
  // ctime_r: the main thread and the Tav threads log at the same time, so
  // ctime's one static buffer is no option.
  TimeText text{};
  std::time_t now = Clock::Wall::to_time_t(bridgeClock().wallNow());
  if (ctime_r(&now, text.data()) == nullptr) text[0] = '\0';
  std::size_t length = std::strlen(text.data());
  if (length > 0) text[length - 1] = '\0';  // the line end ctime appends
  return text;
}

std::string logPrefix() { return managerPrefix(localTimeText().data()); }

std::string logPrefixMs() {
  const auto now = bridgeClock().wallNow();
  const std::time_t seconds = Clock::Wall::to_time_t(now);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  TimeText text{};
  if (ctime_r(&seconds, text.data()) == nullptr) text[0] = '\0';
  text[std::strcspn(text.data(), "\n")] = '\0';
  return managerPrefix((std::string(text.data()) + "." + std::to_string(millis)).c_str());
}

std::string apiLibPrefix() { return std::string("ApiLib - ") + localTimeText().data() + "\n\t"; }

void logReport(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  write(logPrefix() + formatted(format, args));
  va_end(args);
}

void logReportMs(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  write(logPrefixMs() + formatted(format, args));
  va_end(args);
}

void apiLibReport(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  write(apiLibPrefix() + formatted(format, args));
  va_end(args);
}

void logLine(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  write(formatted(format, args));
  va_end(args);
}
