// A Tav network for one test program: a real tavdns on a free loopback port,
// this process as client (and, on demand, as the server "itest-<pid>"), and
// helpers to start the tav tool as further processes.
#ifndef TAV_TESTS_NETWORK_FIXTURE_HXX
#define TAV_TESTS_NETWORK_FIXTURE_HXX

#include <gtest/gtest.h>
#include <unistd.h>
#include <tav/tav.hxx>
#include <testsupport/process.hxx>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace tavtest {

using namespace std::chrono_literals;
using testsupport::Process;

class Network : public ::testing::Environment {
 public:
  void SetUp() override {
    port_ = testsupport::freePort();
    startDns();
    TavServer::setDnsNode("127.0.0.1", port_);
    TavClient::setDnsNode("127.0.0.1", port_);
  }
  void TearDown() override { dns_.reset(); }

  static Network& get() { return *instance; }
  // Registers the one environment of the test program (GoogleTest owns it).
  static bool install() {
    instance = new Network;  // NOLINT(cppcoreguidelines-owning-memory): GoogleTest deletes it
    ::testing::AddGlobalTestEnvironment(instance);
    return true;
  }

  void startDns() {
    dns_ = std::make_unique<Process>(std::vector<std::string>{
        testsupport::binaryPath("tavdns"), "--port", std::to_string(port_), "--bind", "127.0.0.1"});
    ASSERT_TRUE(dns_->waitFor("tavdns listening")) << dns_->err();
  }
  // SIGTERM and wait for its end.
  void stopDns() {
    dns_->signal(SIGTERM);
    ASSERT_EQ(dns_->waitExit(), std::optional<int>(0));
    dns_.reset();
  }
  Process& dns() { return *dns_; }
  std::uint16_t port() const { return port_; }

  std::map<std::string, std::string> env() const {
    return {{"TAV_DNS_NODE", "127.0.0.1"}, {"TAV_DNS_PORT", std::to_string(port_)}};
  }
  // The tav tool with these arguments, as a running process.
  std::unique_ptr<Process> tool(std::vector<std::string> args) const {
    args.insert(args.begin(), testsupport::binaryPath("tav"));
    return std::make_unique<Process>(std::move(args), env());
  }
  // Runs the tool to its end; extraEnv replaces entries of env().
  testsupport::RunResult runTool(std::vector<std::string> args,
                                 std::chrono::milliseconds timeout = 20s,
                                 const std::map<std::string, std::string>& extraEnv = {}) const {
    args.insert(args.begin(), testsupport::binaryPath("tav"));
    auto environment = env();
    for (const auto& [key, value] : extraEnv) environment[key] = value;
    return testsupport::run(std::move(args), timeout, "", environment);
  }
  // `tav serve` that printed "ready" (registered at the name server).
  std::unique_ptr<Process> serve(std::vector<std::string> args) const {
    args.insert(args.begin(), "serve");
    auto process = tool(std::move(args));
    EXPECT_TRUE(process->waitFor("ready")) << process->err();
    return process;
  }
  // This process as the server "itest-<pid>", started once.
  void ensureServer() {
    if (serverStarted_) return;
    serverStarted_ = true;
    ASSERT_EQ(TavServer::start(("itest-" + std::to_string(getpid())).c_str()), 1);
    ASSERT_EQ(TavServer::waitRegistered(10000), 1);
  }

 private:
  static inline Network* instance = nullptr;
  std::uint16_t port_ = 0;
  std::unique_ptr<Process> dns_;
  bool serverStarted_ = false;
};

// One delivery as a handler saw it.
struct Delivery {
  std::vector<std::uint8_t> data;
  std::string format;
  int quality = 0;
  int time = 0;
  int millis = 0;
  bool nolink = false;

  std::string text() const {
    return std::string(reinterpret_cast<const char*>(data.data()),
                       strnlen(reinterpret_cast<const char*>(data.data()), data.size()));
  }
  float number() const {
    float value = 0;
    if (data.size() >= sizeof value) std::memcpy(&value, data.data(), sizeof value);
    return value;
  }
};

