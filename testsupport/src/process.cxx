/*
 * Starts child programs with piped standard streams and lets a test wait for their output or their
 * end; it also hands out ports and temporary directories. A Process spawns its child in the
 * constructor and gives each output pipe to a reader thread. The readers append to buffers under
 * mutex_ and notify changed_, on which the waiting methods sleep. waitExit reaps the child and
 * keeps its status, while stop() kills a child still running and joins the readers. run() takes
 * one Process through all of this.
 */
#include "testsupport/process.hxx"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>

extern char** environ;

namespace testsupport {
namespace {

// Reader threads poll so that the destructor can stop them even when a
// grandchild still holds the other end of a pipe open.
constexpr int kPollMillis = 50;
// A child that inherited the output streams may keep them open after the
// process itself ended; its exit is not held up longer than this for them.
constexpr std::chrono::milliseconds kDrainAfterExit{2000};

// Going through a map leaves one value per name, so an entry of extra replaces the inherited one
// instead of standing beside it.
std::vector<std::string> mergedEnvironment(const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> all;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    // Split at the first '=', so a value may hold more of them: A=b=c gives A and b=c.
    auto eq = entry.find('=');
    if (eq != std::string::npos) all[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [k, v] : extra) all[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : all) out.push_back(k + "=" + v);
  return out;
}

// The pointers lead into texts, which must outlive them unchanged; the closing null marks the end
// for posix_spawn.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// With O_CLOEXEC later children do not inherit these ends. One that held this child's stdin open
// would keep it from seeing end of file.
void makePipe(int fds[2]) {
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe: " + std::string(strerror(errno)));
}

// Matches do not overlap: "aa" occurs once in "aaa" and twice in "aaaa". An empty needle would
// match without moving on, so it is turned away first.
int occurrences(const std::string& haystack, const std::string& needle) {
  if (needle.empty()) return 0;
  int n = 0;
  for (auto pos = haystack.find(needle); pos != std::string::npos;
       pos = haystack.find(needle, pos + needle.size()))
    ++n;
  return n;
}

// Signals are told as a shell does: a child killed by SIGKILL (9) gives 137.
int decodeStatus(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

// Processes still running when the test program ends are stopped then, so a
// daemon started by a fixture that lives as long as the program (and is
// never destroyed) does not outlive it.
class LiveProcesses {
 public:
  ~LiveProcesses() {
    std::set<Process*> left;
    {
      // The set is emptied under the lock but worked through outside it, because stop() calls
      // remove(), which takes the same mutex.
      std::lock_guard lock(mutex_);
      left.swap(processes_);
    }
    for (Process* p : left) p->stop();
  }
  void add(Process* p) {
    std::lock_guard lock(mutex_);
    processes_.insert(p);
  }
  void remove(Process* p) {
    std::lock_guard lock(mutex_);
    processes_.erase(p);
  }

 private:
  std::mutex mutex_;
  std::set<Process*> processes_;
};

// Made on first use, inside a Process constructor. A static object that starts processes while it
// is being built is thus finished later and destroyed earlier, with the registry still there.
LiveProcesses& liveProcesses() {
  static LiveProcesses processes;
  return processes;
}

}  // namespace

std::string binaryPathIn(const char* fallbackDir, const std::string& name) {
  const char* dir = std::getenv("PROJECT_BIN_DIR");
  return std::string(dir != nullptr && *dir != '\0' ? dir : fallbackDir) + "/" + name;
}

// Binding to port 0 lets the kernel choose. The socket is closed again, so the port is free but
// not held for the caller; given keeps this program from handing out the same number twice.
std::uint16_t freePort() {
  static std::mutex mutex;
  static std::set<std::uint16_t> given;
  std::lock_guard lock(mutex);
  for (int attempt = 0; attempt < 100; ++attempt) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    std::uint16_t port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      port = ntohs(addr.sin_port);
    close(fd);
    if (port != 0 && given.insert(port).second) return port;
  }
  throw std::runtime_error("no free port");
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tavtest-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in place, so pattern holds the real path
  // afterwards.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::write(const std::string& name, const std::string& contents) const {
  std::string full = path_ + "/" + name;
  // name may contain directories, as in "conf/site.txt"; they are made here.
  std::filesystem::create_directories(std::filesystem::path(full).parent_path());
  std::ofstream(full, std::ios::binary) << contents;
  return full;
}

Process::Process(std::vector<std::string> argv, const std::map<std::string, std::string>& env) {
  if (argv.empty()) throw std::invalid_argument("Process: empty argv");
  int in[2], out[2], err[2];
  makePipe(in);
  makePipe(out);
  makePipe(err);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  auto envTexts = mergedEnvironment(env);
  auto envp = pointers(envTexts);
  auto args = pointers(argv);
  // posix_spawn does not search PATH, so argv[0] must be a path. It returns the error number,
  // hence strerror(rc) below.
  int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The child has its own copies now. If the parent kept out[1] or err[1], the readers would never
  // reach end of file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    throw std::runtime_error("cannot start " + argv[0] + ": " + strerror(rc));
  }
  stdinFd_ = in[1];
  // Readable once the child has ended, so that waitExit waits for that
  // instead of polling; a kernel without it leaves -1 (waitExit polls then).
  exitFd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  liveProcesses().add(this);
  outReader_ = std::thread([this, fd = out[0]] { readLoop(fd, out_); });
  errReader_ = std::thread([this, fd = err[0]] { readLoop(fd, err_); });
}

