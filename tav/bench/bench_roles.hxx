// The processes of the benchmark: the main program measures, helper
// processes (this same program started with a role) receive or echo.
#ifndef TAV_BENCH_BENCH_ROLES_HXX
#define TAV_BENCH_BENCH_ROLES_HXX

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tavbench {

using Clock = std::chrono::steady_clock;

// How long each throughput measurement publishes.
constexpr auto kRunTime = std::chrono::milliseconds(1500);
// The raw TCP receivers acknowledge every kAckEvery messages; senders stop on
// a multiple.
constexpr std::uint64_t kAckEvery = 1024;

// Whether a run that started at start and has sent sent messages goes on:
// the clock is read every kClockEvery messages only, since on a virtual
// machine a read costs about as much as a small message.
constexpr std::uint64_t kClockEvery = 64;
inline bool running(Clock::time_point start, std::uint64_t sent) {
  return sent % kClockEvery != 0 || Clock::now() - start < kRunTime;
}

// Message i of a size: its number in the first 8 bytes, then bytes derived
// from it, so a receiver checks both order and content.
void fillMessage(std::uint8_t* data, std::size_t size, std::uint64_t seq);
bool checkMessage(const std::uint8_t* data, std::size_t size, std::uint64_t seq);

struct Throughput {
  double messagesPerSecond = 0;
  std::uint64_t errors = 0;
  double peakMiB = 0;  // the publisher's peak memory above its base (Tav only)
};
// A conflating service's fast subscriber, alone or beside a slow one.
struct Conflation {
  double fastPerSecond = 0;    // deliveries the fast subscriber handled
  double slowStalenessMs = 0;  // from the last update to the slow one having it
  std::uint64_t slowDeliveries = 0;
  double peakMiB = 0;
  std::uint64_t errors = 0;
};
struct Latency {
  double p50 = 0;
  double p99 = 0;
};

// p50 and p99 of samples.
Latency percentiles(std::vector<double> micros);

// Raw TCP baselines (run in this process against helper processes).
Throughput rawStream(std::size_t size, int receivers, bool coalesce);
// The Tav library: a lossless stream, and a conflating one (slowDelayUs > 0:
// beside a subscriber whose handler sleeps that long per delivery).
Throughput tavStream(std::size_t size, int subscribers);
Conflation tavConflating(std::size_t size, int slowDelayUs);

// Round trips in blocks, so that the two kinds can take turns and meet the
// same conditions on a shared machine. Each appends one sample per round.
class RoundTrips {
 public:
  virtual ~RoundTrips() = default;
  virtual void run(int rounds, std::vector<double>& micros) = 0;
};
std::unique_ptr<RoundTrips> rawPingPong(std::size_t size);
std::unique_ptr<RoundTrips> tavRoundTrip(std::size_t size);

// The rows whose count grows tenfold, against the name server on dnsPort and
// this process as server.
int measureScale(std::uint16_t dnsPort);

// The lossless 1:1 and 1:10 rows at 256 B, the round trip and the links
// made per second to the name server on dnsPort, printed as figures for
// printSecureRows; plain or TLS as this process's settings say.
int measureSecureRows(std::uint16_t dnsPort);
// Runs those twice, plain and over TLS with certificates made for the run,
// and prints them side by side.
int printSecureRows();

// Helper roles; each returns the process's exit status.
int rawSinkRole(std::size_t size);
int rawEchoRole();
// delayUs 0: lossless checking; -1: conflating; below -1: conflating and
// sleeping -delayUs microseconds per delivery.
int tavSubscriberRole(const std::string& service, std::size_t size, int index, int delayUs);
int tavEchoRole(const std::string& serverName);

// The helper process with these arguments (this program, by path).
std::vector<std::string> helperArgs(std::vector<std::string> args);

}  // namespace tavbench

#endif
