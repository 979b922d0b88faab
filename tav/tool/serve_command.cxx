// tav serve: a server for tests and demos.
//
// Standard input, one request per line:
//   SVC JSON                  update SVC with the values
//   @quality SVC Q            quality of the following updates of SVC
//   @select SVC ID[,ID] JSON  update SVC for those client ids only
//   @timeout SVC ID           print "timeout SVC ID N" (the client's time-out)
#include <tav/tav.hxx>

#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "cli.hxx"
#include "values.hxx"

namespace tav::tool {

namespace {

struct ServedService : public TavServiceHandler {
  std::string name;
  std::string format;
  bool json = false;
  std::unique_ptr<TavService> service;

  void serviceHandler() override {
    int client = TavServer::getClientId();
    printLine(
        json ? nlohmann::json{{"event", "subscribe"}, {"service", name}, {"client", client}}.dump()
             : "subscribed " + name + " client=" + std::to_string(client));
  }
};

struct ServedCommand : public TavCommandHandler {
  std::string name;
  std::string format;
  bool json = false;
  std::unique_ptr<TavCommand> command;

  void commandHandler() override {
    TavCommand* in = getCommand();
    const auto* bytes = static_cast<const std::uint8_t*>(in->getData());
    std::vector<std::uint8_t> data(bytes, bytes + in->getSize());
    int client = TavServer::getClientId();
    nlohmann::json values = valuesOf(format, data);
    if (json) {
      printLine(nlohmann::json{
          {"name", name},
          {"client", client},
          {"hex", toHex(data.data(), data.size())},
          {"values",
           values}}.dump());
      return;
    }
    printLine(name + " client=" + std::to_string(client) + " " +
              (values.is_null() ? "hex " + toHex(data.data(), data.size()) : values.dump()));
  }
};

// Answers every request with its own data.
struct EchoRpc : public TavRpc {
  using TavRpc::TavRpc;
  void rpcHandler() override { setData(getData(), getSize()); }
};

struct ServeServer : public TavServer {
  ServeServer() { addExitHandler(this); }
  // Waits for a running exit handler (it holds tav_lock) before going.
  ~ServeServer() override { removeExitHandler(this); }
  ServeServer(const ServeServer&) = delete;
  ServeServer& operator=(const ServeServer&) = delete;
  void exitHandler(int code) override {
    printLine("exit requested (code " + std::to_string(code) + ")");
    requestStop();
  }
};

class Serve {
 public:
  explicit Serve(bool json) : json_(json) {}

  void addService(const std::string& name, const std::string& format, const std::string& values) {
    auto served = std::make_unique<ServedService>();
    served->name = name;
    served->format = format;
    served->json = json_;
    std::vector<std::uint8_t> data = dataOf(DataArgs{"", format, values}, format);
    served->service = std::make_unique<TavService>(name.c_str(), format.c_str(), data.data(),
                                                   static_cast<int>(data.size()), served.get());
    services_[name] = std::move(served);
  }

  void addCommand(const std::string& name, const std::string& format) {
    auto served = std::make_unique<ServedCommand>();
    served->name = name;
    served->format = format;
    served->json = json_;
    served->command = std::make_unique<TavCommand>(name.c_str(), format.c_str(), served.get());
    commands_.push_back(std::move(served));
  }

  void addRpc(const std::string& name, const std::string& in, const std::string& out) {
    rpcs_.push_back(std::make_unique<EchoRpc>(name.c_str(), in.c_str(), out.c_str()));
  }

  // One line of standard input; a bad line gets one line on stderr.
  void handleLine(const std::string& line) {
    try {
      std::istringstream in(line);
      std::string word;
      in >> word;
      if (word.empty()) return;
      if (word == "@quality") {
        std::string name;
        int quality = 0;
        if (!(in >> name >> quality)) throw Failure{"usage: @quality SVC Q"};
        serviceOf(name).service->setQuality(quality);
      } else if (word == "@select") {
        std::string name, ids;
        if (!(in >> name >> ids)) throw Failure{"usage: @select SVC ID[,ID] JSON"};
        std::vector<int> clients = idsOf(ids);
        update(name, restOf(in), clients.data());
      } else if (word == "@timeout") {
        std::string name;
        int client = 0;
        if (!(in >> name >> client)) throw Failure{"usage: @timeout SVC ID"};
        printLine("timeout " + name + " " + std::to_string(client) + " " +
                  std::to_string(serviceOf(name).service->getTimeout(client)));
      } else {
        update(word, restOf(in), nullptr);
      }
    } catch (const Failure& failure) {
      std::fprintf(stderr, "tav serve: %s\n", failure.message.c_str());
    }
  }

