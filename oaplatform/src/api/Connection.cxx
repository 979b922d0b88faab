/*
 * Moves wire frames between a caller's thread and one non-blocking TCP socket. Outgoing bytes
 * collect in unsent_ and leave through writeAvailable; incoming bytes go through readAvailable
 * into frames_, where next() picks out complete frames. send and poll share pump, the one place
 * that waits, and it watches the process-wide wake signal beside the socket so that another thread
 * can end the wait. An error or the peer's shutdown closes the socket, but frames already read can
 * still be fetched with next().
 */
#include "api/Connection.hxx"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace oa::api {

namespace {

// One eventfd for the process, made on first use and kept to the end. The
// flag spares a system call per wake-up while one is already on its way.
struct WakeSignal {
  int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  std::atomic<bool> raised{false};

  void raise() {
    // The exchange lets one caller write until drain lowers the flag. Without an eventfd, waits
    // simply run to their timeout.
    if (fd < 0 || raised.exchange(true)) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
  }
  // Reads first, then lowers the flag: a wake-up in between finds the flag
  // still raised and writes nothing, but the caller handles its work anyway,
  // as it comes after this poll.
  void drain() {
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = ::read(fd, &count, sizeof count);
    raised.store(false);
  }
};

WakeSignal& wakeSignal() {
  static WakeSignal signal;
  return signal;
}

}  // namespace

void wakeConnectionPoll() { wakeSignal().raise(); }

Connection::~Connection() { close(); }

bool Connection::open(const std::string& host, int port, std::chrono::milliseconds timeout,
                      std::string& error) {
  close();
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || !found) {
    error = "cannot resolve " + host;
    return false;
  }
  fd_ = ::socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int rc = fd_ < 0 ? -1 : ::connect(fd_, found->ai_addr, found->ai_addrlen);
  freeaddrinfo(found);
  if (rc != 0 && errno == EINPROGRESS) {
    pollfd p{fd_, POLLOUT, 0};
    // Stays ETIMEDOUT if poll sees no result in time, so the message built below then reports a
    // timeout.
    int soError = ETIMEDOUT;
    socklen_t len = sizeof soError;
    if (::poll(&p, 1, static_cast<int>(timeout.count())) == 1)
      getsockopt(fd_, SOL_SOCKET, SO_ERROR, &soError, &len);
    rc = soError == 0 ? 0 : -1;
    errno = soError;
  }
  if (rc != 0) {
    error = "cannot connect to " + host + ":" + service + ": " + std::strerror(errno);
    close();
    return false;
  }
  int one = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Leftovers of an earlier connection must go: half a frame in either buffer would shift the
  // frame borders of the new stream.
  frames_ = wire::FrameBuffer(wire::kMaxEventFrame);
  unsent_.clear();
  return true;
}

void Connection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool Connection::send(const std::string& frame) {
  if (!isOpen()) return false;
  unsent_ += frame;
  if (!writeAvailable()) return false;
  while (unsent_.size() > kMaxUnsent)
    if (!pump(-1)) return false;
  return true;
}

bool Connection::poll(std::chrono::milliseconds timeout) {
  return pump(static_cast<int>(timeout.count()));
}

bool Connection::pump(int timeoutMs) {
  if (!isOpen()) return false;
  WakeSignal& wake = wakeSignal();
  // POLLOUT is requested just while bytes wait; an idle socket is nearly always writable and would
  // end each wait at once. With no eventfd the second entry is not polled and its revents stays 0.
  pollfd fds[2] = {{fd_, static_cast<short>(POLLIN | (unsent_.empty() ? 0 : POLLOUT)), 0},
                   {wake.fd, POLLIN, 0}};
  const int rc = ::poll(fds, wake.fd >= 0 ? 2 : 1, timeoutMs);
  if (rc < 0) return errno == EINTR;
  if (rc == 0) return true;
  if (fds[1].revents & POLLIN) {
    wake.drain();
    woken_ = true;
  }
  const pollfd& p = fds[0];
  if ((p.revents & POLLOUT) && !writeAvailable()) return false;
  // Hang-ups and errors also go to the read, which takes the bytes still there before recv reports
  // the end.
  if (p.revents & (POLLIN | POLLHUP | POLLERR)) return readAvailable();
  return true;
}

bool Connection::readAvailable() {
  std::array<char, 65536> buf;
  while (true) {
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n > 0) {
      frames_.append(buf.data(), static_cast<std::size_t>(n));
      // A short read means the socket is empty for now. With 70000 bytes waiting, the first recv
      // takes 65536 and the second 4464, which ends the loop.
      if (static_cast<std::size_t>(n) < buf.size()) return true;
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
    close();  // orderly shutdown or error
    return false;
  }
}

bool Connection::writeAvailable() {
  std::size_t done = 0;
  while (done < unsent_.size()) {
    const ssize_t n =
        ::send(fd_, unsent_.data() + done, unsent_.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
    // MSG_NOSIGNAL above turns a write to a closed peer into an error return instead of a SIGPIPE
    // that would end the process.
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
    close();
    return false;
  }
  unsent_.erase(0, done);
  return true;
}

}  // namespace oa::api
