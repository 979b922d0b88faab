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
    std::lock_guard<std::mutex> g(mu_);
    deliveries_.push_back(std::move(delivery));
    cv_.notify_all();
  }
  // Waits until at least n deliveries arrived.
  bool waitCount(std::size_t n, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, timeout, [&] { return deliveries_.size() >= n; });
  }
  // Waits until a delivery other than the no-link data arrived; the first
  // such one, or an empty delivery at the time-out.
  Delivery firstValue(std::chrono::milliseconds timeout = 10s) {
    std::unique_lock<std::mutex> g(mu_);
    auto value = [&] {
      return std::find_if(deliveries_.begin(), deliveries_.end(),
                          [](const Delivery& d) { return !d.nolink; });
    };
    if (!cv_.wait_for(g, timeout, [&] { return value() != deliveries_.end(); })) return {};
    return *value();
  }
  std::vector<Delivery> deliveries() {
    std::lock_guard<std::mutex> g(mu_);
    return deliveries_;
  }
  Delivery last() {
    std::lock_guard<std::mutex> g(mu_);
    return deliveries_.empty() ? Delivery{} : deliveries_.back();
  }
  std::size_t noLinkCount() {
    std::lock_guard<std::mutex> g(mu_);
    std::size_t n = 0;
    for (const auto& d : deliveries_) n += d.nolink ? 1 : 0;
    return n;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Delivery> deliveries_;
};

// Records what reaches an error handler.
struct ErrorReport {
  int severity;
  int code;
  std::string message;
};

class ErrorReports : public TavErrorHandler {
 public:
  void errorHandler(int severity, int code, char* msg) override {
    std::lock_guard<std::mutex> g(mu_);
    reports_.push_back(ErrorReport{severity, code, msg});
    cv_.notify_all();
  }
  // Waits until a report with this code and text arrived.
  bool waitFor(int code, const std::string& text, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, timeout, [&] { return countLocked(code, text) > 0; });
  }
  int count(int code, const std::string& text) {
    std::lock_guard<std::mutex> g(mu_);
    return countLocked(code, text);
  }

 private:
  int countLocked(int code, const std::string& text) {
    int n = 0;
    for (const auto& report : reports_)
      n += report.code == code && report.message.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ErrorReport> reports_;
};

inline const char kNoLink[] = "__TAV_NO_LINK__";

// A unique name for a test's own services.
inline std::string uniqueName(const std::string& base) {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string(test->name()) + "/" + base;
}

}  // namespace tavtest

#endif
