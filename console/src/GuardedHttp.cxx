#include "GuardedHttp.hxx"

#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <toolsupport/LogLine.hxx>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>

namespace tav::console {

namespace {

using Clock = std::chrono::steady_clock;

// How often a wait looks whether the server is stopping.
constexpr auto kStopCheck = std::chrono::milliseconds(100);

void addressOf(const sockaddr_storage& address, socklen_t length, std::string& ip, int& port) {
  std::array<char, NI_MAXHOST> host{};
  std::array<char, NI_MAXSERV> service{};
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&address), length, host.data(), host.size(),
                  service.data(), service.size(), NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return;
  ip = host.data();
  port = std::atoi(service.data());
}

bool waitFor(int fd, short events, std::chrono::milliseconds timeout) {
  pollfd one{fd, events, 0};
  int ready = 0;
  do {
    ready = ::poll(&one, 1, static_cast<int>(std::max<std::int64_t>(timeout.count(), 0)));
  } while (ready < 0 && errno == EINTR);
  return ready > 0;
}

std::chrono::milliseconds millisOf(time_t sec, time_t usec) {
  return std::chrono::milliseconds(sec * 1000 + usec / 1000);
}

std::string sslError() {
  std::array<char, 256> text{};
  ERR_error_string_n(ERR_get_error(), text.data(), text.size());
  return text.data();
}

}  // namespace

