// tav_bench: Tav throughput and latency beside raw TCP on loopback. Prints
// one table. Started without arguments it measures; the helper processes it
// starts run this same program with a role argument.
#include <unistd.h>
#include <tav/tav.hxx>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <testsupport/process.hxx>

#include "bench_roles.hxx"

namespace tavbench {

// Byte i after the number is (seq + i) mod 256, kept as a byte counter:
// the compiler then fills and checks 16 bytes at a time.
void fillMessage(std::uint8_t* data, std::size_t size, std::uint64_t seq) {
  std::size_t head = std::min(size, sizeof seq);
  std::memcpy(data, &seq, head);
  auto value = static_cast<std::uint8_t>(seq + head);
  for (std::size_t i = head; i < size; ++i) data[i] = value++;
}

bool checkMessage(const std::uint8_t* data, std::size_t size, std::uint64_t seq) {
  std::uint64_t got = 0;
  std::size_t head = std::min(size, sizeof seq);
  std::memcpy(&got, data, head);
  std::uint64_t mask = head == 8 ? ~0ull : (1ull << (8 * head)) - 1;
  if (got != (seq & mask)) return false;
  // One pass without an early exit: the compiler vectorises it, so checking
  // costs little beside what is measured.
  auto value = static_cast<std::uint8_t>(seq + head);
  unsigned diff = 0;
  for (std::size_t i = head; i < size; ++i) diff |= data[i] ^ value++;
  return diff == 0;
}

Latency percentiles(std::vector<double> micros) {
  std::sort(micros.begin(), micros.end());
  return Latency{micros[micros.size() / 2], micros[micros.size() * 99 / 100]};
}

std::vector<std::string> helperArgs(std::vector<std::string> args) {
  char self[4096] = {};
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) throw std::runtime_error("cannot find this program");
  args.insert(args.begin(), std::string(self, static_cast<std::size_t>(n)));
  return args;
}

