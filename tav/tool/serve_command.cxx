// tav serve: a server for tests and demos.
//
// Standard input, one request per line:
//   SVC JSON                  update SVC with the values
//   @quality SVC Q            quality of the following updates of SVC
//   @time SVC SEC MS          source time of the following updates of SVC
//                             (0 0: none; SEC -1: the time of each update)
//   @select SVC ID[,ID] JSON  update SVC for those client ids only
//   @hex SVC HEX              update SVC with these bytes (any, even outside the format)
//   @timeout SVC ID           print "timeout SVC ID N" (the client's time-out)
#include <tav/tav.hxx>

#include <toolsupport/Text.hxx>
#include <toolsupport/Time.hxx>

#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "cli.hxx"
#include "values.hxx"

namespace tav::tool {

namespace {

// What serve keeps of each name it serves.
struct Served {
  std::string name;
  std::string format;
  // The output style, copied from --json, because the handlers have no access to the globals.
  bool json = false;
};

struct ServedService : public Served, public TavServiceHandler {
  // Members are destroyed before base classes, so the service goes while its handler base still
  // exists.
  std::unique_ptr<TavService> service;

  void serviceHandler() override {
    int client = TavServer::getClientId();
    // Read once, so that "time" and "epoch_ms" in the event tell the same instant.
    const std::int64_t now = toolsupport::nowMillis();
    if (json) {
      nlohmann::json event = {{"event", "subscribe"},
                              {"client", client},
                              {"time", toolsupport::isoUtc(now)},
                              {"epoch_ms", now}};
      toolsupport::putText(event, "service", name);
      printJson(event);
    } else
      printLine("subscribed " + name + " client=" + std::to_string(client));
  }
};

struct ServedCommand : public Served, public TavCommandHandler {
  std::unique_ptr<TavCommand> command;

  void commandHandler() override {
    TavCommand* in = getCommand();
    const auto* bytes = static_cast<const std::uint8_t*>(in->getData());
    std::vector<std::uint8_t> data(bytes, bytes + in->getSize());
    int client = TavServer::getClientId();
    // A null means the bytes could not be shown as values of the format. The text output then
    // falls back to hex; the JSON event carries the hex in both cases, beside a null "values".
    nlohmann::json values = valuesOf(format, data);
    if (json) {
      const std::int64_t now = toolsupport::nowMillis();
      nlohmann::json event = {{"event", "command"},
                              {"client", client},
                              {"identity", toolsupport::utf8Of(TavServer::getClientIdentity())},
                              {"time", toolsupport::isoUtc(now)},
                              {"epoch_ms", now},
                              {"hex", format::toHex(data.data(), data.size())},
                              {"values", values}};
      toolsupport::putText(event, "name", name);
      printJson(event);
      return;
    }
    printLine(name + " client=" + std::to_string(client) + " " +
              (values.is_null() ? "hex " + format::toHex(data.data(), data.size())
                                : toolsupport::dumpJson(values)));
  }
};

// Answers every request with its own data.
struct EchoRpc : public TavRpc {
  using TavRpc::TavRpc;
  // The answer has the bytes and the length of the request; the declared output format plays no
  // part in it.
  void rpcHandler() override { setData(getData(), getSize()); }
};

struct ServeServer : public TavServer {
  explicit ServeServer(bool json) : json_(json) { addExitHandler(this); }
  // Waits for a running exit handler (it holds tav_lock) before going.
  ~ServeServer() override { removeExitHandler(this); }
  ServeServer(const ServeServer&) = delete;
  ServeServer& operator=(const ServeServer&) = delete;
  // Reports the request and ends waitForStop in serve(), which returns normally. The code is
  // printed but does not become the exit status.
  void exitHandler(int code) override {
    if (json_)
      printJson({{"event", "exit"}, {"code", code}});
    else
      printLine("exit requested (code " + std::to_string(code) + ")");
    requestStop();
  }

 private:
  bool json_;
};

// Owns what is served and carries out the input lines. serve() fills it before the server starts;
// afterwards handleLine works on it from the input thread, under tav_lock. Commands and RPCs are
// just kept alive here, while services are looked up by name for their updates.
class Serve {
 public:
  explicit Serve(const Globals& globals) : globals_(globals), json_(globals.json) {}