std::shared_ptr<SSL_CTX> httpsContext(const std::string& cert, const std::string& key,
                                      std::string& error) {
  std::shared_ptr<SSL_CTX> context(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!context || SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION) != 1 ||
      SSL_CTX_use_certificate_chain_file(context.get(), cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(context.get(), key.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(context.get()) != 1) {
    error = "HTTPS with " + cert + " and " + key + ": " + sslError();
    return nullptr;
  }
  return context;
}

bool PeerCounts::take(const std::string& address) {
  std::lock_guard<std::mutex> g(mu_);
  Peer& peer = peers_[address];
  if (peer.held < limit_) {
    ++peer.held;
    return true;
  }
  if (!peer.refused)
    toolsupport::logLine("tav-console: " + address + " holds " + std::to_string(limit_) +
                         " connections; more from it are refused");
  peer.refused = true;
  return false;
}

void PeerCounts::give(const std::string& address) {
  std::lock_guard<std::mutex> g(mu_);
  auto found = peers_.find(address);
  if (found != peers_.end() && --found->second.held <= 0) peers_.erase(found);
}

// One accepted connection as the library's stream, reading through a buffer
// of its own that lives as long as the connection (a pipelined request stays
// in it). While a request is read, every read waits at most until the
// request's deadline and the bytes read count against its bound.
class GuardedHttpServer::Connection : public httplib::Stream {
 public:
  Connection(socket_t sock, std::chrono::milliseconds readTimeout,
             std::chrono::milliseconds writeTimeout, SSL_CTX* tls)
      : sock_(sock), readTimeout_(readTimeout), writeTimeout_(writeTimeout) {
    if (tls != nullptr) {
      ssl_.reset(SSL_new(tls));
      if (ssl_) SSL_set_fd(ssl_.get(), sock_);
    }
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    if (getpeername(sock_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
      addressOf(address, length, remoteIp_, remotePort_);
    length = sizeof(address);
    if (getsockname(sock_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
      addressOf(address, length, localIp_, localPort_);
  }

  const std::string& peer() const { return remoteIp_; }

  // HTTPS: the handshake, within `within` (a peer that stalls it holds its
  // thread no longer than one that stalls a request). Plain: nothing to do.
  bool handshake(std::chrono::milliseconds within) {
    if (!ssl_) return true;
    const int flags = fcntl(sock_, F_GETFL);
    if (flags < 0 || fcntl(sock_, F_SETFL, flags | O_NONBLOCK) < 0) return false;
    const auto end = Clock::now() + within;
    while (true) {
      const int done = SSL_accept(ssl_.get());
      if (done == 1) return true;
      const int wanted = SSL_get_error(ssl_.get(), done);
      short events = 0;
      if (wanted == SSL_ERROR_WANT_READ) events = POLLIN;
      if (wanted == SSL_ERROR_WANT_WRITE) events = POLLOUT;
      if (events == 0 || !waitFor(sock_, events, remaining(end))) {
        fault_ = events == 0 ? "TLS handshake failed: " + sslError()
                             : "TLS handshake not complete within " +
                                   std::to_string(within.count()) + " ms";
        return false;
      }
    }
  }
  std::string peerWithPort() const { return remoteIp_ + ":" + std::to_string(remotePort_); }

  // Waits (at most `idle`, or until `stopped` says so) for the first byte of
  // the next request.
  template <typename Stopped>
  bool awaitRequest(std::chrono::milliseconds idle, Stopped stopped) {
    const auto end = Clock::now() + idle;
    deadline_ = Clock::time_point::max();  // between requests only `idle` bounds the wait
    bytesLeft_ = SIZE_MAX;
    while (!buffered()) {
      if (stopped() || Clock::now() >= end) return false;
      if (!waitFor(sock_, POLLIN, std::min(kStopCheck, remaining(end)))) continue;
      if (fill() <= 0) return false;
    }
    return true;
  }

  void beginRequest(const HttpGuards& guards) {
    guards_ = guards;
    deadline_ = Clock::now() + guards.requestTimeout;
    bytesLeft_ = guards.requestBytes;
    fault_.clear();
  }
  // Why the request could not be read, "" when nothing went wrong here.
  const std::string& fault() const { return fault_; }

  bool is_readable() const override {
    return buffered() || (ssl_ && SSL_pending(ssl_.get()) > 0) ||
           waitFor(sock_, POLLIN, std::min(readTimeout_, remaining(deadline_)));
  }
  // Not once the peer has gone: an event stream learns so before it waits
  // for its next change, and gives the connection back to the peer's count.
  bool is_writable() const override {
    pollfd one{sock_, POLLOUT | POLLRDHUP, 0};
    int ready = 0;
    do {
      ready = ::poll(&one, 1, static_cast<int>(writeTimeout_.count()));
    } while (ready < 0 && errno == EINTR);
    return ready > 0 && (one.revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0;
  }

  ssize_t read(char* ptr, size_t size) override {
    if (!buffered() && fill() <= 0) return -1;
    std::size_t n = std::min(size, end_ - begin_);
    std::memcpy(ptr, buffer_.data() + begin_, n);
    begin_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    if (ssl_) return writeTls(ptr, size);
    ssize_t n = 0;
    do {
      n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = remoteIp_;
    port = remotePort_;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = localIp_;
    port = localPort_;
  }
  socket_t socket() const override { return sock_; }

 private:
  static std::chrono::milliseconds remaining(Clock::time_point end) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
  }
  bool buffered() const { return begin_ < end_; }

  // SSL_write on the non-blocking socket: waits for the socket as the
  // record needs, each wait bounded by the write time-out.
  ssize_t writeTls(const char* ptr, size_t size) {
    while (true) {
      const int n = SSL_write(ssl_.get(), ptr, static_cast<int>(std::min<size_t>(size, INT_MAX)));
      if (n > 0) return n;
      const int wanted = SSL_get_error(ssl_.get(), n);
      short events = 0;
      if (wanted == SSL_ERROR_WANT_READ) events = POLLIN;
      if (wanted == SSL_ERROR_WANT_WRITE) events = POLLOUT;
      if (events == 0 || !waitFor(sock_, events, writeTimeout_)) return -1;
    }
  }

  // One read of the socket into the buffer: recv, or SSL_read (which may
  // need more bytes than the socket has: waited for like the first ones).
  ssize_t receive() {
    if (!ssl_) {
      ssize_t n = 0;
      do {
        n = ::recv(sock_, buffer_.data(), std::min(buffer_.size(), bytesLeft_), 0);
      } while (n < 0 && errno == EINTR);
      return n;
    }
    while (true) {
      const int n = SSL_read(ssl_.get(), buffer_.data(),
                             static_cast<int>(std::min(buffer_.size(), bytesLeft_)));
      if (n > 0) return n;
      const int wanted = SSL_get_error(ssl_.get(), n);
      if (wanted == SSL_ERROR_ZERO_RETURN) return 0;
      if (wanted != SSL_ERROR_WANT_READ && wanted != SSL_ERROR_WANT_WRITE) return -1;
      if (!waitFor(sock_, wanted == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT,
                   std::min(readTimeout_, remaining(deadline_))))
        return -1;
    }
  }

  // Reads what the socket has into the empty buffer; 0 at its end, -1 on an
  // error, the deadline or the request's bound.
  ssize_t fill() {
    if (bytesLeft_ == 0) {
      fault_ = "request larger than " + std::to_string(guards_.requestBytes) + " bytes";
      return -1;
    }
    const bool pending = ssl_ && SSL_pending(ssl_.get()) > 0;
    if (!pending && !waitFor(sock_, POLLIN, std::min(readTimeout_, remaining(deadline_)))) {
      // Either bound ends a request in the middle; the log says which.
      if (Clock::now() >= deadline_)
        fault_ =
            "request not complete within " + std::to_string(guards_.requestTimeout.count()) + " ms";
      else
        fault_ = "no byte of the request within " + std::to_string(readTimeout_.count()) + " ms";
      return -1;
    }
    const ssize_t n = receive();
    begin_ = 0;
    end_ = n > 0 ? static_cast<std::size_t>(n) : 0;
    bytesLeft_ -= end_;
    return n;
  }

  socket_t sock_;
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl_{nullptr, SSL_free};  // HTTPS only
  std::chrono::milliseconds readTimeout_, writeTimeout_;
  std::string remoteIp_, localIp_;
  int remotePort_ = 0, localPort_ = 0;
  std::array<char, 4096> buffer_{};
  std::size_t begin_ = 0, end_ = 0;
  HttpGuards guards_;
  Clock::time_point deadline_ = Clock::time_point::max();
  std::size_t bytesLeft_ = SIZE_MAX;
  std::string fault_;
};

bool GuardedHttpServer::process_and_close_socket(socket_t sock) {
  Connection connection(sock, millisOf(read_timeout_sec_, read_timeout_usec_),
                        millisOf(write_timeout_sec_, write_timeout_usec_), guards_.tls.get());
  bool served = false;
  if (peers_.take(connection.peer())) {
    if (connection.handshake(guards_.requestTimeout))
      served = serve(connection);
    else
      toolsupport::logLine("tav-console: closed the connection of " + connection.peerWithPort() +
                           ": " + connection.fault());
    peers_.give(connection.peer());
  } else if (!guards_.tls) {
    // A socket just accepted takes this at once, or the peer misses it.
    const std::string body = "too many connections from " + connection.peer() + "\n";
    const std::string busy =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    (void)::send(sock, busy.data(), busy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return served;
}

// The library's keep-alive loop, with every request bounded in time and size.
bool GuardedHttpServer::serve(Connection& connection) {
  const auto idle = std::chrono::seconds(keep_alive_timeout_sec_);
  bool served = false;
  for (std::size_t left = keep_alive_max_count_; left > 0; --left) {
    if (!connection.awaitRequest(idle, [this] { return !running(); })) break;
    connection.beginRequest(guards_);
    bool closed = false;
    served = process_request(connection, left == 1, closed, nullptr);
    if (!connection.fault().empty())
      toolsupport::logLine("tav-console: closed the connection of " + connection.peerWithPort() +
                           ": " + connection.fault());
    if (!served || closed || !connection.fault().empty()) break;
  }
  return served;
}

}  // namespace tav::console
