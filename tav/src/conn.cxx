#include "conn.hxx"

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "runtime.hxx"
#include "tls.hxx"

namespace tav {

namespace {

constexpr std::size_t kReadChunk = 64u << 10;

std::string describe(const asio::ip::tcp::endpoint& endpoint) {
  return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

// Errors are ignored: a socket that refuses an option still works with the system's value. A
// configured size of zero or less leaves the kernel's buffer size alone.
void applySocketSettings(asio::ip::tcp::socket& socket) {
  std::error_code ignored;
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  Settings& settings = runtime().settings();
  if (settings.readBufferSize > 0)
    socket.set_option(asio::socket_base::receive_buffer_size(settings.readBufferSize), ignored);
  if (settings.writeBufferSize > 0)
    socket.set_option(asio::socket_base::send_buffer_size(settings.writeBufferSize), ignored);
}

}  // namespace

SpinningMutex::SpinningMutex() {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  // This kind is not recursive: a thread that locks it again while holding it deadlocks, so event
  // handlers must run with outMu_ released.
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP);
  pthread_mutex_init(&mutex_, &attributes);
  pthread_mutexattr_destroy(&attributes);
}

SpinningMutex::~SpinningMutex() { pthread_mutex_destroy(&mutex_); }
void SpinningMutex::lock() { pthread_mutex_lock(&mutex_); }
void SpinningMutex::unlock() { pthread_mutex_unlock(&mutex_); }

Conn::Conn(asio::ip::tcp::socket socket, Events events)
    : Conn(Stream::accepted(std::move(socket)), std::move(events)) {
  accepted_ = true;
  handshaking_ = stream_.secure();
}

Conn::Conn(Stream stream, Events events)
    : stream_(std::move(stream)),
      time_(runtime().time()),
      ticker_(time_.timer()),
      events_(std::move(events)) {
  std::error_code error;
  auto remote = stream_.tcp().remote_endpoint(error);
  if (!error) {
    peer_ = describe(remote);
    remote_ = remote.address();
  }
  auto local = stream_.tcp().local_endpoint(error);
  if (!error) local_ = local.address();
  lastReceived_ = lastSent_ = lastProgress_ = time_.now();
}

Conn::~Conn() = default;

void Conn::start(const InputLimits& limits) {
  decoder_.setMaxPayload(input_.start(limits, time_.now()));
  TlsSettings& tls = TlsSettings::process();
  if (tls.mode() == TlsSettings::Mode::Broken) {
    close(tls.problem(), true);
    return;
  }
  if (!stream_.secure()) {
    start();
    return;
  }
  applySocketSettings(stream_.tcp());
  readBuffer_.resize(kReadChunk);
  tick();
  acceptTls();
}

// A TLS connection starts with a handshake record; anything else is a plain
// peer, which the handshake would only call a wrong version.
void Conn::acceptTls() {
  stream_.tcp().async_wait(
      asio::socket_base::wait_read, [self = shared_from_this()](const std::error_code& error) {
        if (self->closedOnNetwork_) return;
        if (error) {
          self->closeNow(error.message(), false);
          return;
        }
        constexpr unsigned char kHandshakeRecord = 0x16;
        unsigned char first = 0;
        ssize_t n = ::recv(self->stream_.tcp().native_handle(), &first, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
          self->acceptTls();
          return;
        }
        if (n <= 0) {
          self->closeNow(n == 0 ? "closed by peer" : std::strerror(errno), false);
          return;
        }
        if (first != kHandshakeRecord) {
          self->refusePlain();
          return;
        }
        self->stream_.handshake(Stream::Role::server, [self](const std::string& failure) {
          self->onTlsAccepted(failure);
        });
      });
}

void Conn::onTlsAccepted(const std::string& failure) {
  if (closedOnNetwork_) return;
  if (!failure.empty()) {
    refused(kTlsRefused + failure);
    return;
  }
  bool write = false;
  {
    std::lock_guard<SpinningMutex> g(outMu_);
    handshaking_ = false;
    write = writing_ && !closed_;
  }
  lastReceived_ = time_.now();
  if (write) startWriteOnNetwork();
  readSome();
}

void Conn::refusePlain() {
  // What the peer sent is read first: a close over unread bytes resets the
  // connection, and the alert would be lost with it.
  int fd = stream_.tcp().native_handle();
  std::array<unsigned char, 4096> sink{};
  for (int reads = 0; reads < 16 && ::recv(fd, sink.data(), sink.size(), MSG_DONTWAIT) > 0;
       ++reads) {
  }
  // A fatal protocol-version alert: the plain peer's reader knows a TLS record.
  constexpr std::array<unsigned char, 7> kAlert = {0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x46};
  [[maybe_unused]] ssize_t sent =
      ::send(fd, kAlert.data(), kAlert.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  refused(std::string(kTlsRefused) +
          "the peer is plain (no TLS handshake) and this process requires TLS");
}

bool Conn::tlsPeerOnPlain(std::size_t n) {
  if (stream_.secure() || reads_.load(std::memory_order_relaxed) != 0 ||
      !looksLikeTls(readBuffer_.data(), n))
    return false;
  refused(std::string(kTlsRefused) +
          "the peer speaks TLS and this process is plain (no TAV_TLS_* settings)");
  return true;
}

void Conn::refused(const std::string& reason) {
  reportTlsRefusal(peer_, remote_, reason, !accepted_);
  closeNow(reason, false);
}

void Conn::identified() { decoder_.setMaxPayload(input_.identified()); }

void Conn::start() {
  applySocketSettings(stream_.tcp());
  readBuffer_.resize(kReadChunk);
  readSome();
  tick();
}

void Conn::readSome() {
  reading_ = true;
  stream_.readSome(asio::buffer(readBuffer_),
                   [self = shared_from_this()](const std::error_code& error, std::size_t n) {
                     self->onRead(error, n);
                   });
}

void Conn::onRead(const std::error_code& error, std::size_t n) {
  reading_ = false;
  if (closedOnNetwork_) return;
  if (error) {
    if (error == asio::error::eof || error == asio::ssl::error::stream_truncated) {
      closeNow("closed by peer", false);
    } else if (error.category() == asio::error::get_ssl_category()) {
      // A TLS 1.3 client learns only here that its certificate was refused.
      refused(kTlsRefused + tlsFailure(stream_.ssl(), error));
    } else {
      closeNow(error.message(), false);
    }
    return;
  }
  if (tlsPeerOnPlain(n)) return;
  lastReceived_ = time_.now();
  reads_.fetch_add(1, std::memory_order_relaxed);
  std::string broken =
      decoder_.feed(readBuffer_.data(), n, [this](wire::Msg type, const wire::Bytes& payload) {
        return events_.onFrame(type, payload);
      });
  std::optional<std::size_t> wait;
  if (broken.empty())
    broken = input_.afterFeed(decoder_.buffered(), decoder_.frameSize(), decoder_.frames(),
                              lastReceived_, wait);
  if (!broken.empty()) {
    closeNow(broken, true);
    return;
  }
  if (isClosed()) return;
  if (wait)
    waitForBudget(*wait);
  else
    readOn();
}

void Conn::readOn() {
  if (runtime().dispatcher().overloaded())
    runtime().dispatcher().parkReader(weak_from_this());
  else
    readSome();
}

// The frame begun (or the frames completed) would take the input of all
// connections over the budget: nothing more is read until there is room,
// so TCP slows the peer instead of this process holding its frame.
void Conn::waitForBudget(std::size_t bytes) {
  waitingBudget_ = true;
  input_.waitForBudget(bytes, [weak = weak_from_this(), bytes] {
    auto self = weak.lock();
    if (!self) return false;
    asio::post(self->stream_.tcp().get_executor(), [self, bytes] { self->onBudgetGranted(bytes); });
    return true;
  });
}

void Conn::onBudgetGranted(std::size_t bytes) {
  waitingBudget_ = false;
  input_.granted(bytes, time_.now());
  if (closedOnNetwork_) {
    input_.release();
    return;
  }
  if (!reading_) readOn();
}

void Conn::resumeReading() {
  asio::post(stream_.tcp().get_executor(), [self = shared_from_this()] {
    if (!self->closedOnNetwork_ && !self->reading_ && !self->waitingBudget_) self->readSome();
  });
}

bool Conn::isClosed() {
  std::lock_guard<SpinningMutex> g(outMu_);
  return closed_;
}

bool Conn::outputIdle() {
  std::lock_guard<SpinningMutex> g(outMu_);
  return closed_ || !writing_;
}

bool Conn::writeDirect(const std::uint8_t* data, std::size_t size, const std::uint8_t* tail,
                       std::size_t tailSize, std::size_t& written) {
  iovec pieces[2] = {{const_cast<std::uint8_t*>(data), size},
                     {const_cast<std::uint8_t*>(tail), tailSize}};
  msghdr message{};
  message.msg_iov = pieces;
  message.msg_iovlen = tailSize > 0 ? 2 : 1;
  for (;;) {
    ssize_t n = ::sendmsg(stream_.tcp().native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      written = static_cast<std::size_t>(n);
      return true;
    }
    if (errno == EINTR) continue;
    written = 0;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

// A send is deferred to the network thread when it follows the last write
// closely and nothing came from the peer since: it is part of a burst, which
// then leaves in few large writes. A lone send, and one that answers what the
// peer sent (a reply, the next request of a round trip), is written at once.
bool Conn::deferLocked(Clock::time_point now) {
  // With the last write at 0 ms and nothing read since, a send at 0.4 ms is deferred and one at 1
  // ms is not.
  return now - lastWrite_ < kBurstGap && reads_.load(std::memory_order_relaxed) == readsAtWrite_;
}

void Conn::wroteLocked(Clock::time_point now) {
  lastSent_ = lastWrite_ = now;
  readsAtWrite_ = reads_.load(std::memory_order_relaxed);
}

bool Conn::send(const std::uint8_t* data, std::size_t size, const std::uint8_t* tail,
                std::size_t tailSize) {
  runtime().dispatcher().noteSent();
  std::lock_guard<SpinningMutex> g(outMu_);
  return queueLocked(data, size, tail, tailSize, false) == Offer::Queued;
}

Conn::Offer Conn::offerUpdate(const std::uint8_t* head, std::size_t headSize,
                              const std::uint8_t* body, std::size_t bodySize) {
  runtime().dispatcher().noteSent();
  std::lock_guard<SpinningMutex> g(outMu_);
  return queueLocked(head, headSize, body, bodySize, true);
}

bool Conn::hasRoom() {
  // The network thread only ever empties the filling buffer: a stale size
  // errs on the side of asking under the lock.
  if (filling_.load(std::memory_order_relaxed) < kFillBound) return true;
  std::lock_guard<SpinningMutex> g(outMu_);
  // A closed connection answers true, so the caller goes on to an offer that returns Closed
  // instead of waiting for an onDrained that will not come.
  if (closed_ || pending_.size() < kFillBound) return true;
  // Set under the same lock as the size test, so no drain can slip in between. A non-empty
  // pending_ on an open connection implies writing_, so a completion that looks at this flag is
  // still to come.
  drainWanted_ = true;
  return false;
}

Conn::Clock::duration Conn::stalledFor() {
  std::lock_guard<SpinningMutex> g(outMu_);
  if (closed_ || !writing_) return Clock::duration::zero();
  return time_.now() - lastProgress_;
}

Conn::Offer Conn::queueLocked(const std::uint8_t* data, std::size_t size, const std::uint8_t* tail,
                              std::size_t tailSize, bool windowed) {
  if (closed_) return Offer::Closed;
  // While a write is in flight the clock is not needed: the frame queues,
  // and the write's completion stamps the times.
  Clock::time_point now = writing_ ? Clock::time_point() : time_.now();
  std::size_t written = 0;
  // The TLS state belongs to the network thread: there every frame queues.
  if (!writing_ && !stream_.secure() && (size + tailSize >= kLargeFrame || !deferLocked(now))) {
    if (!writeDirect(data, size, tail, tailSize, written)) {
      closed_ = true;
      asio::post(stream_.tcp().get_executor(),
                 [self = shared_from_this(), reason = std::string(std::strerror(errno))] {
                   self->closeNow("write failed: " + reason, false);
                 });
      return Offer::Closed;
    }
    wroteLocked(now);
    if (written == size + tailSize) return Offer::Queued;
  } else if (windowed && pending_.size() >= kFillBound) {
    drainWanted_ = true;
    return Offer::Full;
  } else if (waitingLocked() + size + tailSize > kMaxPending) {
    closed_ = true;
    asio::post(stream_.tcp().get_executor(),
               [self = shared_from_this()] { self->closeNow("output overflow", true); });
    return Offer::Closed;
  }
  reserveLocked(size + tailSize - written);
  if (written < size) {
    pending_.insert(pending_.end(), data + written, data + size);
    written = 0;
  } else {
    written -= size;
  }
  pending_.insert(pending_.end(), tail + written, tail + tailSize);
  filling_.store(pending_.size(), std::memory_order_relaxed);
  if (!writing_) {
    writing_ = true;
    lastSent_ = lastProgress_ = now;
    asio::post(stream_.tcp().get_executor(),
               [self = shared_from_this()] { self->startWriteOnNetwork(); });
  }
  return Offer::Queued;
}

// Grows the pending buffer by doubling, but not past half a window unless
// the frames need it: the two buffers together then stay within one window
// (frames up to kSlack), which is what a streaming subscriber costs. Frames
// that are never refused for the window (a server registering all its names,
// a client asking for all its look-ups again) go on doubling up to the hard
// bound: growing by each frame's size would copy the buffer once per frame.
void Conn::reserveLocked(std::size_t more) {
  std::size_t need = pending_.size() + more;
  if (need <= pending_.capacity()) return;
  std::size_t bound = need <= kWindow / 2 ? kWindow / 2 : kMaxPending;
  std::size_t grown = std::min(2 * pending_.capacity(), bound);
  pending_.reserve(std::max(need, grown));
}

void Conn::startWriteOnNetwork() {
  {
    std::lock_guard<SpinningMutex> g(outMu_);
    if (closed_ || handshaking_) return;  // after the handshake, its end starts the write
    inflight_.swap(pending_);
    pending_.clear();
    filling_.store(0, std::memory_order_relaxed);
    inflightDone_ = 0;
  }
  writeSome();
}

void Conn::writeSome() {
  stream_.writeSome(
      asio::buffer(inflight_.data() + inflightDone_, inflight_.size() - inflightDone_),
      [self = shared_from_this()](const std::error_code& error, std::size_t n) {
        self->onWritten(error, n);
      });
}

void Conn::onWritten(const std::error_code& error, std::size_t n) {
  if (error) {
    closeNow("write failed: " + error.message(), false);
    return;
  }
  bool drained = false;
  bool more = true;
  {
    std::lock_guard<SpinningMutex> g(outMu_);
    if (closed_) return;
    auto now = time_.now();
    lastProgress_ = now;
    // A write may take only part of the buffer; the next writeSome continues from this offset.
    inflightDone_ += n;
    if (inflightDone_ == inflight_.size()) {
      if (pending_.empty()) {
        writing_ = false;
        wroteLocked(now);
        inflight_.clear();
        inflightDone_ = 0;
        more = false;
      } else {
        inflight_.swap(pending_);
        pending_.clear();
        filling_.store(0, std::memory_order_relaxed);
        inflightDone_ = 0;
      }
    }
    // Tested at each completion, since startWriteOnNetwork may have emptied the buffer after a
    // refusal without looking at the flag.
    if (drainWanted_ && pending_.size() < kFillBound) {
      drainWanted_ = false;
      drained = true;
    }
  }
  // What onDrained queues joins the pending buffer (or starts a write of
  // its own when the line went idle).
  if (drained && events_.onDrained) events_.onDrained();
  // more was settled before onDrained ran. If the line had gone idle, a frame queued there posts
  // its own write, and starting one here too would put two on the socket.
  if (more) writeSome();
}

// A busy or late network thread (a loaded machine) may not have read what
// the peer sent: bytes waiting in the socket show the peer is alive.
bool Conn::silent(Clock::time_point now) {
  if (now - lastReceived_ <= kDeadAfter) return false;
  std::error_code error;
  return stream_.tcp().available(error) == 0 || error;
}

void Conn::tick() {
  auto now = time_.now();
  if (silent(now)) {
    closeNow("peer silent for 6 s", true);
    return;
  }
  std::string late = input_.check(now);
  if (!late.empty()) {
    closeNow(late, true);
    return;
  }
  bool ping = false;
  {
    std::lock_guard<SpinningMutex> g(outMu_);
    if (closed_) return;
    int timeout = runtime().settings().writeTimeout;
    if (writing_ && timeout > 0 && now - lastProgress_ > std::chrono::seconds(timeout)) {
      closed_ = true;
      asio::post(stream_.tcp().get_executor(), [self = shared_from_this(), timeout] {
        self->closeNow("no output progress for " + std::to_string(timeout) + " s (write time-out)",
                       true);
      });
      return;
    }
    ping = !writing_ && now - lastSent_ >= kPingInterval;
  }
  if (ping) {
    std::vector<std::uint8_t> frame;
    wire::encode(frame, wire::Ping{});
    send(frame);
  }
  ticker_->expireAfter(std::chrono::seconds(1), [self = shared_from_this()] { self->tick(); });
}

void Conn::close(const std::string& reason, bool logged) {
  {
    std::lock_guard<SpinningMutex> g(outMu_);
    closed_ = true;
  }
  asio::post(stream_.tcp().get_executor(),
             [self = shared_from_this(), reason, logged] { self->closeNow(reason, logged); });
}

void Conn::closeNow(const std::string& reason, bool logged) {
  if (closedOnNetwork_) return;
  closedOnNetwork_ = true;
  {
    std::lock_guard<SpinningMutex> g(outMu_);
    closed_ = true;
    pending_.clear();
    filling_.store(0, std::memory_order_relaxed);
  }
  ticker_->cancel();
  input_.release();
  std::error_code ignored;
  stream_.tcp().shutdown(asio::socket_base::shutdown_both, ignored);
  stream_.tcp().close(ignored);
  if (logged) logPeerError(peer_ + ": " + reason + "; connection closed");
  auto onClosed = std::move(events_.onClosed);
  events_ = Events{};
  if (onClosed) onClosed(reason);
}

void Conn::abandon() {
  detachEvents();
  closeNow("library stopped", false);
}

namespace {

struct Connecting {
  Connecting(asio::io_context& io, TimeSource& time)
      : resolver(io), socket(io), timer(time.timer()) {}
  asio::ip::tcp::resolver resolver;
  asio::ip::tcp::socket socket;
  std::unique_ptr<Stream> stream;  // once connected
  std::unique_ptr<Timer> timer;
  std::string peer;
  asio::ip::address address;
  bool finished = false;
  std::function<void(std::unique_ptr<Stream>, const std::string&)> done;

  void finish(const std::string& error) {
    if (finished) return;
    finished = true;
    timer->cancel();
    if (!error.empty()) {
      std::error_code ignored;
      resolver.cancel();
      socket.close(ignored);
      if (stream) stream->tcp().close(ignored);
      done(nullptr, error);
      return;
    }
    if (!stream) stream = std::make_unique<Stream>(std::move(socket));
    done(std::move(stream), {});
  }

  void connected(TlsSettings& tls, const std::shared_ptr<Connecting>& self) {
    if (!tls.secure()) {
      finish({});
      return;
    }
    std::error_code ignored;
    auto remote = socket.remote_endpoint(ignored);
    address = remote.address();
    peer = address.to_string() + ":" + std::to_string(remote.port());
    stream = std::make_unique<Stream>(std::move(socket), tls.context());
    stream->handshake(Stream::Role::client, [self](const std::string& failure) {
      if (failure.empty() || self->finished) {
        self->finish({});
        return;
      }
      const std::string reason = kTlsRefused + failure;
      reportTlsRefusal(self->peer, self->address, reason, true);
      self->finish(reason);
    });
  }
};

}  // namespace

void connectTo(const std::string& host, std::uint16_t port,
               std::function<void(std::unique_ptr<Stream>, const std::string&)> done) {
  auto state = std::make_shared<Connecting>(runtime().io(), runtime().time());
  state->done = std::move(done);
  asio::post(runtime().io(), [state, host, port] {
    TlsSettings& tls = TlsSettings::process();
    if (tls.mode() == TlsSettings::Mode::Broken) {
      state->finish(tls.problem());
      return;
    }
    state->timer->expireAfter(std::chrono::seconds(3), [state] {
      state->finish(state->stream ? std::string(kTlsRefused) + "handshake time-out"
                                  : std::string("connect time-out"));
    });
    state->resolver.async_resolve(
        host, std::to_string(port),
        [state, &tls](const std::error_code& error,
                      const asio::ip::tcp::resolver::results_type& results) {
          if (error) {
            state->finish(error.message());
            return;
          }
          asio::async_connect(state->socket, results,
                              [state, &tls](const std::error_code& connectError, const auto&) {
                                if (connectError)
                                  state->finish(connectError.message());
                                else
                                  state->connected(tls, state);
                              });
        });
  });
}

}  // namespace tav