Process::~Process() { stop(); }

// May run twice, from the registry and from the destructor, so each step tests or resets its
// state. exitFd_ is closed only after waitExit, which polls it, and stopping_ is set after that
// too, so that the readers can first take in remaining output.
void Process::stop() {
  liveProcesses().remove(this);
  if (!status_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitExit(5s);
  }
  if (exitFd_ >= 0) close(exitFd_);
  exitFd_ = -1;
  closeStdin();
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  if (outReader_.joinable()) outReader_.join();
  if (errReader_.joinable()) errReader_.join();
}

// One thread runs this for each pipe and owns fd. The lock is not held during poll and read, so
// callers can look at the buffers meanwhile. both_ keeps the order in which chunks were read,
// which between the two streams need not be the order written.
void Process::readLoop(int fd, std::string& into) {
  char chunk[4096];
  while (true) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) break;
    }
    pollfd p{fd, POLLIN, 0};
    int ready = poll(&p, 1, kPollMillis);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(mutex_);
    into.append(chunk, static_cast<std::size_t>(n));
    both_.append(chunk, static_cast<std::size_t>(n));
    changed_.notify_all();
  }
  close(fd);
  std::lock_guard lock(mutex_);
  // Counted after the last append, so a count of 2 means that the buffers will not grow any more.
  ++closedStreams_;
  changed_.notify_all();
}

bool Process::waitDrained(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return closedStreams_ == 2; });
}

// The reference leads into guarded data: the caller must hold mutex_ for as long as it uses it.
const std::string& Process::buffer(Stream s) const {
  switch (s) {
    case Stream::Out:
      return out_;
    case Stream::Err:
      return err_;
    case Stream::Both:
      break;
  }
  return both_;
}

std::string Process::out() const {
  std::lock_guard lock(mutex_);
  return out_;
}

std::string Process::err() const {
  std::lock_guard lock(mutex_);
  return err_;
}

bool Process::waitFor(const std::string& text, std::chrono::milliseconds timeout,
                      Stream stream) const {
  return waitForCount(text, 1, timeout, stream);
}

// The whole buffer is searched at each change, so text split between two reads is found and text
// that came before the call counts. To wait for a further occurrence, raise times. An empty text
// counts 0 and runs into the time-out.
bool Process::waitForCount(const std::string& text, int times, std::chrono::milliseconds timeout,
                           Stream stream) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout,
                           [&] { return occurrences(buffer(stream), text) >= times; });
}

int Process::count(const std::string& text, Stream stream) const {
  std::lock_guard lock(mutex_);
  return occurrences(buffer(stream), text);
}

// write may take only a part, so the loop goes on behind it. The readers empty the output pipes
// meanwhile, so a child that answers while it reads does not block.
void Process::writeStdin(const std::string& text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (stdinFd_ >= 0 && left > 0) {
    ssize_t n = write(stdinFd_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void Process::closeStdin() {
  if (stdinFd_ >= 0) close(stdinFd_);
  stdinFd_ = -1;
}

// Once status_ is set the child has been reaped, and its pid may belong to another process.
void Process::signal(int sig) const {
  if (pid_ > 0 && !status_) kill(pid_, sig);
}

// nullopt means still running. The child is asked before the clock is read, so a time-out of 0
// still asks once, as running() needs. The first status found is kept for later calls.
std::optional<int> Process::waitExit(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int raw = 0;
    pid_t r = waitpid(pid_, &raw, WNOHANG);
    if (r == pid_) {
      status_ = decodeStatus(raw);
      waitDrained(kDrainAfterExit);
      return status_;
    }
    if (r < 0 && errno != EINTR) {
      status_ = -1;
      return status_;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::nullopt;
    // Rounded up: 0.4 ms cut down to 0 would make the loop spin until the deadline.
    awaitExitEvent(std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
  }
}

// May return early, since waitExit checks again. The cap keeps the number within an int; longer
// waits take several rounds.
void Process::awaitExitEvent(std::chrono::milliseconds most) const {
  if (exitFd_ < 0) {
    std::this_thread::sleep_for(std::min(most, std::chrono::milliseconds(5)));
    return;
  }
  pollfd exited{exitFd_, POLLIN, 0};
  poll(&exited, 1, static_cast<int>(std::min<std::chrono::milliseconds::rep>(most.count(), 60000)));
}

// More than a question: it reaps a child that has ended and may then wait for the rest of its
// output.
bool Process::running() { return !waitExit(0ms).has_value(); }

RunResult run(std::vector<std::string> argv, std::chrono::milliseconds timeout,
              const std::string& input, const std::map<std::string, std::string>& env) {
  Process p(std::move(argv), env);
  if (!input.empty()) p.writeStdin(input);
  p.closeStdin();
  RunResult result;
  auto status = p.waitExit(timeout);
  if (!status) {
    p.signal(SIGKILL);
    p.waitExit(5s);
  }
  p.waitDrained();
  // Taken from the first wait, so a run that timed out gives -1 and not the 137 of the kill.
  result.status = status.value_or(-1);
  result.out = p.out();
  result.err = p.err();
  return result;
}

}  // namespace testsupport
