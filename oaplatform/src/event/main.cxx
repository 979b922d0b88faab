// oa-event: the event manager of the platform stand-in.
#include <asio.hpp>
#include <charconv>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "core/ProjectFile.hxx"
#include "event/EventServer.hxx"

namespace {

constexpr const char* kUsage =
    "usage: oa-event --project FILE [--project FILE]... [--port P] [--bind ADDR]\n"
    "                [--replica 1|2 [--active|--passive]]\n";

struct Options {
  std::vector<std::string> projects;
  oa::ServerOptions server;
  int forcedState = -1;  // -1 by replica, 1 active, 0 passive
};

bool parsePort(const std::string& text, unsigned short& port) {
  unsigned value = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), value);
  if (res.ec != std::errc() || res.ptr != text.data() + text.size() || value > 65535) return false;
  port = static_cast<unsigned short>(value);
  return true;
}

// False with a reason on a bad command line.
bool parseArgs(int argc, char** argv, Options& o, std::string& error) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--project" && hasValue) {
      o.projects.emplace_back(argv[++i]);
    } else if (arg == "--port" && hasValue) {
      if (!parsePort(argv[++i], o.server.port))
        return error = "invalid port " + std::string(argv[i]), false;
    } else if (arg == "--bind" && hasValue) {
      o.server.bind = argv[++i];
    } else if (arg == "--replica" && hasValue) {
      const std::string r = argv[++i];
      if (r != "1" && r != "2") return error = "--replica takes 1 or 2", false;
      o.server.redundant = true;
      o.server.replica = r == "1" ? 1 : 2;
    } else if (arg == "--active" || arg == "--passive") {
      o.forcedState = arg == "--active" ? 1 : 0;
    } else {
      return error = "unknown or incomplete option " + arg, false;
    }
  }
  if (o.projects.empty()) return error = "at least one --project FILE is needed", false;
  if (o.forcedState >= 0 && !o.server.redundant)
    return error = "--active/--passive need --replica", false;
  o.server.active = o.forcedState >= 0 ? o.forcedState == 1 : o.server.replica == 1;
  return true;
}

// The DPs through which a redundant project shows its split mode.
bool addRedundancyDps(oa::Project& project, std::string& error) {
  oa::TypeDef type{"_ReduManager",
                   {{"", DPELEMENT_RECORD, -1, 0},
                    {"SplitMode", DPELEMENT_BIT, 0, 1},
                    {"SplitActive", DPELEMENT_BIT, 0, 1}}};
  return project.catalog.addType(std::move(type), error) &&
         project.catalog.addDp("_ReduManager", "_ReduManager", error) &&
         project.catalog.addDp("_ReduManager_2", "_ReduManager", error);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::cout << kUsage;
    return 0;
  }
  Options options;
  std::string error;
  if (!parseArgs(argc, argv, options, error)) {
    std::cerr << "oa-event: " << error << "\n" << kUsage;
    return 2;
  }
  oa::Project project;
  for (const auto& file : options.projects) {
    if (!oa::readProjectFile(file, project, error)) {
      std::cerr << "oa-event: " << error << std::endl;
      return 2;
    }
  }
  if (options.server.redundant && !addRedundancyDps(project, error)) {
    std::cerr << "oa-event: redundancy DPs: " << error << std::endl;
    return 2;
  }
  oa::Database database;
  if (!database.load(std::move(project), PVSSTime::now(), error)) {
    std::cerr << "oa-event: " << error << std::endl;
    return 2;
  }
  std::cout << "oa-event: project loaded: " << database.catalog().types().size() << " types, "
            << database.catalog().dps().size() << " DPs" << std::endl;

  asio::io_context io;
  oa::EventServer server(io, options.server, std::move(database));
  if (!server.start(error)) {
    std::cerr << "oa-event: " << error << std::endl;
    return 1;
  }
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const asio::error_code& ec, int) {
    if (ec) return;
    std::cout << "oa-event: stopping" << std::endl;
    server.stop();
    io.stop();
  });
  io.run();
  std::cout << "oa-event: stopped" << std::endl;
  return 0;
}
