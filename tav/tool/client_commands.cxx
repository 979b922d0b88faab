// tav list, get, watch, send, rpc and kill.
#include <tav/tav.hxx>
#include <toolsupport/Text.hxx>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <map>
#include <memory>
#include <mutex>

#include "cli.hxx"

namespace tav::tool {

namespace {

// How long a long-running command waits in silence before it says what for.
constexpr auto kQuietNote = std::chrono::seconds(3);
// How long get waits for a value before it asks whether the name exists.
constexpr auto kNotFoundAfter = std::chrono::seconds(1);
// How often a waiting get looks at its deadline (a signal ends it at once).
constexpr auto kGetTick = std::chrono::milliseconds(100);

// Copies name, format, stamp and bytes into an owned value, so the result can be kept after the
// delivery is over. It serves both the Collector's subscriptions and the TavRpcInfo of the rpc
// command.
Shown shownOf(TavInfo& info) {
  Shown shown;
  shown.name = info.getName();
  shown.format = info.getFormat();
  shown.quality = info.getQuality();
  shown.time = info.getTimestamp();
  shown.millis = info.getTimestampMillisecs();
  // The data pointer is untyped; as a byte pointer, adding getSize() to it counts bytes, and a
  // size of 0 gives an empty vector.
  const auto* data = static_cast<const std::uint8_t*>(info.getData());
  shown.data.assign(data, data + info.getSize());
  shown.nolink = info.isNoLink();
  shown.skipped = info.getSkipped();
  return shown;
}

void show(const Shown& shown, bool json) {
  if (json)
    printJson(jsonOf(shown));
  else
    printLine(readableOf(shown));
}

// The name server's entries matching pattern with the given browser type
// (0 services, 1 commands and RPCs, 2 everything), or Failure.
std::vector<TavServiceEntry> browsed(const std::string& pattern, int type) {
  TavBrowser browser;
  browser.getServices(pattern.c_str(), type);
  // Tested before the entries are read, so that silence is not taken for an empty result. An
  // answer without entries is no failure: list then prints nothing and exits with 0.
  if (!browser.answered()) throw Failure{"no answer from the name server", 1};
  return browser.getEntries();
}

// The registered entry of name with the given browser type, or Failure.
TavServiceEntry registered(const std::string& name, int type, const char* what) {
  // The name goes out as a pattern, so the answer can hold other names too: "A*" may bring back
  // "AB". The exact comparison keeps such a match from passing as the name asked for.
  for (const auto& entry : browsed(name, type))
    if (entry.name == name) return entry;
  throw Failure{name + " is not a registered " + what, 1};
}

// Anything but CMD and RPC counts as a service. The JSON output and the per-server counts use
// these words, while the plain list prints the kind as it came.
const char* kindName(const std::string& kind) {
  return kind == "CMD" ? "command" : kind == "RPC" ? "rpc" : "service";
}

nlohmann::json entryJson(const TavServiceEntry& entry) {
  nlohmann::json object = {{"format", toolsupport::utf8Of(entry.format)},
                           {"kind", kindName(entry.kind)}};
  toolsupport::putText(object, "name", entry.name);
  toolsupport::putText(object, "server", entry.server);
  return object;
}

// Whether the name server answers that nothing of that name is registered
// (false too when it does not answer: then nobody knows).
bool knownAbsent(const std::string& name) {
  // Asks by itself instead of through browsed(), which throws on silence; here silence has to come
  // back as false, so that get goes on waiting until its deadline.
  TavBrowser browser;
  browser.getServices(name.c_str(), 0);
  if (!browser.answered()) return false;
  for (const auto& entry : browser.getEntries())
    if (entry.name == name) return false;
  return true;
}

// Collects deliveries for get and watch on the dispatcher thread; the first
// value (get) or the last counted delivery (watch) ends waitForStop.
class Collector : public TavInfoHandler {
 public:
  // get passes count 0 and printAll false, watch its --count and true. A count of 0 means no
  // limit.
  Collector(bool json, int count, bool printAll) : json_(json), left_(count), printAll_(printAll) {}
  void infoHandler() override {
    Shown shown = shownOf(*getInfo());
    std::lock_guard<std::mutex> g(mu_);
    lastDelivery_ = std::chrono::steady_clock::now();
    // Set before the two modes part, so noLinkLast and quietNote see no-link deliveries as well as
    // values.
    linked_ = !shown.nolink;
    // A new delivery starts a new silence, for which quietNote may speak once more.
    noted_ = false;
    if (printAll_) {
      show(shown, json_);
      // With no limit left_ is 0 and the first test keeps it from being decremented. With --count
      // 2 the first delivery leaves 1 and the second reaches 0 and requests the stop. No-link
      // deliveries count too.
      if (left_ > 0 && --left_ == 0) requestStop();
      return;
    }
    // For get a no-link delivery is not a value, so the wait goes on. Once a value is kept, later
    // ones are dropped and first_ no longer changes.
    if (shown.nolink || got_) return;
    got_ = true;
    first_ = std::move(shown);
    cv_.notify_all();
    // The condition variable wakes a caller inside waitFirst; this call ends waitForStop, which is
    // where get does its waiting.
    requestStop();
  }
  // Whether the latest delivery was no-link data.
  bool noLinkLast() {
    // linked_ starts as false, so the answer is also true before the first delivery.
    std::lock_guard<std::mutex> g(mu_);
    return !linked_;
  }
  // Returns false and leaves shown untouched if no value came in time. The predicate is tested
  // before sleeping, so a value that came earlier is found, and a timeout of 0 merely looks.
  bool waitFirst(std::chrono::seconds timeout, Shown& shown) {
    std::unique_lock<std::mutex> g(mu_);
    if (!cv_.wait_for(g, timeout, [this] { return got_; })) return false;
    shown = first_;
    return true;
  }
  // The note of a watch that has had no value for a while (once per silence).
  std::string quietNote(const std::string& name) {
    std::lock_guard<std::mutex> g(mu_);
    // A linked service that simply does not change gets no note. If a no-link delivery comes at
    // second 0 and nothing follows, the note is due from second 3 and then stays away until
    // another delivery clears noted_.
    if (linked_ || noted_ || std::chrono::steady_clock::now() - lastDelivery_ < kQuietNote)
      return {};
    noted_ = true;
    return "waiting for a value of " + name + " (no link: not served, or no name server)";
  }