 private:
  ServedService& serviceOf(const std::string& name) {
    auto found = services_.find(name);
    if (found == services_.end()) throw Failure{"no service " + name};
    return *found->second;
  }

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
        throw Failure{"bad client id " + id};
      }
    }
    ids.push_back(0);
    return ids;
  }

  void update(const std::string& name, const std::string& values, const int* clients) {
    ServedService& served = serviceOf(name);
    std::vector<std::uint8_t> data = dataOf(DataArgs{"", served.format, values}, served.format);
    if (clients)
      served.service->selectiveUpdateService(data.data(), static_cast<int>(data.size()), clients);
    else
      served.service->updateService(data.data(), static_cast<int>(data.size()));
  }

  bool json_;
  std::map<std::string, std::unique_ptr<ServedService>> services_;
  std::vector<std::unique_ptr<ServedCommand>> commands_;
  std::vector<std::unique_ptr<EchoRpc>> rpcs_;
};

struct TavLock {
  TavLock() { tav_lock(); }
  ~TavLock() { tav_unlock(); }
  TavLock(const TavLock&) = delete;
  TavLock& operator=(const TavLock&) = delete;
};

struct ServeArgs {
  std::string server;
  bool json = false;
  int writeTimeout = 0;
  struct Service {
    std::string name, format, values;
  };
  std::vector<Service> services;
  std::vector<std::pair<std::string, std::string>> commands;
  std::vector<Service> rpcs;  // name, in format, out format
};

ServeArgs parseServe(ArgCursor& args) {
  ServeArgs parsed;
  while (!args.done()) {
    std::string arg = args.next();
    if (arg == "--server") {
      parsed.server = args.value(arg);
    } else if (arg == "--service") {
      std::string name = args.value(arg), format = args.value(arg), values = args.value(arg);
      parsed.services.push_back({name, format, values});
    } else if (arg == "--command") {
      std::string name = args.value(arg), format = args.value(arg);
      parsed.commands.emplace_back(name, format);
    } else if (arg == "--rpc") {
      std::string name = args.value(arg), in = args.value(arg), out = args.value(arg);
      parsed.rpcs.push_back({name, in, out});
    } else if (arg == "--write-timeout") {
      parsed.writeTimeout = args.number(arg, 1, 3600);
    } else if (arg == "--json") {
      parsed.json = true;
    } else {
      throw Failure{"unknown option " + arg};
    }
  }
  if (parsed.server.empty()) throw Failure{"tav serve needs --server NAME"};
  return parsed;
}

}  // namespace

int cmdServe(ArgCursor& args) {
  ServeArgs parsed = parseServe(args);
  if (parsed.writeTimeout > 0) tav_set_write_timeout(parsed.writeTimeout);
  ServeServer server;
  Serve serve(parsed.json);
  {
    TavLock lock;
    for (const auto& service : parsed.services)
      serve.addService(service.name, service.format, service.values);
    for (const auto& [name, format] : parsed.commands) serve.addCommand(name, format);
    for (const auto& rpc : parsed.rpcs) serve.addRpc(rpc.name, rpc.format, rpc.values);
  }
  if (!TavServer::start(parsed.server.c_str()))
    throw Failure{"cannot start server " + parsed.server, 1};
  if (!TavServer::waitRegistered(10000)) throw Failure{"name server not reachable", 1};
  printLine(parsed.json ? nlohmann::json{{"event", "ready"}, {"server", parsed.server}}.dump()
                        : "ready");
  std::thread input([&serve] {
    std::string line;
    while (std::getline(std::cin, line)) {
      TavLock lock;
      serve.handleLine(line);
    }
    requestStop();
  });
  input.detach();
  waitForStop();
  return 0;
}

}  // namespace tav::tool
