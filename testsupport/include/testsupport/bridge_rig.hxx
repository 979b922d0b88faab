#pragma once
// A running bridge among real processes for the tests and benchmarks that
// need one: the name server tavdns and the event manager oa-event on free
// loopback ports, a project text for the event manager, PVSS00tav started
// against both, and the command-line tools pointed at them. Processes only:
// a test that also plays a platform manager or a Tav peer adds that itself.
//
// Thread contract: one test thread uses a rig; the processes it holds are
// safe to read from any thread (see Process).

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testsupport/bridge_project.hxx"
#include "testsupport/process.hxx"

namespace testsupport {

// What the bridge prints once it has connected its configuration DP.
inline constexpr const char* kConfigDpLine = "*** Using TAV Config DP: ";

// A project for a bridge's event manager: system 1 with the bridge's
// configuration type, then `body` (types, DPs and set lines).
std::string bridgeProject(const std::string& body);
// The small plant most process tests run: the configuration DP
// qoTavDefaultConfig, the heartbeat DP of manager 5 (PVSS00tav_5 of type
// TavHeartbeat) and DP pump1 of type PUMP (state int, speed float); then
// `more` (DPs and set lines).
std::string pumpProject(const std::string& more = "");

// What oa-event prints once it accepts managers.
inline constexpr const char* kEventListening = "oa-event: listening on";

// Starts oa-event serving the project file on the loopback port with the
// extra arguments; does not wait (for kEventListening).
std::unique_ptr<Process> startEventManager(const std::string& projectFile, std::uint16_t port,
                                           const std::vector<std::string>& extra = {});

// The entry of the item named `item` in a diagnostics document of the
// bridge (its "items"); null when the document is none or lists no such item.
nlohmann::json diagnosticsItem(const nlohmann::json& document, const std::string& item);
// The same for the document's text.
nlohmann::json diagnosticsItem(const std::string& document, const std::string& item);

class BridgeRig {
 public:
  BridgeRig() = default;
  BridgeRig(const BridgeRig&) = delete;
  BridgeRig& operator=(const BridgeRig&) = delete;

  // Starts tavdns on a free port; false when it does not listen in time.
  bool startNameServer();
  // Starts it again on the same port (after a test stopped it), so that the
  // programs that knew it find it there.
  bool restartNameServer();
  // Writes the project text and starts oa-event on a free port with the
  // extra arguments (replacing one started before); false when it does not
  // listen within the timeout (a large project takes longer to load).
  bool startEventManager(const std::string& projectText, const std::vector<std::string>& extra = {},
                         std::chrono::milliseconds timeout = 10s);
  // The same with a project file of its own.
  bool serveProject(const std::string& projectFile, const std::vector<std::string>& extra = {},
                    std::chrono::milliseconds timeout = 10s);
  // Both, the name server first.
  bool start(const std::string& projectText);

  std::string eventEndpoint() const { return "127.0.0.1:" + std::to_string(eventPort); }
  std::string dnsNode() const { return "127.0.0.1:" + std::to_string(dnsPort); }
  // The environment that points the tav tool and tav-console at the name
  // server (with tavSettings).
  std::map<std::string, std::string> tavEnv() const;

  // A file below the rig's directory with the configuration text.
  std::string configFile(const std::string& text);
  // PVSS00tav as manager `number` of the event manager at `event` and of
  // this rig's name server, with `config` as its configuration file (none
  // when empty), then the extra arguments.
  std::vector<std::string> bridgeArgvAt(const std::string& event, int number,
                                        const std::string& config = "",
                                        const std::vector<std::string>& extra = {});
  // The same against this rig's event manager.
  std::vector<std::string> bridgeArgv(int number = 5, const std::string& config = "",
                                      const std::vector<std::string>& extra = {});
  // Starts that bridge (with the environment entries added); does not wait.
  std::unique_ptr<Process> startBridge(int number = 5, const std::string& config = "",
                                       const std::vector<std::string>& extra = {},
                                       const std::map<std::string, std::string>& env = {});
  // Starts it and waits until it has connected its configuration DP; null
  // (with what it printed in `error`) when it does not in time.
  std::unique_ptr<Process> startConnectedBridge(int number = 5, const std::string& config = "",
                                                const std::vector<std::string>& extra = {},
                                                const std::map<std::string, std::string>& env = {});

  // The oa tool against the event manager (at `event` when given).
  RunResult oa(std::vector<std::string> args, const std::string& event = "") const;
  // The tav tool against the name server.
  RunResult tav(std::vector<std::string> args) const;
  // A long-running tav tool (serve, watch) against the name server.
  std::unique_ptr<Process> startTav(std::vector<std::string> args) const;

  // The diagnostics document of the bridge whose Tav server is `server`
  // (e.g. "PVSSSys1Man5:TAVHandler") as the tav tool reads it now; null when
  // it is not served.
  nlohmann::json diagnostics(const std::string& server) const;
  // Reads it until `holds` is true of it or the deadline passes; the last
  // document read (null when none was) is left in `document`.
  template <typename F>
  bool diagnosticsUntil(const std::string& server, F holds, nlohmann::json& document,
                        std::chrono::milliseconds timeout = 15s) const {
    return eventually(
        [&] {
          document = diagnostics(server);
          return !document.is_null() && holds(document);
        },
        timeout);
  }

  TempDir dir;
  // Added to the environment of every Tav program the rig starts (the name
  // server, the bridges, the tools): the TLS settings of a rig whose links
  // are TLS.
  std::map<std::string, std::string> tavSettings;
  std::uint16_t dnsPort = 0, eventPort = 0;
  std::unique_ptr<Process> dns, event;
  std::string error;

 private:
  int files_ = 0;
};

}  // namespace testsupport
