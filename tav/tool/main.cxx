// tav: the command-line tool of the Tav network.
#include <tav/tav.hxx>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>

#include "cli.hxx"

namespace {

const char* const kUsage =
    "usage: tav COMMAND [ARGS]\n"
    "  list [PATTERN]                       registered names: name, format, kind, server\n"
    "  get NAME [--timeout S] [--json]      the current value of a service\n"
    "  watch NAME [--count N] [--json]      every delivery of a service\n"
    "  send NAME (--hex HEX | [--format F] --values JSON)\n"
    "                                       send a command\n"
    "  rpc NAME (--hex HEX | [--format F] --values JSON) [--out-format F] [--timeout S] [--json]\n"
    "                                       one RPC call\n"
    "  serve --server NAME [--service SVC FORMAT JSON]... [--command CMD FORMAT]...\n"
    "        [--rpc NAME FORMAT_IN FORMAT_OUT]... [--write-timeout S] [--json]\n"
    "                                       run a server (stdin: \"SVC JSON\" updates SVC)\n"
    "  kill SERVER                          ask the name server to stop a server\n"
    "The name server: TAV_DNS_NODE (host[,host...]) and TAV_DNS_PORT.\n"
    "Values are JSON arrays following the format, e.g. I:2;F:1;C and [1, 2, 3.5, \"abc\"].\n";

}  // namespace

int main(int argc, char** argv) {
  using namespace tav::tool;
  if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
    std::fputs(kUsage, argc < 2 ? stderr : stdout);
    return argc < 2 ? 2 : 0;
  }
  static const std::map<std::string, int (*)(ArgCursor&)> commands = {
      {"list", cmdList}, {"get", cmdGet},     {"watch", cmdWatch}, {"send", cmdSend},
      {"rpc", cmdRpc},   {"serve", cmdServe}, {"kill", cmdKill},
  };
  auto command = commands.find(argv[1]);
  if (command == commands.end()) {
    std::fprintf(stderr, "tav: unknown command %s (see tav --help)\n", argv[1]);
    return 2;
  }
  std::ios::sync_with_stdio(false);  // tav serve reads bulk updates from stdin
  blockStopSignals();
  tav_init();
  try {
    ArgCursor args(argc, argv, 2);
    finish(command->second(args));
  } catch (const Failure& failure) {
    std::fprintf(stderr, "tav %s: %s\n", argv[1], failure.message.c_str());
    finish(failure.status);
  }
}
