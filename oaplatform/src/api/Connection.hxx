#pragma once
// The manager's TCP connection to the event manager, driven by the caller's
// thread: nothing happens between calls. Outgoing frames are written at once
// as far as the socket takes them; the rest waits in a buffer that every
// poll() drains. Once more than kMaxUnsent bytes wait, send() blocks until
// the buffer is below that again (the event manager reads continuously, and
// arriving bytes are buffered meanwhile, so this cannot deadlock).

#include <chrono>
#include <string>

#include "core/Protocol.hxx"

namespace oa::api {

// Makes the poll of the manager's connection return early: the one waiting
// now, or else the next one. Safe from any thread (the process's other
// threads use it to cut the manager thread's dispatch wait short).
void wakeConnectionPoll();

class Connection {
 public:
  static constexpr std::size_t kMaxUnsent = 4u << 20;

  Connection() = default;
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Connects within the timeout; false with a reason.
  bool open(const std::string& host, int port, std::chrono::milliseconds timeout,
            std::string& error);
  void close();
  bool isOpen() const { return fd_ >= 0; }

  // Queues a frame; false when the connection is closed (or closes meanwhile).
  bool send(const std::string& frame);
  // Waits up to `timeout` for bytes to arrive, sends what it can, reads what
  // arrived. False when the connection closed.
  bool poll(std::chrono::milliseconds timeout);
  // True once after a poll that wakeConnectionPoll ended (or found woken).
  bool takeWoken() {
    const bool woken = woken_;
    woken_ = false;
    return woken;
  }
  // The next complete frame read so far.
  wire::FrameBuffer::Result next(wire::Frame& frame) { return frames_.next(frame); }

 private:
  bool pump(int timeoutMs);
  bool readAvailable();
  bool writeAvailable();

  int fd_ = -1;
  bool woken_ = false;
  std::string unsent_;
  wire::FrameBuffer frames_{wire::kMaxEventFrame};
};

}  // namespace oa::api