  void addService(const std::string& name, const std::string& format, const std::string& values,
                  bool lossless) {
    auto served = std::make_unique<ServedService>();
    // Assigns the Served part alone; the service pointer stays null until the service is made
    // below.
    static_cast<Served&>(*served) = {name, format, json_};
    // Encoded first, so a value that does not fit the format throws before a service exists.
    std::vector<std::uint8_t> data = dataOf(DataArgs{"", format, values}, format);
    // The handler address stays valid when served moves into the map, because the object itself
    // lives on the heap and just its pointer moves.
    served->service = std::make_unique<TavService>(name.c_str(), format.c_str(), data.data(),
                                                   static_cast<int>(data.size()), served.get());
    served->service->setLossless(lossless);
    services_[name] = std::move(served);
  }

  void addCommand(const std::string& name, const std::string& format) {
    auto served = std::make_unique<ServedCommand>();
    static_cast<Served&>(*served) = {name, format, json_};
    served->command = std::make_unique<TavCommand>(name.c_str(), format.c_str(), served.get());
    // Kept for its lifetime: nothing looks a command up later, as its handler does the work by
    // itself.
    commands_.push_back(std::move(served));
  }

  void addRpc(const std::string& name, const std::string& in, const std::string& out) {
    rpcs_.push_back(std::make_unique<EchoRpc>(name.c_str(), in.c_str(), out.c_str()));
  }

  // One line of standard input; a bad line gets one line on stderr.
  void handleLine(const std::string& line) {
    // A Failure ends this line and not the server, so the lines after it are still handled.
    try {
      std::istringstream in(line);
      std::string word;
      in >> word;
      if (word.empty()) return;
      if (word == "@quality") {
        std::string name;
        int quality = 0;
        // The extraction fails on a missing word as well as on a quality that is not a number, so
        // both get the usage line.
        if (!(in >> name >> quality)) throw Failure{"usage: @quality SVC Q"};
        serviceOf(nameOf(globals_, name)).service->setQuality(quality);
      } else if (word == "@time") {
        std::string name;
        long long seconds = 0;
        int millis = 0;
        if (!(in >> name >> seconds >> millis)) throw Failure{"usage: @time SVC SEC MS"};
        serviceOf(nameOf(globals_, name)).service->setTimestamp(seconds, millis);
      } else if (word == "@select") {
        std::string name, ids;
        if (!(in >> name >> ids)) throw Failure{"usage: @select SVC ID[,ID] JSON"};
        // Held in a local because update receives a bare pointer into it, which must stay valid
        // until the call returns.
        std::vector<int> clients = idsOf(ids);
        update(nameOf(globals_, name), restOf(in), clients.data());
      } else if (word == "@hex") {
        std::string name, hex;
        if (!(in >> name >> hex)) throw Failure{"usage: @hex SVC HEX"};
        // No format is given, so the bytes are not matched against the one of the service.
        updateBytes(nameOf(globals_, name), dataOf(DataArgs{hex, "", ""}, ""), nullptr);
      } else if (word == "@timeout") {
        std::string name;
        int client = 0;
        if (!(in >> name >> client)) throw Failure{"usage: @timeout SVC ID"};
        // The JSON event carries this full name; the text line repeats the name as it was typed.
        const std::string bytes = nameOf(globals_, name);
        int timeout = serviceOf(bytes).service->getTimeout(client);
        if (json_) {
          nlohmann::json event = {{"event", "timeout"}, {"client", client}, {"timeout", timeout}};
          toolsupport::putText(event, "service", bytes);
          printJson(event);
        } else
          printLine("timeout " + name + " " + std::to_string(client) + " " +
                    std::to_string(timeout));
      } else {
        // Any other first word is taken as a service name: "TEMP [21.5]" updates TEMP with the
        // remaining text. A misspelt @ word also lands here and is normally reported as an unknown
        // service.
        update(nameOf(globals_, word), restOf(in), nullptr);
      }
    } catch (const Failure& failure) {
      std::fprintf(stderr, "tav serve: %s\n", failure.message.c_str());
    }
  }

 private:
  // Throws for an unknown name, which handleLine turns into a line on stderr. The reference stays
  // valid because services are not removed while serving.
  ServedService& serviceOf(const std::string& name) {
    auto found = services_.find(name);
    if (found == services_.end()) throw Failure{"no service " + name};
    return *found->second;
  }

  // Takes what the extractions before it left, including the blank in front; it is empty when the
  // line has ended.
  static std::string restOf(std::istringstream& in) {
    std::string rest;
    std::getline(in, rest);
    return rest;
  }

