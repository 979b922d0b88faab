// The processes of the benchmark: the main program measures, helper
// processes (this same program started with a role) receive or echo.
#ifndef TAV_BENCH_BENCH_ROLES_HXX
#define TAV_BENCH_BENCH_ROLES_HXX

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tavbench {

using Clock = std::chrono::steady_clock;

// How long each throughput measurement publishes.
constexpr auto kRunTime = std::chrono::milliseconds(1500);
// Receivers acknowledge every kAckEvery messages; senders stop on a multiple.
constexpr std::uint64_t kAckEvery = 1024;

// Message i of a size: its number in the first 8 bytes, then bytes derived
// from it, so a receiver checks both order and content.
void fillMessage(std::uint8_t* data, std::size_t size, std::uint64_t seq);
bool checkMessage(const std::uint8_t* data, std::size_t size, std::uint64_t seq);

struct Throughput {
  double messagesPerSecond = 0;
  std::uint64_t errors = 0;
};
struct Latency {
  double p50 = 0;
  double p99 = 0;
};

// Raw TCP baselines (run in this process against helper processes).
Throughput rawStream(std::size_t size, int receivers, bool coalesce);
Latency rawPingPong(std::size_t size, int rounds);
// The Tav library.
Throughput tavStream(std::size_t size, int subscribers);
Latency tavRoundTrip(std::size_t size, int rounds);

// Helper roles; each returns the process's exit status.
int rawSinkRole(std::size_t size);
int rawEchoRole();
int tavSubscriberRole(const std::string& service, std::size_t size, int index);
int tavEchoRole(const std::string& serverName);

// The helper process with these arguments (this program, by path).
std::vector<std::string> helperArgs(std::vector<std::string> args);

}  // namespace tavbench

#endif
