// Shared pieces of the tav command-line tool.
#ifndef TAV_TOOL_CLI_HXX
#define TAV_TOOL_CLI_HXX

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace tav::tool {

// A command failed: one line on standard error, then the exit status.
struct Failure {
  std::string message;
  int status = 2;
};

// Walks the arguments after the command name.
class ArgCursor {
 public:
  ArgCursor(int argc, char** argv, int first) : argc_(argc), argv_(argv), pos_(first) {}
  bool done() const { return pos_ >= argc_; }
  std::string next();                            // the next argument
  std::string value(const std::string& option);  // the value of option; Failure when missing
  int number(const std::string& option, int min, int max);

 private:
  int argc_;
  char** argv_;
  int pos_;
};

// What a data argument pair (--hex | --format/--values) gives.
struct DataArgs {
  std::string hex;
  std::string format;
  std::string values;
  bool given() const { return !hex.empty() || !values.empty(); }
};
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
};
// values decoded by the format (null when they do not fit it).
nlohmann::json valuesOf(const std::string& format, const std::vector<std::uint8_t>& data);
nlohmann::json jsonOf(const Shown& shown, bool withNoLink);
// Readable: the values, or "no link", or the hex when they do not fit.
std::string readableOf(const Shown& shown);
void printLine(const std::string& line);

// Blocks SIGINT, SIGTERM and SIGUSR1 for every thread (call before the
// library starts) and waits for one of them.
void blockStopSignals();
int waitForStop();
// Ends waitForStop from any thread.
void requestStop();
[[noreturn]] void finish(int status);

int cmdList(ArgCursor& args);
int cmdGet(ArgCursor& args);
int cmdWatch(ArgCursor& args);
int cmdSend(ArgCursor& args);
int cmdRpc(ArgCursor& args);
int cmdKill(ArgCursor& args);
int cmdServe(ArgCursor& args);

}  // namespace tav::tool

#endif
