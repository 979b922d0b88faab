/*
 * Turns command-line data into bytes and deliveries into output lines, and controls how the tool
 * waits and ends. dataOf() and valuesOf() go in opposite directions through the same parsed
 * format; jsonOf() and readableOf() both build on valuesOf(). Bad input is thrown as Failure. Stop
 * signals are blocked first, then waitForStop() picks them up, whether they come from outside or
 * from requestStop(). Library errors reach NameServerReports, which keeps them, passes them on or
 * ends the process through finish().
 */
#include "cli.hxx"

#include <pthread.h>
#include <unistd.h>
#include <tav/tav.hxx>
#include <toolsupport/Text.hxx>
#include <toolsupport/Time.hxx>

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <optional>

#include "values.hxx"

namespace tav::tool {

// The options are bound to the fields of data and filled during parsing, after this has returned,
// so data must live until then.
void addDataOptions(CLI::App& command, DataArgs& data) {
  command.add_option("--hex", data.hex, "the data as hex digits");
  command.add_option("--format", data.format, "the format of --values (default: the registered)");
  command.add_option("--values", data.values, "the data as a JSON array following the format");
}

namespace {

// The texts of parsed values hold the bytes that were given, UTF-8 or not.
void unmarkTexts(nlohmann::json& value) {
  if (value.is_string()) {
    value = toolsupport::unmarkBytes(value.get<std::string>());
    return;
  }
  // Arrays are changed in place through references; numbers, null and objects stay as parsed.
  if (value.is_array())
    for (auto& entry : value) unmarkTexts(entry);
}

}  // namespace

// With --hex the format is not looked at: the digits are the data as they stand.
std::vector<std::uint8_t> dataOf(const DataArgs& args, const std::string& format) {
  std::vector<std::uint8_t> data;
  std::string error;
  if (!args.hex.empty() && !args.values.empty()) throw Failure{"give either --hex or --values"};
  if (!args.hex.empty()) {
    if (!format::fromHex(args.hex, data, error)) throw Failure{error};
    return data;
  }
  std::vector<format::FormatItem> items;
  if (!format::parseFormat(format, items, error)) throw Failure{error};
  // The JSON parser rejects strings that are not UTF-8, so such bytes are marked before parsing
  // and restored by unmarkTexts() before encoding. The last argument turns exceptions off; bad
  // JSON gives a discarded value instead.
  nlohmann::json values =
      nlohmann::json::parse(toolsupport::markBytes(args.values), nullptr, false);
  if (values.is_discarded()) throw Failure{"--values is not JSON: " + args.values};
  unmarkTexts(values);
  if (!format::encodeValues(items, values, data, error)) throw Failure{error};
  return data;
}

std::string nameOf(const Globals& globals, const std::string& given) {
  if (!globals.hexNames) return given;
  std::string error;
  std::optional<std::string> bytes = toolsupport::fromHex(given, error);
  if (!bytes) throw Failure{"--hex-name " + given + ": " + error};
  return std::move(*bytes);
}

// Data that do not fit are no failure here: the reason is dropped and JSON null returned, and
// callers still have the hex to show.
nlohmann::json valuesOf(const std::string& format, const std::vector<std::uint8_t>& data) {
  std::vector<format::FormatItem> items;
  nlohmann::json values;
  std::string error;
  if (!format::parseFormat(format, items, error) ||
      !format::decodeValues(items, data.data(), data.size(), values, error))
    return nullptr;
  return values;
}

nlohmann::json jsonOf(const Shown& shown) {
  // Seconds and milliseconds become one number: 1700000000 and 999 give 1700000000999.
  std::int64_t epochMillis = shown.time * 1000 + shown.millis;
  // No-link data carry no time: none is said rather than the epoch.
  const nlohmann::json time =
      shown.nolink ? nlohmann::json(nullptr) : nlohmann::json(toolsupport::isoUtc(epochMillis));
  const nlohmann::json epoch = shown.nolink ? nlohmann::json(nullptr) : nlohmann::json(epochMillis);
  nlohmann::json object = {
      {"format", toolsupport::utf8Of(shown.format)},
      {"quality", shown.quality},
      {"time", time},
      {"epoch_ms", epoch},
      {"size", shown.data.size()},
      {"hex", format::toHex(shown.data.data(), shown.data.size())},
      {"values", shown.nolink ? nlohmann::json(nullptr) : valuesOf(shown.format, shown.data)},
      {"nolink", shown.nolink},
      {"skipped", shown.skipped},
  };
  toolsupport::putText(object, "name", shown.name);
  return object;
}

std::string readableOf(const Shown& shown) {
  if (shown.nolink) return shown.name + " no link";
  nlohmann::json values = valuesOf(shown.format, shown.data);
  std::string text = values.is_null() ? "hex " + format::toHex(shown.data.data(), shown.data.size())
                                      : toolsupport::dumpJson(values);
  return shown.name + " " + text;
}

void printLine(const std::string& line) {
  std::printf("%s\n", line.c_str());
  // Into a pipe stdout is buffered in blocks; flushing lets a reader see each line at once.
  std::fflush(stdout);
}

void printJson(const nlohmann::json& object) { printLine(toolsupport::dumpJson(object)); }

void note(const std::string& command, const std::string& text) {
  std::fprintf(stderr, "tav %s: %s\n", command.c_str(), text.c_str());
  std::fflush(stderr);
}

namespace {

// Blocking and waiting share this one set, since sigtimedwait needs its signals blocked. SIGUSR1
// is the one requestStop() sends.
sigset_t stopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGUSR1);
  return signals;
}

