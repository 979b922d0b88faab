// tav list, get, watch, send, rpc and kill.
#include <tav/tav.hxx>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "cli.hxx"

namespace tav::tool {

namespace {

Shown shownOf(TavInfo& info) {
  Shown shown;
  shown.name = info.getName();
  shown.format = info.getFormat();
  shown.quality = info.getQuality();
  shown.time = info.getTimestamp();
  shown.millis = info.getTimestampMillisecs();
  const auto* data = static_cast<const std::uint8_t*>(info.getData());
  shown.data.assign(data, data + info.getSize());
  shown.nolink = info.isNoLink();
  return shown;
}

std::string show(const Shown& shown, bool json, bool withNoLink) {
  return json ? jsonOf(shown, withNoLink).dump() : readableOf(shown);
}

// Takes --hex, --format and --values; other options go to extra.
template <class Extra>
DataArgs parseData(ArgCursor& args, Extra&& extra) {
  DataArgs data;
  while (!args.done()) {
    std::string arg = args.next();
    if (arg == "--hex")
      data.hex = args.value(arg);
    else if (arg == "--format")
      data.format = args.value(arg);
    else if (arg == "--values")
      data.values = args.value(arg);
    else if (!extra(arg))
      throw Failure{"unknown option " + arg};
  }
  if (!data.given()) throw Failure{"give --hex HEX or --format F --values JSON"};
  return data;
}

// The registered entry of name with the given browser type, or Failure.
TavServiceEntry registered(const std::string& name, int type, const char* what) {
  TavBrowser browser;
  browser.getServices(name.c_str(), type);
  if (!browser.answered()) throw Failure{"no answer from the name server", 1};
  for (const auto& entry : browser.getEntries())
    if (entry.name == name) return entry;
  throw Failure{name + " is not a registered " + what, 1};
}

std::string requireName(ArgCursor& args, const char* command) {
  if (args.done()) throw Failure{std::string("tav ") + command + " needs a NAME"};
  std::string name = args.next();
  if (name.empty() || name[0] == '-')
    throw Failure{std::string("tav ") + command + " needs a NAME"};
  return name;
}

// Collects deliveries for get and watch on the dispatcher thread.
class Collector : public TavInfoHandler {
 public:
  Collector(bool json, int count, bool printAll) : json_(json), left_(count), printAll_(printAll) {}
  void infoHandler() override {
    Shown shown = shownOf(*getInfo());
    if (printAll_) {
      printLine(show(shown, json_, true));
      if (left_ > 0 && --left_ == 0) requestStop();
      return;
    }
    if (shown.nolink) return;
    std::lock_guard<std::mutex> g(mu_);
    if (got_) return;
    got_ = true;
    first_ = std::move(shown);
    cv_.notify_all();
  }
  bool waitFirst(std::chrono::seconds timeout, Shown& shown) {
    std::unique_lock<std::mutex> g(mu_);
    if (!cv_.wait_for(g, timeout, [this] { return got_; })) return false;
    shown = first_;
    return true;
  }

 private:
  bool json_;
  int left_;
  bool printAll_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool got_ = false;
  Shown first_;
};

}  // namespace

int cmdList(ArgCursor& args) {
  std::string pattern = args.done() ? "*" : args.next();
  if (!args.done()) throw Failure{"tav list takes at most one PATTERN"};
  TavBrowser browser;
  browser.getServices(pattern.c_str(), 2);
  if (!browser.answered()) throw Failure{"no answer from the name server", 1};
  for (const auto& entry : browser.getEntries())
    printLine(entry.name + "\t" + entry.format + "\t" + entry.kind + "\t" + entry.server);
  return 0;
}

int cmdGet(ArgCursor& args) {
  std::string name = requireName(args, "get");
  int timeout = 5;
  bool json = false;
  while (!args.done()) {
    std::string arg = args.next();
    if (arg == "--timeout")
      timeout = args.number(arg, 1, 3600);
    else if (arg == "--json")
      json = true;
    else
      throw Failure{"unknown option " + arg};
  }
  Collector collector(json, 0, false);
  TavStampedInfo info(name.c_str(), nullptr, 0, &collector);
  Shown shown;
  if (!collector.waitFirst(std::chrono::seconds(timeout), shown)) throw Failure{"no link", 1};
  printLine(show(shown, json, false));
  return 0;
}

int cmdWatch(ArgCursor& args) {
  std::string name = requireName(args, "watch");
  int count = 0;
  bool json = false;
  while (!args.done()) {
    std::string arg = args.next();
    if (arg == "--count")
      count = args.number(arg, 1, 1 << 30);
    else if (arg == "--json")
      json = true;
    else
      throw Failure{"unknown option " + arg};
  }
  Collector collector(json, count, true);
  TavStampedInfo info(name.c_str(), nullptr, 0, &collector);
  waitForStop();
  return 0;
}

int cmdSend(ArgCursor& args) {
  std::string name = requireName(args, "send");
  DataArgs data = parseData(args, [](const std::string&) { return false; });
  TavServiceEntry entry = registered(name, 1, "command");
  std::vector<std::uint8_t> bytes = dataOf(data, data.format.empty() ? entry.format : data.format);
  TavClient::sendCommandNB(name.c_str(), bytes.data(), static_cast<int>(bytes.size()));
  if (!tav_flush(5000)) throw Failure{"the command could not be sent within 5 s", 1};
  return 0;
}

int cmdRpc(ArgCursor& args) {
  std::string name = requireName(args, "rpc");
  std::string outFormat;
  int timeout = 10;
  bool json = false;
  DataArgs data = parseData(args, [&](const std::string& arg) {
    if (arg == "--out-format")
      outFormat = args.value(arg);
    else if (arg == "--timeout")
      timeout = args.number(arg, 1, 3600);
    else if (arg == "--json")
      json = true;
    else
      return false;
    return true;
  });
  std::string inFormat = data.format;
  if (inFormat.empty() && data.hex.empty()) {
    TavServiceEntry entry = registered(name + "/RpcIn", 1, "RPC");
    inFormat = entry.format;
  }
  std::vector<std::uint8_t> bytes = dataOf(data, inFormat);
  TavRpcInfo rpc(name.c_str(), timeout, nullptr, 0);
  if (!rpc.doIt(bytes.data(), static_cast<int>(bytes.size()))) throw Failure{"no answer", 1};
  Shown shown = shownOf(rpc);
  shown.name = name;
  if (!outFormat.empty()) shown.format = outFormat;
  printLine(show(shown, json, false));
  return 0;
}

int cmdKill(ArgCursor& args) {
  std::string server = requireName(args, "kill");
  if (!args.done()) throw Failure{"tav kill takes one SERVER"};
  std::string message;
  if (!tav_kill_server(server.c_str(), 0, message)) throw Failure{message, 1};
  printLine(message);
  return 0;
}

}  // namespace tav::tool