namespace {

using namespace std::chrono_literals;

// The publisher's peak memory above its base, in MiB, follows each Tav row.
void printThroughputRow(const char* what, std::size_t size, int receivers) {
  Throughput tav = tavStream(size, receivers);
  Throughput one = rawStream(size, receivers, false);
  Throughput packed = rawStream(size, receivers, true);
  std::printf("%-28s %12.0f %12.0f %12.0f %8.2f %8.2f %7.1f  %s\n", what, tav.messagesPerSecond,
              one.messagesPerSecond, packed.messagesPerSecond,
              tav.messagesPerSecond / one.messagesPerSecond,
              tav.messagesPerSecond / packed.messagesPerSecond, tav.peakMiB,
              tav.errors + one.errors + packed.errors == 0 ? "all checked" : "ERRORS");
  std::fflush(stdout);
}

// The fast subscriber of a conflating service, alone and beside one whose
// handler sleeps 2 ms per delivery, in rounds of the two: each round's ratio
// compares runs made under the same conditions of a shared machine, and the
// median of the rounds is printed with each round's ratio beside it.
void printConflationRows(std::size_t size) {
  constexpr int kRounds = 3;
  std::vector<double> alone, beside, ratios, staleness;
  std::uint64_t errors = 0, deliveries = 0;
  double peakMiB = 0;
  for (int round = 0; round < kRounds; ++round) {
    Conflation one = tavConflating(size, 0);
    Conflation two = tavConflating(size, 2000);
    alone.push_back(one.fastPerSecond);
    beside.push_back(two.fastPerSecond);
    ratios.push_back(two.fastPerSecond / one.fastPerSecond);
    staleness.push_back(two.slowStalenessMs);
    errors += one.errors + two.errors;
    deliveries += two.slowDeliveries;
    peakMiB = std::max(peakMiB, two.peakMiB);
  }
  char rounds[64] = {};
  std::snprintf(rounds, sizeof rounds, "%.2f %.2f %.2f", ratios[0], ratios[1], ratios[2]);
  std::printf("%-28s %12s %12s %12s %8s\n", "conflating 256 B (median)", "alone", "beside slow", "",
              "ratio");
  std::printf("%-28s %12.0f %12.0f %12s %8.2f %7.1f  %s  (rounds %s)\n", "  fast deliveries/s",
              percentiles(alone).p50, percentiles(beside).p50, "", percentiles(ratios).p50, peakMiB,
              errors == 0 ? "all checked" : "ERRORS", rounds);
  std::printf("%-28s %12s %12.1f %12s %8s  (%llu deliveries per round)\n", "  slow staleness (ms)",
              "", percentiles(staleness).p50, "", "",
              static_cast<unsigned long long>(deliveries / kRounds));
  std::fflush(stdout);
}

// Five turns of 600 round trips each, Tav and raw TCP alternating.
void printLatencyRow(std::size_t size) {
  auto tavTrips = tavRoundTrip(size);
  auto rawTrips = rawPingPong(size);
  std::vector<double> tavMicros, rawMicros;
  for (int turn = 0; turn < 5; ++turn) {
    tavTrips->run(600, tavMicros);
    rawTrips->run(600, rawMicros);
  }
  Latency tav = percentiles(tavMicros);
  Latency raw = percentiles(rawMicros);
  std::printf("%-28s %12s %12s %12s %8s %8s\n", "round trip 64 B (us)", "tav", "one-write", "",
              "p/raw", "");
  std::printf("%-28s %12.1f %12.1f %12s %8.2f\n", "  p50", tav.p50, raw.p50, "", tav.p50 / raw.p50);
  std::printf("%-28s %12.1f %12.1f %12s %8.2f\n", "  p99", tav.p99, raw.p99, "", tav.p99 / raw.p99);
}

void printHeader() {
  std::printf("%-28s %12s %12s %12s %8s %8s %7s\n", "messages/s (loopback)", "tav lossless",
              "raw 1-write", "raw 64KiB", "tav/1w", "tav/64K", "MiB");
  std::fflush(stdout);
}

// part: "stream", "conflate", "rtt", "scale" or "secure-rows"; prints that
// part's rows (the last as figures for printSecureRows).
int measure(const std::string& part) {
  testsupport::Process dns({testsupport::binaryPath("tavdns"), "--port",
                            std::to_string(testsupport::freePort()), "--bind", "127.0.0.1"});
  if (!dns.waitFor("tavdns listening")) throw std::runtime_error("tavdns did not start");
  std::string out = dns.out();
  std::string port = out.substr(out.rfind(':') + 1);
  port = port.substr(0, port.find('\n'));
  setenv("TAV_DNS_NODE", "127.0.0.1", 1);
  setenv("TAV_DNS_PORT", port.c_str(), 1);
  TavServer::start(("bench-" + std::to_string(getpid())).c_str());
  TavServer::waitRegistered(5000);

  if (part == "stream") {
    printThroughputRow("1:1 16 B", 16, 1);
    printThroughputRow("1:1 256 B", 256, 1);
    printThroughputRow("1:1 4096 B", 4096, 1);
    printThroughputRow("1:10 256 B (aggregate)", 256, 10);
  }
  if (part == "conflate") printConflationRows(256);
  if (part == "rtt") printLatencyRow(64);
  if (part == "scale") return measureScale(static_cast<std::uint16_t>(std::stoi(port)));
  if (part == "secure-rows") return measureSecureRows(static_cast<std::uint16_t>(std::stoi(port)));
  return 0;
}

// Each part measures in a fresh process of its own: run after the stream rows
// in the same process, the round trip came out 40% slower than alone, though
// no helper process, thread or connection of those rows was left. A part
// must not inherit what the parts before it did to the measuring process.
int measureParts(const std::vector<std::string>& parts) {
  printHeader();
  int status = 0;
  for (const auto& part : parts) {
    if (part == "tls") {
      if (printSecureRows() != 0) status = 1;
      continue;
    }
    testsupport::RunResult result = testsupport::run(helperArgs({"--part", part}), 120s);
    std::fputs(result.out.c_str(), stdout);
    std::fputs(result.err.c_str(), stderr);
    std::fflush(stdout);
    if (result.status != 0) status = 1;
  }
  return status;
}

}  // namespace
}  // namespace tavbench

int main(int argc, char** argv) {
  using namespace tavbench;
  try {
    if (argc == 1) return measureParts({"stream", "conflate", "rtt", "scale", "tls"});
    bool knownPart =
        argc == 3 && (std::strcmp(argv[2], "stream") == 0 ||
                      std::strcmp(argv[2], "conflate") == 0 || std::strcmp(argv[2], "rtt") == 0 ||
                      std::strcmp(argv[2], "scale") == 0 || std::strcmp(argv[2], "tls") == 0);
    if (knownPart && std::strcmp(argv[1], "--only") == 0) return measureParts({argv[2]});
    if (knownPart && std::strcmp(argv[1], "--part") == 0) return measure(argv[2]);
    if (argc == 3 && std::strcmp(argv[1], "--part") == 0 &&
        std::strcmp(argv[2], "secure-rows") == 0)
      return measure(argv[2]);
    std::string role = argv[1];
    if (role == "raw-sink" && argc == 3) return rawSinkRole(std::stoul(argv[2]));
    if (role == "raw-echo") return rawEchoRole();
    if (role == "tav-sub" && argc == 6)
      return tavSubscriberRole(argv[2], std::stoul(argv[3]), std::stoi(argv[4]),
                               std::stoi(argv[5]));
    if (role == "tav-echo" && argc == 3) return tavEchoRole(argv[2]);
    std::fprintf(stderr, "usage: tav_bench [--only stream|conflate|rtt|scale|tls]\n");
    return 2;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "tav_bench: %s\n", error.what());
    return 1;
  }
}
