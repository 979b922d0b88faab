#pragma once
// The CPU time processes spend over a measured run, for the benchmarks that
// put a process's cost per value beside its rate: user plus system time of
// every thread of each process, as the kernel keeps it in /proc/<pid>/stat
// (clock ticks, usually 10 ms; runs of a second or more keep the error to a
// few per cent).

#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace testsupport {

// Seconds of CPU the process `pid` (0: this one) has used so far; a negative
// number when its stat cannot be read (it has ended).
inline double cpuSeconds(pid_t pid) {
  std::ifstream in(pid == 0 ? std::string("/proc/self/stat")
                            : "/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The program name in parentheses may hold blanks; the fields after it
  // begin with the state (field 3), utime and stime are fields 14 and 15.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 1));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;
  unsigned long long user = 0, system = 0;
  if (!(fields >> user >> system)) return -1;
  return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The CPU of a few processes between start() and stop().
class CpuMeter {
 public:
  explicit CpuMeter(std::vector<pid_t> pids) : pids_(std::move(pids)) {}
  void start() {
    began_.clear();
    for (pid_t p : pids_) began_.push_back(cpuSeconds(p));
  }
  // Microseconds of CPU per value of each process over the run, in the order
  // of the pids; negative for a process that could not be read.
  std::vector<double> stop(long values) const {
    std::vector<double> perValue;
    for (std::size_t i = 0; i < pids_.size(); ++i) {
      const double now = cpuSeconds(pids_[i]);
      perValue.push_back(now < 0 || began_[i] < 0 || values <= 0
                             ? -1
                             : (now - began_[i]) * 1e6 / static_cast<double>(values));
    }
    return perValue;
  }

 private:
  std::vector<pid_t> pids_;
  std::vector<double> began_;
};

// "0.52" or "-" for a figure that could not be measured.
inline std::string microsText(double micros) {
  if (micros < 0) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", micros);
  return text;
}

}  // namespace testsupport
