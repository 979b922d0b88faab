/*
 * Drives a headless Chromium by exchanging zero-terminated JSON messages over two pipes. The
 * constructor spawns the browser with its pipe ends on descriptors 3 and 4; each request then goes
 * through call(), which sends it under a fresh id and reads until the answer with that id arrives.
 * open() has to come before evaluate(), waitUntil() and screenshot(), since it sets the session
 * they address. A browser that ends or does not answer in time surfaces as std::runtime_error.
 */
#include "testsupport/browser.hxx"

#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace testsupport {

namespace {

// Limits the wait for one answer, counted from when the request has been written in full.
constexpr auto kCallTimeout = std::chrono::seconds(20);

std::string base64Decoded(const std::string& text) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  // EVP_DecodeBlock writes three bytes for every four characters and counts padding as zero bytes,
  // so the padding is taken off afterwards: "TQ==" gives n = 3, padding 2 and a result of one
  // byte.
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) throw std::runtime_error("screenshot: bad base64");
  std::size_t padding = 0;
  for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) ++padding;
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

}  // namespace

std::string Browser::findChromium() {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  // With "/usr/bin:/bin" (13 characters) the first pass tries /usr/bin/chromium and sets start to
  // 9, the second tries /bin/chromium and sets it to 14, which ends the loop.
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/chromium";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

Browser::Browser(const std::vector<std::string>& extraArgs) {
  std::string chromium = findChromium();
  if (chromium.empty()) throw std::runtime_error("no chromium on PATH");
  int toChild[2], fromChild[2];
  // Close-on-exec keeps these descriptors out of other programs the test starts; a copy held there
  // would keep a pipe open after its owner had gone.
  if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  std::vector<std::string> args = {chromium,
                                   "--headless",
                                   "--disable-gpu",
                                   "--disable-quic",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--remote-debugging-pipe",
                                   "--window-size=1400,1000",
                                   "--user-data-dir=" + profile_.path(),
                                   "about:blank"};
  // Inserted before the last element, so that about:blank stays the final argument.
  args.insert(args.end() - 1, extraArgs.begin(), extraArgs.end());
  // The sandbox needs an unprivileged user; as root it cannot start.
  if (geteuid() == 0) args.insert(args.begin() + 1, "--no-sandbox");
  // The pointers refer into `args`, which must not change from here until the spawn.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string log = profile_.path() + "/chromium.log";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // With --remote-debugging-pipe Chromium reads requests from descriptor 3 and writes answers to
  // 4.
  posix_spawn_file_actions_adddup2(&actions, toChild[0], 3);
  posix_spawn_file_actions_adddup2(&actions, fromChild[1], 4);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Standard error joins the log, so this has to follow the action that opens descriptor 1. The
  // log lies in the profile directory and goes with it.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);  // its own group, ended as a whole
  int rc = posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // The parent gives up the child's ends; while it held the write end itself, read() would not
  // report the end of the stream when Chromium exits.
  close(toChild[0]);
  close(fromChild[1]);
  toBrowser_ = toChild[1];
  fromBrowser_ = fromChild[0];
  if (rc != 0) throw std::runtime_error("cannot start " + chromium);
}

Browser::~Browser() {
  if (toBrowser_ >= 0) close(toBrowser_);
  if (fromBrowser_ >= 0) close(fromBrowser_);
  if (pid_ > 0) {
    // The negative number addresses the whole group, whose id equals the child's pid because of
    // the setpgroup(0) at the spawn. The profile directory, being a member, is removed only after
    // this body has run.
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

std::string Browser::readMessage(std::chrono::steady_clock::time_point deadline) {
  while (true) {
    // One read may bring several messages or part of one, so the rest stays in pending_ for the
    // next call: from "A\0B\0C" this returns A and keeps "B\0C".
    std::size_t end = pending_.find('\0');
    if (end != std::string::npos) {
      std::string message = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return message;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error("chromium did not answer in time");
    pollfd p{fromBrowser_, POLLIN, 0};
    // A timeout or an interrupted poll goes round again, where the remaining time is worked out
    // anew and decides whether to give up.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[65536];
    ssize_t n = read(fromBrowser_, chunk, sizeof chunk);
    if (n <= 0) throw std::runtime_error("chromium ended");
    pending_.append(chunk, static_cast<std::size_t>(n));
  }
}

nlohmann::json Browser::call(const std::string& method, nlohmann::json params, bool inPage) {
  int id = nextId_++;
  nlohmann::json message = {{"id", id}, {"method", method}, {"params", std::move(params)}};
  if (inPage) message["sessionId"] = session_;
  std::string text = message.dump();
  text.push_back('\0');
  // A pipe may take only part of a long message, so writing goes on from where the last write
  // stopped.
  for (std::size_t sent = 0; sent < text.size();) {
    ssize_t n = write(toBrowser_, text.data() + sent, text.size() - sent);
    if (n <= 0) throw std::runtime_error("chromium ended");
    sent += static_cast<std::size_t>(n);
  }
  auto deadline = std::chrono::steady_clock::now() + kCallTimeout;
  while (true) {
    auto answer = nlohmann::json::parse(readMessage(deadline), nullptr, false);
    // Skipping by id also drops the late answer to an earlier call that timed out, so it cannot be
    // taken for this one's.
    if (!answer.is_object() || answer.value("id", -1) != id) continue;  // events, other answers
    if (answer.contains("error")) throw std::runtime_error(method + ": " + answer["error"].dump());
    return answer["result"];
  }
}

void Browser::open(const std::string& url) {
  std::string target = call("Target.createTarget", {{"url", url}}, false)["targetId"];
  // A flattened session shares the same pipe, its messages told apart by the sessionId that call()
  // adds for page requests. Nothing here waits for the page to load; use waitUntil() for that. An
  // earlier page stays open but is no longer addressed.
  session_ =
      call("Target.attachToTarget", {{"targetId", target}, {"flatten", true}}, false)["sessionId"];
}

nlohmann::json Browser::evaluate(const std::string& expression) {
  auto result =
      call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}}, true);
  if (result.contains("exceptionDetails"))
    throw std::runtime_error("script failed: " + result["exceptionDetails"].dump());
  // A result without a value, such as undefined, becomes null.
  return result["result"].value("value", nlohmann::json());
}

bool Browser::waitUntil(const std::string& expression, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // Boolean() lets any truthy result count, such as a found element. The expression is tried at
    // least once, even with a zero timeout, and a script that throws ends the wait with an
    // exception rather than another try.
    if (evaluate("Boolean(" + expression + ")") == true) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

std::string Browser::screenshot() {
  // DevTools returns the image as base64 text inside the JSON answer, hence the decoding to raw
  // PNG bytes.
  return base64Decoded(call("Page.captureScreenshot", {{"format", "png"}}, true)["data"]);
}

}  // namespace testsupport
