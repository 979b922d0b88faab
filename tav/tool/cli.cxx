#include "cli.hxx"

#include <pthread.h>
#include <unistd.h>

#include <charconv>
#include <csignal>
#include <cstdio>

#include "values.hxx"

namespace tav::tool {

std::string ArgCursor::next() { return argv_[pos_++]; }

std::string ArgCursor::value(const std::string& option) {
  if (done()) throw Failure{option + " needs a value"};
  return next();
}

int ArgCursor::number(const std::string& option, int min, int max) {
  std::string text = value(option);
  int number = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc() || end != text.data() + text.size() || number < min || number > max)
    throw Failure{option + " needs a number from " + std::to_string(min) + " to " +
                  std::to_string(max) + ", not \"" + text + "\""};
  return number;
}

std::vector<std::uint8_t> dataOf(const DataArgs& args, const std::string& format) {
  std::vector<std::uint8_t> data;
  std::string error;
  if (!args.hex.empty() && !args.values.empty()) throw Failure{"give either --hex or --values"};
  if (!args.hex.empty()) {
    if (!fromHex(args.hex, data, error)) throw Failure{error};
    return data;
  }
  std::vector<FormatItem> items;
  if (!parseFormat(format, items, error)) throw Failure{error};
  nlohmann::json values = nlohmann::json::parse(args.values, nullptr, false);
  if (values.is_discarded()) throw Failure{"--values is not JSON: " + args.values};
  if (!encodeValues(items, values, data, error)) throw Failure{error};
  return data;
}

nlohmann::json valuesOf(const std::string& format, const std::vector<std::uint8_t>& data) {
  std::vector<FormatItem> items;
  nlohmann::json values;
  std::string error;
  if (!parseFormat(format, items, error) ||
      !decodeValues(items, data.data(), data.size(), values, error))
    return nullptr;
  return values;
}

nlohmann::json jsonOf(const Shown& shown, bool withNoLink) {
  nlohmann::json object = {
      {"name", shown.name},
      {"format", shown.format},
      {"quality", shown.quality},
      {"time", shown.time},
      {"millis", shown.millis},
      {"size", shown.data.size()},
      {"hex", toHex(shown.data.data(), shown.data.size())},
      {"values", shown.nolink ? nlohmann::json(nullptr) : valuesOf(shown.format, shown.data)},
  };
  if (withNoLink) object["nolink"] = shown.nolink;
  return object;
}

std::string readableOf(const Shown& shown) {
  if (shown.nolink) return shown.name + " no link";
  nlohmann::json values = valuesOf(shown.format, shown.data);
  std::string text =
      values.is_null() ? "hex " + toHex(shown.data.data(), shown.data.size()) : values.dump();
  return shown.name + " " + text;
}

void printLine(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

namespace {

sigset_t stopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGUSR1);
  return signals;
}

}  // namespace

void blockStopSignals() {
  sigset_t signals = stopSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

int waitForStop() {
  sigset_t signals = stopSignals();
  int signal = 0;
  sigwait(&signals, &signal);
  return signal;
}

void requestStop() { kill(getpid(), SIGUSR1); }

void finish(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace tav::tool
