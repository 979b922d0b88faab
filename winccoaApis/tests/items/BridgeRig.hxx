#pragma once
// The test process's own side of the shared bridge rig, for the tests and
// the benchmark that watch the bridge from the platform and the Tav network
// at once: the processes (tavdns, oa-event, PVSS00tav) are the
// testsupport::BridgeRig's; this process is besides a platform manager of
// that event manager (it sets DP elements, one set message per call) and a
// Tav client and server (it subscribes to the bridge's services and receives
// its commands), through the bridge's platform/ headers.
//
// Thread contract: the platform calls (start, set, pump) run on the thread
// that called start; the Tav handlers of Subscriber and CommandSink run on
// the library's dispatcher thread and hand their data over under a mutex.
// One rig per process: the platform's resources are process-wide.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <testsupport/bridge_rig.hxx>

#include "platform/Oa.hxx"
#include "platform/Tav.hxx"

namespace bridgerig {

using namespace std::chrono_literals;

inline std::string hexOf(const void* data, std::size_t size) {
  std::string out;
  char two[3];
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  for (std::size_t i = 0; i < size; ++i) {
    std::snprintf(two, sizeof two, "%02x", bytes[i]);
    out += two;
  }
  return out;
}

// One value for one element of a set message.
struct Set {
  std::string element;
  std::shared_ptr<Variable> value;
};

// The running bridge's processes (testsupport::BridgeRig) with this process
// connected to its event manager as a platform manager.
class Rig : public testsupport::BridgeRig {
 public:
  // Starts the name server and the event manager with the project and
  // connects this process as platform manager `number`; false when any of
  // it fails (what failed is in `error`).
  bool start(const std::string& projectText, int number = 9) {
    if (!BridgeRig::start(projectText)) return false;
    TavClient::setDnsNode("127.0.0.1", dnsPort);
    TavServer::setDnsNode("127.0.0.1", dnsPort);
    std::string endpoint = eventEndpoint();
    std::string program = "rig";
    std::string num = std::to_string(number);
    std::string numFlag = "-num";
    std::string eventFlag = "-event";
    char* argv[] = {program.data(),   numFlag.data(),  num.data(),
                    eventFlag.data(), endpoint.data(), nullptr};
    int argc = 5;
    Resources::init(argc, argv);
    manager = std::make_unique<Manager>(ManagerIdentifier(API_MAN, number));
    Manager::connectToData(DATA_CONNECT_VALUES | DATA_CONNECT_IDENT);
    Manager::connectToEvent(false);
    if (!testsupport::eventually([] {
          Manager::dispatch(0, 10000);
          return Manager::getManagerState() == STATE_RUNNING;
        })) {
      return fail("this process did not connect to oa-event");
    }
    return true;
  }

  // Starts PVSS00tav -num 5 with the configuration file text (none when
  // empty) and waits until it has connected its configuration DP.
  std::unique_ptr<testsupport::Process> startBridge(const std::string& config,
                                                    const std::vector<std::string>& extra = {}) {
    auto bridge = BridgeRig::startBridge(5, config, extra);
    bridge->waitFor(testsupport::kConfigDpLine);
    return bridge;
  }

  // Dispatches until `name` is registered at the name server; false at the
  // deadline.
  bool listed(const std::string& name) {
    return testsupport::eventually([&] {
      pump(5ms);
      TavBrowser browser;
      return browser.getServices(name.c_str(), 2) == 1;
    });
  }

  // One set message with every value, in order; true when it was sent.
  bool set(const std::vector<Set>& values) {
    DpIdValueList list;
    for (const auto& v : values) {
      DpIdentifier id;
      if (!Manager::getId(v.element.c_str(), id)) return fail("no such element " + v.element);
      id.setConfig(DPCONFIG_ORIGINAL);
      id.setAttr(DPATTR_VALUE);
      list.appendItem(id, *v.value);
    }
    const bool sent = Manager::dpSet(list, Manager::eventId, nullptr, true);
    Manager::dispatch(0, 0);
    return sent;
  }

  // Runs the platform dispatch for a while (answers are otherwise left).
  void pump(std::chrono::milliseconds time) {
    const auto end = std::chrono::steady_clock::now() + time;
    while (std::chrono::steady_clock::now() < end) Manager::dispatch(0, 5000);
  }

  std::unique_ptr<Manager> manager;

 private:
  bool fail(std::string what) {
    error = std::move(what);
    return false;
  }
};

// One delivery as a subscriber sees it.
struct Delivery {
  std::string format;
  int quality = 0;
  std::string hex;
  bool nolink = false;
};

// A subscription of this process to a Tav service; keeps every delivery.
class Subscriber : public TavInfoHandler {
 public:
  explicit Subscriber(const std::string& name, bool updatesOnly = false) {
    if (updatesOnly) {
      info = std::make_unique<TavUpdatedInfo>(name.c_str(), "", 0, this);
    } else {
      info = std::make_unique<TavInfo>(name.c_str(), "", 0, this);
    }
  }
  ~Subscriber() override {
    TavLock lock;
    info.reset();
  }

  void infoHandler() override {
    TavInfo* from = getInfo();
    Delivery d;
    d.nolink = from->isNoLink();
    d.format = from->getFormat();
    d.quality = from->getQuality();
    d.hex = hexOf(from->getData(), static_cast<std::size_t>(from->getSize()));
    std::lock_guard<std::mutex> guard(mutex);
    if (d.nolink) {
      ++nolinks;
    } else {
      got.push_back(std::move(d));
    }
    changed.notify_all();
  }

  // Waits until `count` deliveries with data have arrived.
  bool waitFor(std::size_t count, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock<std::mutex> guard(mutex);
    return changed.wait_for(guard, timeout, [&] { return got.size() >= count; });
  }
  std::vector<Delivery> deliveries() {
    std::lock_guard<std::mutex> guard(mutex);
    return got;
  }

  std::unique_ptr<TavInfo> info;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Delivery> got;
  int nolinks = 0;
};

// A command of this process's Tav server; keeps the data of every command.
class CommandSink : public TavCommandHandler {
 public:
  CommandSink(const std::string& name, const std::string& format)
      : command(std::make_unique<TavCommand>(name.c_str(), format.c_str(), this)) {}
  ~CommandSink() override {
    TavLock lock;
    command.reset();
  }

  void commandHandler() override {
    TavCommand* in = getCommand();
    std::string hex = hexOf(in->getData(), static_cast<std::size_t>(in->getSize()));
    std::lock_guard<std::mutex> guard(mutex);
    got.push_back(std::move(hex));
    changed.notify_all();
  }

  bool waitFor(std::size_t count, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock<std::mutex> guard(mutex);
    return changed.wait_for(guard, timeout, [&] { return got.size() >= count; });
  }
  std::vector<std::string> commands() {
    std::lock_guard<std::mutex> guard(mutex);
    return got;
  }

  std::unique_ptr<TavCommand> command;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> got;
};

}  // namespace bridgerig