// What handlers gather on the dispatcher thread, for the test thread to wait
// on and read.
template <class T>
class Gathered {
 public:
  void add(T item) {
    std::lock_guard<std::mutex> g(mu_);
    items_.push_back(std::move(item));
    cv_.notify_all();
  }
  // Waits until holds(items) is true; false at the time-out.
  template <class Holds>
  bool waitUntil(Holds holds, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, timeout, [&] { return holds(std::as_const(items_)); });
  }
  // Waits until at least n arrived.
  bool waitCount(std::size_t n, std::chrono::milliseconds timeout = 10s) {
    return waitUntil([n](const std::vector<T>& items) { return items.size() >= n; }, timeout);
  }
  std::vector<T> items() const {
    std::lock_guard<std::mutex> g(mu_);
    return items_;
  }
  // The latest, or a default T before the first.
  T last() const {
    std::lock_guard<std::mutex> g(mu_);
    return items_.empty() ? T{} : items_.back();
  }
  template <class Counts>
  std::size_t countIf(Counts counts) const {
    std::lock_guard<std::mutex> g(mu_);
    return static_cast<std::size_t>(std::count_if(items_.begin(), items_.end(), counts));
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<T> items_;
};

// Records every delivery of the subscriptions it handles.
class Recorder : public TavInfoHandler {
 public:
  void infoHandler() override {
    TavInfo* info = getInfo();
    Delivery delivery;
    const auto* bytes = static_cast<const std::uint8_t*>(info->getData());
    delivery.data.assign(bytes, bytes + info->getSize());
    delivery.format = info->getFormat();
    delivery.quality = info->getQuality();
    delivery.time = info->getTimestamp();
    delivery.millis = info->getTimestampMillisecs();
    delivery.nolink = info->isNoLink();
    deliveries_.add(std::move(delivery));
  }
  // Waits until at least n deliveries arrived.
  bool waitCount(std::size_t n, std::chrono::milliseconds timeout = 10s) {
    return deliveries_.waitCount(n, timeout);
  }
  // Waits until a delivery other than the no-link data arrived; the first
  // such one, or an empty delivery at the time-out.
  Delivery firstValue(std::chrono::milliseconds timeout = 10s) {
    Delivery first;
    deliveries_.waitUntil(
        [&](const std::vector<Delivery>& all) {
          auto value =
              std::find_if(all.begin(), all.end(), [](const Delivery& d) { return !d.nolink; });
          if (value == all.end()) return false;
          first = *value;
          return true;
        },
        timeout);
    return first;
  }
  std::vector<Delivery> deliveries() const { return deliveries_.items(); }
  Delivery last() const { return deliveries_.last(); }
  std::size_t noLinkCount() const {
    return deliveries_.countIf([](const Delivery& d) { return d.nolink; });
  }

 private:
  Gathered<Delivery> deliveries_;
};

// Records what reaches an error handler.
struct ErrorReport {
  int severity = 0;
  int code = 0;
  std::string message;
};

class ErrorReports : public TavErrorHandler {
 public:
  void errorHandler(int severity, int code, char* msg) override {
    reports_.add(ErrorReport{severity, code, msg});
  }
  // Waits until a report with this code and text arrived.
  bool waitFor(int code, const std::string& text, std::chrono::milliseconds timeout = 10s) {
    return reports_.waitUntil(
        [&](const std::vector<ErrorReport>& all) {
          return std::any_of(all.begin(), all.end(),
                             [&](const ErrorReport& r) { return matches(r, code, text); });
        },
        timeout);
  }
  int count(int code, const std::string& text) const {
    return static_cast<int>(
        reports_.countIf([&](const ErrorReport& r) { return matches(r, code, text); }));
  }
  // The first report with that code, waited for.
  bool waitCode(int code, std::string& message, std::chrono::milliseconds timeout = 20s) {
    return reports_.waitUntil(
        [&](const std::vector<ErrorReport>& all) {
          for (const auto& report : all) {
            if (report.code != code) continue;
            message = report.message;
            return true;
          }
          return false;
        },
        timeout);
  }

 private:
  static bool matches(const ErrorReport& report, int code, const std::string& text) {
    return report.code == code && report.message.find(text) != std::string::npos;
  }
  Gathered<ErrorReport> reports_;
};

inline const char kNoLink[] = "__TAV_NO_LINK__";

// A unique name for a test's own services.
inline std::string uniqueName(const std::string& base) {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string(test->name()) + "/" + base;
}

}  // namespace tavtest

#endif
