// Shared pieces of the tav command-line tool.
#ifndef TAV_TOOL_CLI_HXX
#define TAV_TOOL_CLI_HXX

#include <nlohmann/json.hpp>
#include <tav/tav.hxx>
#include <toolsupport/Cli.hxx>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace tav::tool {

// A command failed: one line on standard error, then the exit status.
struct Failure {
  std::string message;
  int status = toolsupport::kExitUsage;
};

// Options of the program that every command takes.
struct Globals {
  bool json = false;
  std::string dns;        // --dns HOST[:PORT][,HOST[:PORT]...]; empty: the environment's
  bool hexNames = false;  // --hex-name: every name given is the hex of its bytes
};
// The bytes of a name as given: the text itself, or with --hex-name the
// bytes its hex digits spell (a name that is not UTF-8, as name_hex prints
// it). Failure (usage) on bad hex.
std::string nameOf(const Globals& globals, const std::string& given);
// Points the library's look-ups and registrations at the name servers of
// --dns (a list tried in order, as TAV_DNS_NODE takes it); none given keeps
// the environment's.
void useDns(const std::string& nodes);

// What the chosen command does; set by its callback once parsing succeeded.
using Run = std::function<int()>;

// What a data argument pair (--hex | --format/--values) gives.
struct DataArgs {
  std::string hex;
  std::string format;
  std::string values;
  bool given() const { return !hex.empty() || !values.empty(); }
};
void addDataOptions(CLI::App& command, DataArgs& data);
// Bytes from --hex, or from --values laid out by format. Failure on bad input.
std::vector<std::uint8_t> dataOf(const DataArgs& args, const std::string& format);

// The delivery fields shown by get, watch and rpc.
struct Shown {
  std::string name;
  std::string format;
  int quality = 0;
  std::int64_t time = 0;
  int millis = 0;
  std::vector<std::uint8_t> data;
  bool nolink = false;
  int skipped = 0;  // updates this delivery replaced (conflated)
};
// values decoded by the format (null when they do not fit it).
nlohmann::json valuesOf(const std::string& format, const std::vector<std::uint8_t>& data);
// One shape for every delivery the tool prints.
nlohmann::json jsonOf(const Shown& shown);
// Readable: the values, or "no link", or the hex when they do not fit.
std::string readableOf(const Shown& shown);
void printLine(const std::string& line);
void printJson(const nlohmann::json& object);
// "tav watch: waiting for ..." on standard error.
void note(const std::string& command, const std::string& text);

// Blocks SIGINT, SIGTERM and SIGUSR1 for every thread (call before the
// library starts) and waits for one of them; idle runs every tick that passes
// without one.
void blockStopSignals();
int waitForStop(std::chrono::milliseconds tick = std::chrono::hours(24),
                const std::function<void()>& idle = {});
// Ends waitForStop from any thread.
void requestStop();
// Returns once every handler already queued for the dispatcher has run.
void drainDispatcher();

// Keeps the library's reports that a name server cannot be reached (it
// retries, the command does not) for the command's failure line; prints
// every other report as the library would, and ends the tool (exit 1) after
// one that a link it made was refused for TLS, or that an access file
// refused what the command asked.
class NameServerReports : public TavErrorHandler {
 public:
  NameServerReports();
  ~NameServerReports() override;
  NameServerReports(const NameServerReports&) = delete;
  NameServerReports& operator=(const NameServerReports&) = delete;
  void errorHandler(int severity, int code, char* msg) override;
  // The latest such report without its "; retrying" (empty: none came).
  std::string latest();

 private:
  std::mutex mu_;
  std::string latest_;
};
[[noreturn]] void finish(int status);

void addList(CLI::App& app, const Globals& globals, Run& run);
void addServers(CLI::App& app, const Globals& globals, Run& run);
void addGet(CLI::App& app, const Globals& globals, Run& run);
void addWatch(CLI::App& app, const Globals& globals, Run& run);
void addSend(CLI::App& app, const Globals& globals, Run& run);
void addRpc(CLI::App& app, const Globals& globals, Run& run);
void addKill(CLI::App& app, const Globals& globals, Run& run);
void addServe(CLI::App& app, const Globals& globals, Run& run);

}  // namespace tav::tool

#endif
