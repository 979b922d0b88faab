// oa: command-line tool of the platform stand-in; a manager like any other.
#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include "oa/oaapi.hxx"
#include "tool/Commands.hxx"
#include "toolsupport/Cli.hxx"

namespace {

class ToolManager : public Manager {
 public:
  // The number comes from Resources, so the object must be built after Resources::init has read
  // the platform options.
  ToolManager() : Manager(ManagerIdentifier(API_MAN, Resources::getManNum())) {}
};

// The commands with their positionals; every option may stand anywhere. A
// value is taken as it stands (CLI11 would split "[1, 2]" otherwise).
void addCommands(CLI::App& app, oa::tool::Options& o) {
  // The callback runs once parsing has picked the command. It keeps a reference to the options,
  // which must therefore outlive the parse; the name is a string literal and stays valid after
  // this function returns.
  auto add = [&](const char* name, const char* summary) {
    CLI::App* command = app.add_subcommand(name, summary);
    command->callback([&o, name] { o.command = name; });
    return command;
  };
  // Binds straight to args, so one or more values land there in the order given.
  auto many = [&o](CLI::App* command, const char* name, const char* what) {
    return command->add_option(name, o.args, what)->required();
  };
  // Each positional appends its single value in the order it was declared: "set c1 5" leaves args
  // as {"c1", "5"}.
  auto one = [&o](CLI::App* command, const char* name, const char* what) {
    return command
        ->add_option_function<std::string>(
            name, [&o](const std::string& value) { o.args.push_back(value); }, what)
        ->required();
  };
  many(add("get", "print current values (a DP or structure: every leaf below)"), "NAME",
       "elements");
  CLI::App* set = add("set", "write a value (parsed by the element's type)");
  one(set, "NAME", "the element");
  one(set, "VALUE", "the value");
  set->add_option("--stime", o.stime, "the source time (ISO 8601, UTC)");
  CLI::App* watch = add("watch", "print the current value, then every change");
  many(watch, "NAME", "elements");
  // The check refuses 0 and negative numbers, so -1 can only mean that the option was left out.
  watch->add_option("--count", o.count, "stop after N values")->check(CLI::PositiveNumber);
  one(add("names", "matching canonical names, one a line"), "PATTERN", "a name pattern");
  add("types", "the DP types");
  CLI::App* create = add("create", "create a DP");
  one(create, "DP", "the new DP");
  one(create, "TYPE", "its type");
  one(add("delete", "delete a DP"), "DP", "the DP");
  one(add("redu", "show or switch the redundancy state"), "status|active|passive", "what to do")
      ->check(CLI::IsMember({"status", "active", "passive"}));
}

std::string eventEndpoint() {
  return std::string(Resources::getEventHost()) + ":" + std::to_string(Resources::getEventPort());
}

}  // namespace

int main(int argc, char** argv) try {
  CLI::App app(
      "Command-line tool of the platform stand-in. The event manager is --event, else "
      "$OA_EVENT, else localhost:4998.",
      "oa");
  toolsupport::setUpApp(app);
  app.require_subcommand(1);
  oa::tool::Options options;
  std::string event;
  app.add_flag("--json", options.json, "print JSON, one object a line");
  app.add_option("--event", event, "the event manager")->type_name("HOST:PORT");
  addCommands(app, options);
  if (auto status = toolsupport::parseArgs(app, argc, argv)) return *status;

  std::vector<std::string> platform{argv[0]};
  // Only a given --event is passed on: with "--event h:1" the list is {argv[0], "-event", "h:1"}
  // and pargc is 3.
  if (!event.empty()) platform.insert(platform.end(), {"-event", event});
  std::vector<char*> pargv;
  // The pointers are taken once the list is complete, since a later insertion could move the
  // strings.
  for (auto& p : platform) pargv.push_back(p.data());
  // The closing null follows argv's convention and is not counted in pargc.
  pargv.push_back(nullptr);
  int pargc = static_cast<int>(platform.size());
  Resources::init(pargc, pargv.data());

  ToolManager manager;
  if (!Manager::connectToData(DATA_CONNECT_VALUES | DATA_CONNECT_IDENT)) {
    std::cerr << "oa: cannot reach the event manager at " << eventEndpoint() << std::endl;
    return toolsupport::kExitFailure;
  }
  Manager::connectToEvent(false);
  return oa::tool::runCommand(options);
} catch (...) {
  // The locals of main, the manager included, are already destroyed when this handler runs.
  return toolsupport::reportEscaped("oa");
}