  static std::vector<int> idsOf(const std::string& text) {
    std::vector<int> ids;
    std::istringstream in(text);
    std::string id;
    while (std::getline(in, id, ',')) {
      try {
        ids.push_back(std::stoi(id));
      } catch (const std::exception&) {
        // stoi throws standard exceptions for text that is no number or does not fit an int; as a
        // Failure they reach the handler in handleLine.
        throw Failure{"bad client id " + id};
      }
    }
    // The ids are passed on without a length, so a 0 marks their end: "3,5" becomes 3, 5, 0.
    ids.push_back(0);
    return ids;
  }

  void update(const std::string& name, const std::string& values, const int* clients) {
    ServedService& served = serviceOf(name);
    // Text that does not fit the format throws here, before anything is sent, and the service
    // keeps its former value.
    updateBytes(name, dataOf(DataArgs{"", served.format, values}, served.format), clients);
  }

  // A null clients pointer means an update for all subscribers; otherwise it points to a list of
  // ids that ends with 0.
  void updateBytes(const std::string& name, const std::vector<std::uint8_t>& data,
                   const int* clients) {
    ServedService& served = serviceOf(name);
    if (clients)
      served.service->selectiveUpdateService(data.data(), static_cast<int>(data.size()), clients);
    else
      served.service->updateService(data.data(), static_cast<int>(data.size()));
  }

  // A reference, so the globals must outlive this object; nameOf needs them for each name read
  // from standard input.
  const Globals& globals_;
  bool json_;
  // Keyed by the name that nameOf returns, so look-ups have to pass the typed name through nameOf
  // first.
  std::map<std::string, std::unique_ptr<ServedService>> services_;
  std::vector<std::unique_ptr<ServedCommand>> commands_;
  std::vector<std::unique_ptr<EchoRpc>> rpcs_;
};

// Holds tav_lock for a scope, so the lock is released even when an exception leaves it.
struct TavLock {
  TavLock() { tav_lock(); }
  ~TavLock() { tav_unlock(); }
  TavLock(const TavLock&) = delete;
  TavLock& operator=(const TavLock&) = delete;
};

struct ServeArgs {
  std::string server;
  // 0 means the option was not given; its check accepts 1 to 3600.
  int writeTimeout = 0;
  bool lossless = false;
  // One entry per occurrence of the option.
  std::vector<std::vector<std::string>> services;  // name, format, values
  std::vector<std::vector<std::string>> commands;  // name, format
  std::vector<std::vector<std::string>> rpcs;      // name, in format, out format
};

// Keeps a refusal of the server name, which the name server reports before it
// acknowledges the registration; the command's failure line tells it.
class Refusals : public TavErrorHandler {
 public:
  Refusals() { TavServer::addErrorHandler(this); }
  ~Refusals() override { TavServer::removeErrorHandler(this); }
  Refusals(const Refusals&) = delete;
  Refusals& operator=(const Refusals&) = delete;
  void errorHandler(int /*severity*/, int code, char* msg) override {
    // A refused server name ends the command, which reports it; a refused
    // service name leaves the others served.
    const bool serverRefused =
        code == TAV_ERR_DUPLICATE_SERVER ||
        (code == TAV_ERR_ACCESS_REFUSED && std::string_view(msg).rfind("register server", 0) == 0);
    // The program's own handler prints every other report.
    if (!serverRefused) return;
    // The report arrives on another thread than the one in serve() that asks for first().
    std::lock_guard<std::mutex> g(mu_);
    // Keeps the first refusal, so later ones cannot replace the reason that is shown. The text is
    // copied, and msg need not outlive the call.
    if (first_.empty()) first_ = msg;
  }
  std::string first() {
    std::lock_guard<std::mutex> g(mu_);
    return first_;
  }

