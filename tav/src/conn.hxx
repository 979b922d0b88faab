// One TCP connection: framed reading, bounded coalescing output, heartbeats
// and the write time-out. Everything here runs on the network thread except
// send() and close(), which any thread may call.
//
// Output. When the line is idle (nothing being written and the last write
// longer ago than kBurstGap), a send writes at once from the calling thread
// (non-blocking). A send that follows another write closely with nothing
// received since is appended to one pending buffer that the network thread
// writes as a whole, together with everything sent meanwhile. So a stream
// leaves in few large writes while a lone send (a command), an answer to
// what the peer sent (a reply, the next request of a round trip) and a large
// frame (kLargeFrame) are on the wire without a thread switch.
//
// Bounds. Output waits in two buffers: the one being written and the one
// filling. Updates are offered (offerUpdate): they are queued only while the
// filling buffer holds less than half a window (kWindow) less kSlack, else
// refused as Full, so that the caller can conflate or wait; once a write has taken the
// filling buffer, onDrained tells it. A streaming subscriber therefore costs
// this process about one window. Other frames (control frames,
// commands, RPC answers) are never refused for the window: they may go beyond
// it up to kMaxPending, and a send beyond that closes the connection ("output
// overflow"). A write that makes no progress for the write time-out closes
// it as well.
//
// Liveness. Each side sends a Ping when it sent nothing for kPingInterval and
// closes the connection when it received nothing for kDeadAfter: a peer whose
// host vanished is noticed within kDeadAfter plus one tick (7 s).
//
// Its times and its tick come from the runtime's time source (clock.hxx).
//
// TLS. Over a TLS stream (stream.hxx) every write is made by the network
// thread, which owns the TLS state; output queued before the handshake is
// done waits for it. An accepted TLS connection's handshake counts against the
// handshake time-out like a peer that has not sent its Hello yet. A plain
// peer meeting a TLS one, and the other way round, is told apart from bad
// input and said so in the line that closes the connection.
#ifndef TAV_SRC_CONN_HXX
#define TAV_SRC_CONN_HXX

#include <pthread.h>

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "clock.hxx"
#include "input_guard.hxx"
#include "stream.hxx"
#include "wire.hxx"

namespace tav {

// A mutex that spins briefly before it sleeps (glibc's adaptive kind). The
// output lock is held for a copy of one frame at a time: a thread that finds
// it taken gets it within the spin, instead of sleeping and being woken by
// the holder, which on few cores then gives its core away.
class SpinningMutex {
 public:
  SpinningMutex();
  ~SpinningMutex();
  SpinningMutex(const SpinningMutex&) = delete;
  SpinningMutex& operator=(const SpinningMutex&) = delete;
  void lock();
  void unlock();

 private:
  pthread_mutex_t mutex_;
};

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  using Clock = std::chrono::steady_clock;
  // Output an update stream may keep waiting per connection (both buffers).
  static constexpr std::size_t kWindow = 1u << 20;
  static constexpr std::size_t kSlack = 64u << 10;
  // Updates are refused once the filling buffer holds this much: one more
  // frame of up to kSlack still fits into its half of the window.
  static constexpr std::size_t kFillBound = kWindow / 2 - kSlack;
  // Hard bound for frames that are never refused for the window.
  static constexpr std::size_t kMaxPending = 32u << 20;
  static constexpr auto kPingInterval = std::chrono::seconds(2);
  static constexpr auto kDeadAfter = std::chrono::seconds(6);
  static constexpr auto kBurstGap = std::chrono::milliseconds(1);
  // A frame this large is written at once whenever the line is idle: its
  // write costs little beside its copy, and batching it would only hold it.
  static constexpr std::size_t kLargeFrame = 16u << 10;

  // Called on the network thread. onFrame returns false after it closed the
  // connection. onClosed runs once, after the socket is closed. onDrained
  // (optional) runs when the output that had filled the window has fallen to
  // half of it.
  struct Events {
    std::function<bool(wire::Msg, const wire::Bytes&)> onFrame;
    std::function<void(const std::string& reason)> onClosed;
    std::function<void()> onDrained;
  };
  enum class Offer { Queued, Full, Closed };

  // An accepted socket: plain or TLS as the process's settings say, its TLS
  // handshake (as the accepting side) run by start(limits).
  Conn(asio::ip::tcp::socket socket, Events events);
  // A stream this process connected (connectTo), handshaken already.
  Conn(Stream stream, Events events);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Applies the socket settings and starts reading and the heartbeat; on the
  // network thread.
  void start();
  // The same, for a connection a daemon accepted: with the bounds on its
  // input (frame sizes, handshake and frame time-outs, shared budget).
  void start(const InputLimits& limits);
  // The peer identified itself (network thread): the handshake deadline ends
  // and the frame limit for identified peers holds.
  void identified();
  // Queues one frame (or a frame in two pieces). false when closed or when
  // this send overflowed the output bound (the connection then closes).
  bool send(const std::vector<std::uint8_t>& frame) { return send(frame.data(), frame.size()); }
  bool send(const std::uint8_t* data, std::size_t size, const std::uint8_t* tail = nullptr,
            std::size_t tailSize = 0);
  // Queues one update frame (head and body) unless the window is full: then
  // Full, and onDrained follows once there is room again.
  Offer offerUpdate(const std::uint8_t* head, std::size_t headSize, const std::uint8_t* body,
                    std::size_t bodySize);
  // Whether an update would be queued now; when not, onDrained follows.
  bool hasRoom();
  // How long the output has waited without any progress (zero when idle).
  Clock::duration stalledFor();
  // Closes from any thread; reason goes to onClosed (and to stderr when
  // logged is true).
  void close(const std::string& reason, bool logged = false);
  void resumeReading();
  // Drops the event handlers (and what they hold) without closing; only
  // while the network thread no longer runs, at process end.
  void detachEvents() { events_ = Events{}; }
  // Closes the socket at once without telling anyone (no onClosed): the
  // library is stopping. On the network thread.
  void abandon();
  bool isClosed();
  // Nothing written is waiting in this process (closed counts as idle).
  bool outputIdle();
  // "address:port" of the peer.
  const std::string& peer() const { return peer_; }
  asio::ip::address remoteAddress() const { return remote_; }
  asio::ip::address localAddress() const { return local_; }
  // The subject common name of the peer's certificate: known before any
  // frame of the peer is handled; "" on a plain link. Stable afterwards, so
  // any thread may read it once a frame of the connection was handled.
  const std::string& peerIdentity() const { return stream_.peerIdentity(); }
  bool secure() const { return stream_.secure(); }

