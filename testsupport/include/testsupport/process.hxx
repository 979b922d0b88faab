#pragma once
// Support for tests and benchmarks that run the project's programs as real
// processes: start a program with its standard streams captured, wait for
// what it prints with a deadline, run a tool to completion, pick free ports.
//
// Thread contract: a Process may be used from one test thread; its output is
// collected by reader threads of its own and every accessor is safe to call
// while they run.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

using namespace std::chrono_literals;

// Full path of a program built by this project (<build>/bin/NAME). The
// directory comes from PROJECT_BIN_DIR in the environment, else from the
// compile definition of the same name.
std::string binaryPathIn(const char* fallbackDir, const std::string& name);
#ifdef PROJECT_BIN_DIR
inline std::string binaryPath(const std::string& name) {
  return binaryPathIn(PROJECT_BIN_DIR, name);
}
#endif

// A TCP port on 127.0.0.1 that was free when asked (bound to port 0, read
// back, closed). Ports are not reused within one process.
std::uint16_t freePort();

// A directory of its own under the system's temporary directory, removed
// with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Writes a file below the directory and returns its full path.
  std::string write(const std::string& name, const std::string& contents) const;

 private:
  std::string path_;
};

enum class Stream { Out, Err, Both };

class Process {
 public:
  // Starts argv[0] (a path) with argv; `env` entries are added to (or replace
  // entries of) this process's environment. Throws std::runtime_error when the
  // program cannot be started.
  explicit Process(std::vector<std::string> argv,
                   const std::map<std::string, std::string>& env = {});
  // Kills the process (SIGKILL) if it still runs and reaps it.
  ~Process();
  // What the destructor does, once; also done at the end of the program for
  // every Process still alive then.
  void stop();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }

  // Everything printed so far.
  std::string out() const;
  std::string err() const;

  // Waits until the text occurs in the stream (anywhere in what was printed
  // since start) or the deadline passes; true when it occurred.
  bool waitFor(const std::string& text, std::chrono::milliseconds timeout = 10s,
               Stream stream = Stream::Out) const;
  // Waits until the text occurs at least `times` times.
  bool waitForCount(const std::string& text, int times, std::chrono::milliseconds timeout = 10s,
                    Stream stream = Stream::Out) const;
  // Number of occurrences of the text so far.
  int count(const std::string& text, Stream stream = Stream::Out) const;

  void writeStdin(const std::string& text);
  void closeStdin();

  void signal(int sig) const;
  // Waits for the end of the process. The result is the exit status, or 128 +
  // the signal number when a signal ended it; nullopt when it still runs at the
  // deadline. Once the process has ended, what it wrote is read in full (up to
  // a short bound, for a child that inherited its streams and still runs), so
  // out() and err() right after it see the last lines.
  std::optional<int> waitExit(std::chrono::milliseconds timeout = 10s);
  bool running();
  // Waits until both output streams reached their end (the process and every
  // child that inherited them have closed them); true when they did.
  bool waitDrained(std::chrono::milliseconds timeout = 5s) const;

 private:
  void readLoop(int fd, std::string& into);
  const std::string& buffer(Stream s) const;
  // Returns once the child may have ended, at the latest after `most`.
  void awaitExitEvent(std::chrono::milliseconds most) const;

  pid_t pid_ = -1;
  int stdinFd_ = -1;
  int exitFd_ = -1;  // the child's pidfd, or -1
  std::optional<int> status_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::string out_, err_, both_;
  bool stopping_ = false;
  int closedStreams_ = 0;
  std::thread outReader_, errReader_;
};

struct RunResult {
  int status = -1;  // as Process::waitExit; -1 when killed at the deadline
  std::string out, err;
};

// Runs a program to completion (standard input closed at once, or fed with
// `input`); kills it at the deadline.
RunResult run(std::vector<std::string> argv, std::chrono::milliseconds timeout = 20s,
              const std::string& input = "", const std::map<std::string, std::string>& env = {});

// Polls `condition` every few milliseconds until it holds or the deadline
// passes; for states only observable by asking (a value read with a tool).
template <typename F>
bool eventually(F condition, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

}  // namespace testsupport
