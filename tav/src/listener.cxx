/*
 * Runs an accept loop with one accept pending at a time: each completion hands the socket on,
 * closes it or pauses, and then the next accept is armed. open_ counts the sockets handed to
 * onAccepted_, so released must be called once for each of them or its place stays taken. The
 * flags failing_ and full_ limit logging to the start and end of an episode.
 */
#include "listener.hxx"

#include <sys/resource.h>

#include <algorithm>

namespace tav {

namespace {

constexpr auto kFirstPause = std::chrono::milliseconds(50);
constexpr auto kMaxPause = std::chrono::milliseconds(1000);
constexpr std::size_t kReservedDescriptors = 32;

}  // namespace

Listener::Listener(asio::ip::tcp::acceptor& acceptor, std::size_t maxConnections,
                   OnAccepted onAccepted, Log log)
    : acceptor_(acceptor),
      pauseTimer_(acceptor.get_executor()),
      maxConnections_(maxConnections),
      onAccepted_(std::move(onAccepted)),
      log_(std::move(log)) {}

std::size_t Listener::boundFor(std::size_t wanted) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return wanted;
  auto descriptors = static_cast<std::size_t>(limit.rlim_cur);
  // With 1024 descriptors 992 are usable. At 64 or fewer the reserve would take half or more, so
  // the limit is halved instead: 40 gives 20.
  std::size_t usable =
      descriptors > 2 * kReservedDescriptors ? descriptors - kReservedDescriptors : descriptors / 2;
  return std::max<std::size_t>(1, std::min(wanted, usable));
}

void Listener::start() { acceptNext(); }

void Listener::acceptNext() {
  acceptor_.async_accept([this](const std::error_code& error, asio::ip::tcp::socket socket) {
    onAccept(error, std::move(socket));
  });
}

void Listener::onAccept(const std::error_code& error, asio::ip::tcp::socket socket) {
  // A cancelled accept ends the loop, as nothing arms another one.
  if (error == asio::error::operation_aborted) return;
  if (error) {
    if (!failing_) log_("accept failed: " + error.message() + "; pausing between attempts");
    failing_ = true;
    pause();
    return;
  }
  if (failing_) log_("accepting connections again");
  failing_ = false;
  pause_ = std::chrono::milliseconds(0);
  if (open_ >= maxConnections_) {
    if (!full_)
      log_("connection limit of " + std::to_string(maxConnections_) +
           " reached; closing new connections");
    full_ = true;
    ++refused_;
    std::error_code ignored;
    socket.close(ignored);
  } else {
    // Counted before the callback, so that a released call made from inside it finds the
    // connection in open_.
    ++open_;
    onAccepted_(std::move(socket));
  }
  acceptNext();
}

void Listener::pause() {
  // Doubling starts from 0, which the clamp lifts to 50 ms; then come 100, 200, 400, 800 and 1000.
  // A successful accept resets it.
  pause_ = std::clamp(pause_ * 2, std::chrono::milliseconds(kFirstPause),
                      std::chrono::milliseconds(kMaxPause));
  pauseTimer_.expires_after(pause_);
  pauseTimer_.async_wait([this](const std::error_code& error) {
    if (!error) acceptNext();
  });
}

void Listener::released() {
  if (open_ > 0) --open_;
  // A tenth of the bound below it, so that connections coming and going at
  // the bound do not log a line each.
  if (full_ && open_ + std::max<std::size_t>(1, maxConnections_ / 10) <= maxConnections_) {
    log_("below the connection limit again (" + std::to_string(refused_) +
         " connections closed meanwhile)");
    full_ = false;
    refused_ = 0;
  }
}

}  // namespace tav
