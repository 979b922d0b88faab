/*
 * Starts the processes of a bridge test and turns what they answer into values. The name server
 * and the event manager get free loopback ports, which then go into the command lines and
 * environments built here, so both must be up before a bridge or a tool is pointed at them. The
 * methods that wait for a start return false or null when it fails and leave the program's output
 * in `error`. Diagnostics come back through a run of the tav tool, whose JSON is unpacked in two
 * steps.
 */
#include "testsupport/bridge_rig.hxx"

#include <utility>

namespace testsupport {
namespace {

std::string program(const std::string& name) { return binaryPathIn(PROJECT_BIN_DIR, name); }

}  // namespace

std::string bridgeProject(const std::string& body) {
  // The configuration type precedes `body` because bodies use it without declaring it, as
  // pumpProject does for qoTavDefaultConfig.
  return std::string("system System1 1\n") + kTavConfigType + body;
}

std::string pumpProject(const std::string& more) {
  // `more` is appended right after the last newline, so it starts on a line of its own and needs
  // no leading newline.
  return bridgeProject(R"(type TavHeartbeat
  heart_beat int
type PUMP
  state int
  speed float
dp pump1 PUMP
dp qoTavDefaultConfig TavConfig
dp PVSS00tav_5 TavHeartbeat
)" + more);
}

std::unique_ptr<Process> startEventManager(const std::string& projectFile, std::uint16_t port,
                                           const std::vector<std::string>& extra) {
  std::vector<std::string> argv = {program("oa-event"),  "--project", projectFile, "--port",
                                   std::to_string(port), "--bind",    "127.0.0.1"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return std::make_unique<Process>(argv);
}

// Checks the shape before each access, so a document of another form gives null instead of an
// exception. The first entry with the name wins.
nlohmann::json diagnosticsItem(const nlohmann::json& document, const std::string& item) {
  if (!document.is_object() || !document.contains("items") || !document["items"].is_array())
    return nullptr;
  for (const auto& entry : document["items"])
    if (entry.is_object() && entry.value("name", "") == item) return entry;
  return nullptr;
}

nlohmann::json diagnosticsItem(const std::string& document, const std::string& item) {
  // Parsing without exceptions yields a discarded value for malformed text; that is no object, so
  // the other overload returns null for it.
  return diagnosticsItem(nlohmann::json::parse(document, nullptr, false), item);
}

bool BridgeRig::startNameServer() {
  dnsPort = freePort();
  return restartNameServer();
}

bool BridgeRig::restartNameServer() {
  // The old process must be killed and reaped before the new one starts: assigning alone would
  // start the new one while the old still held the port.
  dns.reset();
  dns = std::make_unique<Process>(
      std::vector<std::string>{program("tavdns"), "--port", std::to_string(dnsPort), "--bind",
                               "127.0.0.1"},
      tavSettings);
  if (dns->waitFor("listening")) return true;
  error = "tavdns: " + dns->err();
  return false;
}

bool BridgeRig::startEventManager(const std::string& projectText,
                                  const std::vector<std::string>& extra,
                                  std::chrono::milliseconds timeout) {
  // The counter is shared with configFile, giving for example rig1.proj, tav2.cfg, rig3.proj, so a
  // later text never overwrites a file that a running program was given.
  return serveProject(dir.write("rig" + std::to_string(++files_) + ".proj", projectText), extra,
                      timeout);
}

bool BridgeRig::serveProject(const std::string& projectFile, const std::vector<std::string>& extra,
                             std::chrono::milliseconds timeout) {
  event.reset();
  // Unlike the name server, each start takes a new port. Argument lists built earlier still name
  // the old one.
  eventPort = freePort();
  // The qualification is needed because the member function of the same name hides the free one.
  event = testsupport::startEventManager(projectFile, eventPort, extra);
  if (event->waitFor(kEventListening, timeout)) return true;
  error = "oa-event: " + event->err();
  return false;
}

bool BridgeRig::start(const std::string& projectText) {
  return startNameServer() && startEventManager(projectText);
}

std::map<std::string, std::string> BridgeRig::tavEnv() const {
  std::map<std::string, std::string> env = tavSettings;
  // Set after the copy, so the rig's own name server wins over such entries in tavSettings.
  env["TAV_DNS_NODE"] = "127.0.0.1";
  env["TAV_DNS_PORT"] = std::to_string(dnsPort);
  return env;
}

std::string BridgeRig::configFile(const std::string& text) {
  return dir.write("tav" + std::to_string(++files_) + ".cfg", text);
}

std::vector<std::string> BridgeRig::bridgeArgvAt(const std::string& eventAt, int number,
                                                 const std::string& config,
                                                 const std::vector<std::string>& extra) {
  std::vector<std::string> argv = {
      program("PVSS00tav"), "-num",   std::to_string(number), "-event", eventAt,
      "-tav_dns_node",      dnsNode()};
  // Each call with a non-empty text writes a new file, even if the argument list is never used.
  if (!config.empty()) argv.insert(argv.end(), {"-tav_config", configFile(config)});
  argv.insert(argv.end(), extra.begin(), extra.end());
  return argv;
}

std::vector<std::string> BridgeRig::bridgeArgv(int number, const std::string& config,
                                               const std::vector<std::string>& extra) {
  return bridgeArgvAt(eventEndpoint(), number, config, extra);
}

std::unique_ptr<Process> BridgeRig::startBridge(int number, const std::string& config,
                                                const std::vector<std::string>& extra,
                                                const std::map<std::string, std::string>& env) {
  std::map<std::string, std::string> all = tavSettings;
  // The caller's entries replace tavSettings of the same name, so one bridge can run with other
  // settings than the rest of the rig.
  for (const auto& [name, value] : env) all[name] = value;
  return std::make_unique<Process>(bridgeArgv(number, config, extra), all);
}

std::unique_ptr<Process> BridgeRig::startConnectedBridge(
    int number, const std::string& config, const std::vector<std::string>& extra,
    const std::map<std::string, std::string>& env) {
  auto bridge = startBridge(number, config, extra, env);
  if (bridge->waitFor(kConfigDpLine)) return bridge;
  // The output is copied first, because returning null destroys the local Process and thereby
  // kills the bridge.
  error = "PVSS00tav: " + bridge->out() + bridge->err();
  return nullptr;
}

RunResult BridgeRig::oa(std::vector<std::string> args, const std::string& eventAt) const {
  args.insert(args.begin(),
              {program("oa"), "--event", eventAt.empty() ? eventEndpoint() : eventAt});
  return run(args);
}

RunResult BridgeRig::tav(std::vector<std::string> args) const {
  args.insert(args.begin(), program("tav"));
  return run(args, 20s, "", tavEnv());
}

std::unique_ptr<Process> BridgeRig::startTav(std::vector<std::string> args) const {
  args.insert(args.begin(), program("tav"));
  return std::make_unique<Process>(args, tavEnv());
}

nlohmann::json BridgeRig::diagnostics(const std::string& server) const {
  const RunResult got = tav({"get", server + "/Diagnostics", "--json", "--timeout", "2"});
  // This also covers a tool killed at the run deadline, whose status is -1.
  if (got.status != 0) return nullptr;
  // One line of the tool: the service's values, the first the document's text.
  const nlohmann::json line = nlohmann::json::parse(got.out, nullptr, false);
  if (!line.is_object() || !line.contains("values") || !line["values"].is_array() ||
      line["values"].empty() || !line["values"][0].is_string())
    return nullptr;
  nlohmann::json document =
      nlohmann::json::parse(line["values"][0].get<std::string>(), nullptr, false);
  // A discarded value is not null to is_null(), so it is turned into null here; diagnosticsUntil
  // would otherwise hand it to its predicate.
  if (document.is_discarded()) return nullptr;
  return document;
}

}  // namespace testsupport