 private:
  bool json_;
  // Deliveries still to come before watch stops itself; 0 when there is no limit.
  int left_;
  bool printAll_;
  // Guards left_ and the fields below: the handler writes them on the dispatcher thread while the
  // command's own thread reads them.
  std::mutex mu_;
  std::condition_variable cv_;
  bool got_ = false;
  Shown first_;
  // Starts at construction, so a watch that gets no delivery at all is noted after the same 3
  // seconds.
  std::chrono::steady_clock::time_point lastDelivery_ = std::chrono::steady_clock::now();
  bool linked_ = false;
  bool noted_ = false;
};

// The option keeps a reference to name and writes it during parsing, so the string must outlive
// this call. The callers hold it in a shared Args object.
void addName(CLI::App& command, std::string& name, const char* what) {
  command.add_option("NAME", name, what)->required();
}

}  // namespace

void addList(CLI::App& app, const Globals& globals, Run& run) {
  // Shared because the option fills it during parsing and the stored job reads it later, when this
  // function has long returned.
  auto pattern = std::make_shared<std::string>("*");
  CLI::App* command =
      app.add_subcommand("list", "registered names: name, format, kind, server (one a line)");
  command->add_option("PATTERN", *pattern, "* matches any run of characters (default *)");
  // The callback runs while the command line is parsed and just stores the job. main calls it
  // after the name server is chosen and the library initialised, so network work belongs in the
  // inner lambda.
  command->callback([&globals, &run, pattern] {
    run = [&globals, pattern] {
      for (const auto& entry : browsed(nameOf(globals, *pattern), 2)) {
        if (globals.json)
          printJson(entryJson(entry));
        else
          printLine(entry.name + "\t" + entry.format + "\t" + entry.kind + "\t" + entry.server);
      }
      return 0;
    };
  });
}

void addServers(CLI::App& app, const Globals& globals, Run& run) {
  auto pattern = std::make_shared<std::string>("*");
  CLI::App* command = app.add_subcommand(
      "servers", "the servers holding registered names, with how many of each kind (one a line)");
  command->add_option("PATTERN", *pattern,
                      "count the names that match; * matches any run of characters (default *)");
  command->callback([&globals, &run, pattern] {
    run = [&globals, pattern] {
      // Sorted by server name: one line per server, the same order every time.
      std::map<std::string, std::map<std::string, int>> counts;
      // Both maps create missing keys, the count starting at 0. A server with two services and one
      // command ends up with service 2 and command 1.
      for (const auto& entry : browsed(nameOf(globals, *pattern), 2))
        ++counts[entry.server][kindName(entry.kind)];
      // Not const, because looking up a kind the server does not have inserts it with 0, which is
      // then printed.
      for (auto& [server, kinds] : counts) {
        if (globals.json) {
          nlohmann::json object = {{"services", kinds["service"]},
                                   {"commands", kinds["command"]},
                                   {"rpcs", kinds["rpc"]}};
          toolsupport::putText(object, "server", server);
          printJson(object);
        } else {
          printLine(server + "\t" + std::to_string(kinds["service"]) + " services\t" +
                    std::to_string(kinds["command"]) + " commands\t" +
                    std::to_string(kinds["rpc"]) + " rpcs");
        }
      }
      return 0;
    };
  });
}

void addGet(CLI::App& app, const Globals& globals, Run& run) {
  struct Args {
    std::string name;
    int timeout = 5;
  };
  auto args = std::make_shared<Args>();
  CLI::App* command = app.add_subcommand("get", "the current value of a service");
  addName(*command, args->name, "the service");
  command->add_option("--timeout", args->timeout, "seconds to wait for the value (default 5)")
      ->check(CLI::Range(1, 3600));
  command->callback([&globals, &run, args] {
    run = [&globals, args] {
      const std::string name = nameOf(globals, args->name);
      // Declared before info and so destroyed after it: the handler outlives the subscription that
      // calls it.
      Collector collector(globals.json, 0, false);
      TavStampedInfo info(name.c_str(), nullptr, 0, &collector);
      const auto began = std::chrono::steady_clock::now();
      const auto deadline = began + std::chrono::seconds(args->timeout);
      bool asked = false;
      std::string failure;
      // A value, the deadline, a name nobody serves or a stop signal ends it.
      const int signal = waitForStop(kGetTick, [&] {
        const auto now = std::chrono::steady_clock::now();
        // Asked once, one second after the start, because a served name usually delivers before
        // that. With --timeout 1 both limits fall due on the same tick; the look-up comes first,
        // so "not found" wins over "no link".
        if (!asked && now - began >= kNotFoundAfter) {
          asked = true;
          if (knownAbsent(name)) failure = "not found: no server offers " + args->name;
        }
        if (failure.empty() && now >= deadline) failure = "no link";
        // Ends the wait from inside its own callback; the reason stays in failure for the throw
        // below.
        if (!failure.empty()) requestStop();
      });
      Shown shown;
      // Looked at before the failure, so a value that arrived during the look-up or on the last
      // tick still counts. The timeout is 0 because the waiting is already done.
      if (collector.waitFirst(std::chrono::seconds(0), shown)) {
        show(shown, globals.json);
        return 0;
      }
      // SIGUSR1 stands for a stop the program requested itself, by a value or by a failure set
      // above. Any other signal came from outside, when failure may still be empty.
      if (signal != SIGUSR1) throw Failure{"stopped before a value came", 1};
      throw Failure{failure, 1};
    };
  });
}

void addWatch(CLI::App& app, const Globals& globals, Run& run) {
  struct Args {
    std::string name;
    int count = 0;
  };
  auto args = std::make_shared<Args>();
  CLI::App* command =
      app.add_subcommand("watch", "every delivery of a service, until stopped or --count");
  addName(*command, args->name, "the service");
  command->add_option("--count", args->count, "stop after N deliveries")
      ->check(CLI::Range(1, 1 << 30));
  command->callback([&globals, &run, args] {
    run = [&globals, args] {
      const std::string name = nameOf(globals, args->name);
      Collector collector(globals.json, args->count, true);
      TavStampedInfo info(name.c_str(), nullptr, 0, &collector);
      // The look at the silence comes once a second, so a note can be up to about a second later
      // than kQuietNote.
      waitForStop(std::chrono::seconds(1), [&] {
        std::string text = collector.quietNote(args->name);
        if (!text.empty()) note("watch", text);
      });
      // A counted watch that ends on no-link data did not see the service.
      if (args->count > 0 && collector.noLinkLast()) {
        note("watch", "no link to " + args->name + " at the last delivery");
        return 1;
      }
      return 0;
    };
  });
}

void addSend(CLI::App& app, const Globals& globals, Run& run) {
  struct Args {
    std::string name;
    DataArgs data;
  };
  auto args = std::make_shared<Args>();
  CLI::App* command = app.add_subcommand("send", "send a command (--hex, or --values)");
  addName(*command, args->name, "the command");
  addDataOptions(*command, args->data);
  command->callback([&globals, &run, args] {
    run = [&globals, args] {
      if (!args->data.given()) throw Failure{"give --hex HEX or --format F --values JSON"};
      const std::string name = nameOf(globals, args->name);
      std::vector<std::uint8_t> bytes;
      // With --hex or --format the bytes can be made from the arguments alone. With just --values
      // they have to wait for the registered format below.
      if (!args->data.hex.empty() || !args->data.format.empty())
        bytes = dataOf(args->data, args->data.format);  // bad data before any look-up
      // Looked up even when the bytes are ready, so that a command nobody registered ends in a
      // failure instead of being sent.
      TavServiceEntry entry = registered(name, 1, "command");
      if (args->data.hex.empty() && args->data.format.empty())
        bytes = dataOf(args->data, entry.format);
      TavClient::sendCommandNB(name.c_str(), bytes.data(), static_cast<int>(bytes.size()));
      // Until the server has taken it: a refusal comes before the answer,
      // and its report (which ends the command) runs before this returns.
      if (!tav_sync(5000)) throw Failure{"the command could not be sent within 5 s", 1};
      drainDispatcher();
      return 0;
    };
  });
}

void addRpc(CLI::App& app, const Globals& globals, Run& run) {
  struct Args {
    std::string name;
    DataArgs data;
    std::string outFormat;
    int timeout = 10;
  };
  auto args = std::make_shared<Args>();
  CLI::App* command = app.add_subcommand("rpc", "one RPC call; prints the answer");
  addName(*command, args->name, "the RPC");
  addDataOptions(*command, args->data);
  command->add_option("--out-format", args->outFormat, "decode the answer by this format");
  command->add_option("--timeout", args->timeout, "seconds to wait for the answer (default 10)")
      ->check(CLI::Range(1, 3600));
  command->callback([&globals, &run, args] {
    run = [&globals, args] {
      if (!args->data.given()) throw Failure{"give --hex HEX or --format F --values JSON"};
      const std::string name = nameOf(globals, args->name);
      std::string inFormat = args->data.format;
      // With --values alone the input format comes from the entry NAME/RpcIn: for ADD that is
      // ADD/RpcIn. With --hex there is no look-up and the format may stay empty.
      if (inFormat.empty() && args->data.hex.empty())
        inFormat = registered(name + "/RpcIn", 1, "RPC").format;
      std::vector<std::uint8_t> bytes = dataOf(args->data, inFormat);
      TavRpcInfo rpc(name.c_str(), nullptr, 0, args->timeout);
      if (!rpc.doIt(bytes.data(), static_cast<int>(bytes.size()))) throw Failure{"no answer", 1};
      Shown shown = shownOf(rpc);
      // The answer is printed under the name that was called, whatever name the reply object
      // carries.
      shown.name = name;
      // Changes how the answer is decoded for printing; the received bytes stay the same.
      if (!args->outFormat.empty()) shown.format = args->outFormat;
      show(shown, globals.json);
      return 0;
    };
  });
}

void addKill(CLI::App& app, const Globals& globals, Run& run) {
  auto server = std::make_shared<std::string>();
  CLI::App* command = app.add_subcommand("kill", "ask the name server to stop a server");
  command->add_option("SERVER", *server, "the server")->required();
  command->callback([&globals, &run, server] {
    run = [&globals, server] {
      const std::string name = nameOf(globals, *server);
      std::string message;
      // message is filled in either case: it is the failure text here and the output below.
      if (!tav_kill_server(name.c_str(), 0, message)) throw Failure{message, 1};
      if (globals.json) {
        nlohmann::json object = {{"message", toolsupport::utf8Of(message)}};
        toolsupport::putText(object, "server", name);
        printJson(object);
      } else
        printLine(message);
      return 0;
    };
  });
}

}  // namespace tav::tool