 private:
  std::mutex mu_;
  std::string first_;
};

// Registered, or Failure.
void waitReady(const std::string& server) {
  // The address is used for the messages alone. A variable that is unset or empty falls back to
  // localhost or the default port.
  const char* node = std::getenv("TAV_DNS_NODE");
  const char* port = std::getenv("TAV_DNS_PORT");
  std::string where = std::string(node && *node ? node : "localhost") + ":" +
                      (port && *port ? port : std::to_string(TAV_DEFAULT_DNS_PORT));
  // The wait is split into 3000 and 7000 so that the user learns what is being waited for; just
  // when both parts run out does the command fail.
  if (!TavServer::waitRegistered(3000)) {
    note("serve", "waiting for the name server at " + where + " to register " + server);
    if (!TavServer::waitRegistered(7000))
      throw Failure{"name server at " + where + " not reachable", 1};
  }
}

int serve(const ServeArgs& parsed, const Globals& globals) {
  const bool json = globals.json;
  const std::string serverName = nameOf(globals, parsed.server);
  if (parsed.writeTimeout > 0) tav_set_write_timeout(parsed.writeTimeout);
  // The order matters at the end: the services go first, then the refusal handler, then the server
  // object with its exit handler.
  ServeServer server(json);
  Refusals refusals;
  Serve serve(globals);
  {
    // Everything is registered under one lock, which is released before the start and the waiting
    // below.
    TavLock lock;
    // at() finds its elements because checkGroups has refused groups of another size during
    // parsing.
    for (const auto& s : parsed.services)
      serve.addService(nameOf(globals, s.at(0)), s.at(1), s.at(2), parsed.lossless);
    for (const auto& c : parsed.commands) serve.addCommand(nameOf(globals, c.at(0)), c.at(1));
    for (const auto& r : parsed.rpcs) serve.addRpc(nameOf(globals, r.at(0)), r.at(1), r.at(2));
  }
  if (!TavServer::start(serverName.c_str())) throw Failure{"cannot start server " + serverName, 1};
  waitReady(serverName);
  // A server whose name was refused serves no one: it does not claim to be ready.
  drainDispatcher();
  // Read after the dispatcher is drained; a refusal still in the queue would be missed.
  std::string refused = refusals.first();
  if (!refused.empty()) throw Failure{refused, 1};
  // Printed once the name is registered and before standard input is read, so a script can wait
  // for this line before it uses the server.
  if (json) {
    nlohmann::json event = {{"event", "ready"}};
    toolsupport::putText(event, "server", serverName);
    printJson(event);
  } else
    printLine("ready");
  std::thread input([&serve] {
    std::string line;
    while (std::getline(std::cin, line)) {
      // Taken after getline has returned, so waiting for input does not hold up the handlers, and
      // released after each line.
      TavLock lock;
      serve.handleLine(line);
    }
    // The end of standard input stops the server, so input must be kept open for as long as it
    // should serve.
    requestStop();
  });
  input.detach();
  // Returns on the end of input, on an exit request or on a stop signal.
  waitForStop();
  return 0;
}

// Each occurrence of option carries exactly `size` values.
void checkGroups(const char* option, const std::vector<std::vector<std::string>>& groups,
                 std::size_t size, const char* what) {
  // Runs inside the parse callback, so a wrong size is reported as a command-line error before any
  // network work. An option that was not given has no groups and passes.
  for (const auto& group : groups)
    if (group.size() != size) throw CLI::ValidationError(option, std::string("takes ") + what);
}

}  // namespace

void addServe(CLI::App& app, const Globals& globals, Run& run) {
  auto args = std::make_shared<ServeArgs>();
  CLI::App* command = app.add_subcommand(
      "serve",
      "run a server; standard input: \"SVC JSON\" updates SVC, \"@quality SVC Q\", "
      "\"@time SVC SEC MS\", \"@select SVC ID[,ID] JSON\", \"@hex SVC HEX\", \"@timeout SVC ID\"");
  command->add_option("--server", args->server, "the server name")->required();
  // With three values per occurrence and no extra ones, "--service A I:1 [1] --service B F:1
  // [2.5]" gives two groups of three instead of one long list.
  command->add_option("--service", args->services, "a service: SVC FORMAT JSON (repeatable)")
      ->expected(3)
      ->allow_extra_args(false);
  command->add_option("--command", args->commands, "a command: CMD FORMAT (repeatable)")
      ->expected(2)
      ->allow_extra_args(false);
  command->add_option("--rpc", args->rpcs, "an echo RPC: NAME FORMAT_IN FORMAT_OUT (repeatable)")
      ->expected(3)
      ->allow_extra_args(false);
  command
      ->add_option("--write-timeout", args->writeTimeout,
                   "drop a client whose output stalls this many seconds")
      ->check(CLI::Range(1, 3600));
  command->add_flag("--lossless", args->lossless,
                    "every update reaches every subscriber: updates wait instead of conflating");
  command->callback([&globals, &run, args] {
    // These checks stay outside the stored job so that they run during parsing; serve() relies on
    // the sizes.
    checkGroups("--service", args->services, 3, "SVC FORMAT JSON");
    checkGroups("--command", args->commands, 2, "CMD FORMAT");
    checkGroups("--rpc", args->rpcs, 3, "NAME FORMAT_IN FORMAT_OUT");
    run = [&globals, args] { return serve(*args, globals); };
  });
}

}  // namespace tav::tool
