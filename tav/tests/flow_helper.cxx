// Subscriber processes for the flow-control tests, started by them:
//   tav_flow_helper slow NAME DELAY_MS [LAG_MS]   prints "value V skipped S"
//       per delivery of the I:1 service NAME, its handler sleeping DELAY_MS
//       (with LAG_MS, the process's handler lag is set to it first);
//   tav_flow_helper check NAME SIZE COUNT   checks COUNT updates of SIZE bytes
//       (number i in the first 8 bytes, then bytes i + position) in order and
//       prints "done COUNT errors E";
//   tav_flow_helper sink SERVER COMMAND   serves COMMAND (format C), whose
//       handler only counts; prints "ready" once registered and "command N"
//       for the N-th command;
//   tav_flow_helper stream NAME SIZE DELAY_MS COUNT [STALL_AT STALL_MS]
//       takes the values 0..COUNT (the first 4 of SIZE bytes) of the service
//       NAME, its handler sleeping
//       DELAY_MS per update (and STALL_MS once at the value STALL_AT); prints
//       "subscribed" at the first and, at COUNT, "done COUNT errors E gap MS
//       grew KIB": the deliveries out of order or skipped, the longest wait
//       between two deliveries, and how far the peak resident memory rose
//       above what the process held at its first delivery.
#include <unistd.h>
#include <tav/tav.hxx>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

namespace {

class Slow : public TavInfoHandler {
 public:
  explicit Slow(int delayMs) : delayMs_(delayMs) {}
  void infoHandler() override {
    TavInfo* info = getInfo();
    if (info->isNoLink()) {
      std::printf("nolink\n");
    } else {
      std::int32_t value = 0;
      if (info->getSize() >= 4) std::memcpy(&value, info->getData(), sizeof value);
      std::printf("value %d skipped %d\n", value, info->getSkipped());
    }
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs_));
  }

 private:
  int delayMs_;
};

bool matches(const std::uint8_t* data, std::size_t size, std::uint64_t seq) {
  std::uint64_t got = 0;
  std::memcpy(&got, data, sizeof got);
  if (got != seq) return false;
  for (std::size_t i = sizeof seq; i < size; ++i)
    if (data[i] != static_cast<std::uint8_t>(seq + i)) return false;
  return true;
}

class Check : public TavInfoHandler {
 public:
  Check(std::size_t size, std::uint64_t count) : size_(size), count_(count) {}
  void infoHandler() override {
    TavInfo* info = getInfo();
    if (info->isNoLink()) {
      std::printf("nolink\n");
      std::fflush(stdout);
      return;
    }
    if (static_cast<std::size_t>(info->getSize()) != size_ || info->getSkipped() != 0 ||
        !matches(static_cast<const std::uint8_t*>(info->getData()), size_, seen_))
      ++errors_;
    if (++seen_ != count_) return;
    std::printf("done %llu errors %llu\n", static_cast<unsigned long long>(seen_),
                static_cast<unsigned long long>(errors_));
    std::fflush(stdout);
  }

 private:
  std::size_t size_;
  std::uint64_t count_;
  std::uint64_t seen_ = 0;
  std::uint64_t errors_ = 0;
};

// A command that costs its server nothing but the input itself.
class Sink : public TavCommandHandler {
 public:
  void commandHandler() override {
    std::printf("command %llu\n", static_cast<unsigned long long>(++count_));
    std::fflush(stdout);
  }

 private:
  std::uint64_t count_ = 0;
};

// A line of /proc/self/status, in KiB.
long statusKib(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string word;
  long kib = 0;
  while (status >> word) {
    if (word == key && status >> kib) return kib;
    status.ignore(1 << 10, '\n');
  }
  return 0;
}

class Stream : public TavInfoHandler {
 public:
  Stream(int size, int delayMs, std::int32_t count, std::int32_t stallAt, int stallMs)
      : size_(size), delayMs_(delayMs), count_(count), stallAt_(stallAt), stallMs_(stallMs) {}
  void infoHandler() override {
    TavInfo* info = getInfo();
    auto now = std::chrono::steady_clock::now();
    if (info->isNoLink()) {
      std::printf("nolink\n");
      std::fflush(stdout);
      return;
    }
    std::int32_t value = -1;
    if (info->getSize() == size_) std::memcpy(&value, info->getData(), sizeof value);
    if (value != next_ || info->getSkipped() != 0) ++errors_;
    next_ = value + 1;
    if (value == 0) {
      baseKib_ = statusKib("VmRSS:");
      std::printf("subscribed\n");
      std::fflush(stdout);
    } else {
      gap_ = std::max(gap_, now - last_);
    }
    if (value == count_) {
      long grew = statusKib("VmHWM:") - baseKib_;
      std::printf("done %d errors %d gap %lld grew %ld\n", value, errors_,
                  static_cast<long long>(
                      std::chrono::duration_cast<std::chrono::milliseconds>(gap_).count()),
                  grew);
      std::fflush(stdout);
    }
    if (value == stallAt_) std::this_thread::sleep_for(std::chrono::milliseconds(stallMs_));
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs_));
    last_ = std::chrono::steady_clock::now();
  }

 private:
  int size_;
  int delayMs_;
  std::int32_t count_;
  std::int32_t stallAt_;
  int stallMs_;
  std::int32_t next_ = 0;
  int errors_ = 0;
  long baseKib_ = 0;
  std::chrono::steady_clock::time_point last_;
  std::chrono::steady_clock::duration gap_{};
};

}  // namespace

int main(int argc, char** argv) {
  std::string role = argc > 1 ? argv[1] : "";
  if (role == "slow" && (argc == 4 || argc == 5)) {
    if (argc == 5) tav_set_handler_lag(std::stoi(argv[4]));
    Slow slow(std::stoi(argv[3]));
    TavInfo info(argv[2], nullptr, 0, &slow);
    pause();
    return 0;
  }
  if (role == "check" && argc == 5) {
    Check check(std::stoul(argv[3]), std::stoull(argv[4]));
    TavUpdatedInfo info(argv[2], nullptr, 0, &check);
    std::printf("subscribed\n");
    std::fflush(stdout);
    pause();
    return 0;
  }
  if (role == "sink" && argc == 4) {
    Sink sink;
    TavCommand command(argv[3], "C", &sink);
    TavServer::start(argv[2]);
    if (TavServer::waitRegistered(10000) != 1) return 1;
    std::printf("ready\n");
    std::fflush(stdout);
    pause();
    return 0;
  }
  if (role == "stream" && (argc == 6 || argc == 8)) {
    Stream stream(std::stoi(argv[3]), std::stoi(argv[4]), std::stoi(argv[5]),
                  argc == 8 ? std::stoi(argv[6]) : -1, argc == 8 ? std::stoi(argv[7]) : 0);
    TavInfo info(argv[2], nullptr, 0, &stream);
    pause();
    return 0;
  }
  std::fprintf(stderr,
               "usage: tav_flow_helper slow NAME DELAY_MS [LAG_MS] | check NAME SIZE COUNT"
               " | sink SERVER COMMAND | stream NAME SIZE DELAY_MS COUNT [STALL_AT STALL_MS]\n");
  return 2;
}