// Its expiry is queued behind everything the dispatcher holds already.
class Barrier : public TavTimer {
 public:
  // Notifies while holding the lock, so the waiter cannot return and destroy cv_ before notify_all
  // is done.
  void timerHandler() override {
    std::lock_guard<std::mutex> g(mu_);
    passed_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> g(mu_);
    // The predicate covers an expiry that came before the wait began, as well as spurious
    // wake-ups.
    cv_.wait(g, [this] { return passed_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool passed_ = false;
};

}  // namespace

// New threads inherit the mask of their creator. A thread started earlier would still take SIGINT
// by its default action and end the process.
void blockStopSignals() {
  sigset_t signals = stopSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

void useDns(const std::string& nodes) {
  if (nodes.empty()) return;
  TavClient::setDnsNode(nodes.c_str());
  TavServer::setDnsNode(nodes.c_str());
}

int waitForStop(std::chrono::milliseconds tick, const std::function<void()>& idle) {
  sigset_t signals = stopSignals();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(tick);
  // The nanoseconds must stay below one second, so whole seconds are split off: 1500 ms gives 1 s
  // and 500 * 1000000 ns.
  timespec timeout{static_cast<std::time_t>(seconds.count()),
                   static_cast<long>((tick - seconds).count() * 1000000)};
  while (true) {
    // Gives -1 when the tick has passed or another signal's handler interrupted it. Either way
    // idle runs on this thread and a full tick starts anew.
    int signal = sigtimedwait(&signals, nullptr, &timeout);
    if (signal > 0) return signal;
    if (idle) idle();
  }
}

// The blocked signal stays pending for the process, so a request made before waitForStop() is
// entered is not lost.
void requestStop() { kill(getpid(), SIGUSR1); }

// Must not be called from a handler: the dispatcher would wait for a timer that only it can run.
void drainDispatcher() {
  Barrier barrier;
  barrier.start(0);
  barrier.wait();
}

NameServerReports::NameServerReports() { TavServer::addErrorHandler(this); }

NameServerReports::~NameServerReports() { TavServer::removeErrorHandler(this); }

void NameServerReports::errorHandler(int severity, int code, char* msg) {
  std::string text = msg;
  // A link of this tool refused for TLS: trying again cannot make it.
  if (code == TAV_ERR_TLS && severity >= TAV_ERROR) {
    TavErrorHandler::errorHandler(severity, code, msg);
    finish(toolsupport::kExitFailure);
  }
  // What this command asked for is refused: asking again would be refused
  // again. Registrations are for the serve command to judge.
  if (code == TAV_ERR_ACCESS_REFUSED && severity == TAV_ERROR) {
    // Tested before the shorter "register", which matches these texts too. Other refused
    // registrations fall through and are printed by the library's handler.
    if (text.rfind("register server", 0) == 0) return;  // serve's failure line tells it
    if (text.rfind("register", 0) != 0) {
      std::fprintf(stderr, "tav: %s\n", msg);
      finish(1);
    }
  }
  if (code != TAV_ERR_DNS_LINK || text.find(" unreachable (") == std::string::npos)
    return TavErrorHandler::errorHandler(severity, code, msg);
  const std::string retrying = "; retrying";
  // The length is compared first because the unsigned subtraction would wrap for a text shorter
  // than the ten characters of the suffix.
  if (text.size() >= retrying.size() &&
      text.compare(text.size() - retrying.size(), retrying.size(), retrying) == 0)
    text.resize(text.size() - retrying.size());
  std::lock_guard<std::mutex> g(mu_);
  latest_ = std::move(text);
}

std::string NameServerReports::latest() {
  // Returns a copy made under the lock, as a new report may replace the text from another thread.
  std::lock_guard<std::mutex> g(mu_);
  return latest_;
}

void finish(int status) {
  // _Exit skips destructors and exit handlers and need not flush, so pending output is written
  // here. Static objects are thus not torn down under threads still running.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace tav::tool