 private:
  void readSome();
  // The TLS handshake of an accepted connection, then reading.
  void acceptTls();
  void onTlsAccepted(const std::string& failure);
  // The first bytes of an accepted TLS connection are no TLS: the plain peer
  // is told with an alert it recognises, and the connection closed.
  void refusePlain();
  // A plain connection whose peer's first bytes are a TLS record.
  bool tlsPeerOnPlain(std::size_t n);
  // Closes a link refused for TLS, said once (reportTlsRefusal).
  void refused(const std::string& reason);
  // Reads on unless the dispatcher is overloaded (then parks).
  void readOn();
  void waitForBudget(std::size_t bytes);
  void onBudgetGranted(std::size_t bytes);
  void onRead(const std::error_code& error, std::size_t n);
  void writeSome();
  void onWritten(const std::error_code& error, std::size_t n);
  void startWriteOnNetwork();
  void tick();
  // Nothing came for kDeadAfter and nothing waits unread in the socket.
  bool silent(Clock::time_point now);
  void closeNow(const std::string& reason, bool logged);
  bool deferLocked(Clock::time_point now);
  void wroteLocked(Clock::time_point now);
  std::size_t waitingLocked() const { return pending_.size() + inflight_.size() - inflightDone_; }
  void reserveLocked(std::size_t more);
  Offer queueLocked(const std::uint8_t* data, std::size_t size, const std::uint8_t* tail,
                    std::size_t tailSize, bool windowed);
  bool writeDirect(const std::uint8_t* data, std::size_t size, const std::uint8_t* tail,
                   std::size_t tailSize, std::size_t& written);

  Stream stream_;
  TimeSource& time_;
  std::unique_ptr<Timer> ticker_;
  Events events_;
  wire::FrameDecoder decoder_;
  InputGuard input_;
  std::vector<std::uint8_t> readBuffer_;
  std::string peer_;
  asio::ip::address remote_;
  asio::ip::address local_;
  bool reading_ = false;
  bool waitingBudget_ = false;  // stopped reading until the input budget has room
  bool closedOnNetwork_ = false;
  bool accepted_ = false;  // a daemon accepted it (else this process connected)
  Clock::time_point lastReceived_;
  std::atomic<std::uint64_t> reads_{0};  // completed reads (network thread)

  SpinningMutex outMu_;  // guards everything below
  bool closed_ = false;
  bool writing_ = false;
  std::vector<std::uint8_t> pending_;
  std::atomic<std::size_t> filling_{0};  // pending_.size(), for hasRoom without the lock
  std::vector<std::uint8_t> inflight_;
  std::size_t inflightDone_ = 0;
  Clock::time_point lastSent_;
  Clock::time_point lastProgress_;
  Clock::time_point lastWrite_;
  std::uint64_t readsAtWrite_ = 0;  // reads_ at the last write
  bool drainWanted_ = false;        // an offer was refused: tell onDrained
  bool handshaking_ = false;        // accepted TLS: nothing is written before its handshake
};

// Decodes a frame from the peer as M; one that does not make an M closes the
// connection with one line.
template <class M>
bool decodeOr(const wire::Bytes& payload, M& message, Conn& conn) {
  if (wire::decode(payload, message)) return true;
  conn.close(std::string("malformed ") + M::label + " frame", true);
  return false;
}

// Decodes a frame as the message of the list that its type names and hands
// it to handle; a handle that can close the connection returns bool, false
// once it did. A malformed frame, or one of a type the list does not hold,
// closes the connection. Returns false when it is closed.
template <class List, class Handle>
bool handleFrame(List list, wire::Msg type, const wire::Bytes& payload, Conn& conn,
                 Handle&& handle) {
  return wire::forType(
      list, type,
      [&](auto message) {
        typename decltype(message)::type decoded;
        if (!decodeOr(payload, decoded, conn)) return false;
        if constexpr (std::is_void_v<decltype(handle(decoded))>) {
          handle(decoded);
          return true;
        } else {
          return handle(decoded);
        }
      },
      [&] {
        conn.close(std::string("unexpected ") + wire::typeName(type) + " frame", true);
        return false;
      });
}

// Connects to host:port with a time-out (3 s, the TLS handshake included
// when the process's settings ask for TLS); calls done on the network thread
// with the connected stream or an error text (a TLS failure is also logged,
// naming the peer).
void connectTo(const std::string& host, std::uint16_t port,
               std::function<void(std::unique_ptr<Stream>, const std::string&)> done);

}  // namespace tav

#endif
