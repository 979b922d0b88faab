// The raw TCP baselines: length-prefixed messages over blocking sockets with
// TCP_NODELAY, sent with one write each or packed into 64 KiB writes, and a
// one-write ping-pong.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <testsupport/process.hxx>

#include "bench_roles.hxx"

namespace tavbench {

namespace {

// A coalesced batch is written out before it would pass this size. A message that is larger on its
// own still goes out whole, as a batch of one.
constexpr std::size_t kCoalesce = 64 * 1024;

void noDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void writeAll(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL makes a write to a closed connection return an error instead of raising
    // SIGPIPE, so the throw below is reached. A send may take only part of the bytes, hence the
    // loop.
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("raw send failed");
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Returns true only when all size bytes have arrived, however TCP split them. End of stream and
// errors both give false, and data may then be partly filled.
bool readAll(int fd, std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::recv(fd, data, size, 0);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

int listenAny(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 4) != 0)
    throw std::runtime_error("raw listen failed");
  // The bind left the port at zero, so the kernel chose a free one; getsockname reads it back for
  // the caller to announce.
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

int connectLoopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    throw std::runtime_error("raw connect failed");
  noDelay(fd);
  return fd;
}

int acceptOne(int listener) {
  int fd = accept(listener, nullptr, nullptr);
  // One connection is all a helper serves. Closing the listener does not touch the accepted
  // socket.
  close(listener);
  noDelay(fd);
  return fd;
}

// A helper started with a role; it prints "port N" when it listens.
struct Helper {
  std::unique_ptr<testsupport::Process> process;
  std::uint16_t port = 0;
};

Helper startHelper(std::vector<std::string> args) {
  Helper helper;
  helper.process = std::make_unique<testsupport::Process>(helperArgs(std::move(args)));
  if (!helper.process->waitFor("port ")) throw std::runtime_error("helper did not start");
  std::string out = helper.process->out();
  // With the output "port 40123", find gives 0 and the text from index 5 is "40123"; stoi stops at
  // the line feed after it.
  helper.port = static_cast<std::uint16_t>(std::stoi(out.substr(out.find("port ") + 5)));
  return helper;
}

// Appends message seq with its 4-byte length.
void appendMessage(std::vector<std::uint8_t>& out, std::size_t size, std::uint64_t seq) {
  // The length travels in host byte order, which suits two processes on one machine. A size of 0
  // would look like the end marker to the sink.
  auto length = static_cast<std::uint32_t>(size);
  std::size_t at = out.size();
  out.resize(at + 4 + size);
  std::memcpy(out.data() + at, &length, 4);
  fillMessage(out.data() + at + 4, size, seq);
}

}  // namespace

Throughput rawStream(std::size_t size, int receivers, bool coalesce) {
  std::vector<Helper> helpers;
  std::vector<int> fds;
  for (int i = 0; i < receivers; ++i) {
    helpers.push_back(startHelper({"raw-sink", std::to_string(size)}));
    fds.push_back(connectLoopback(helpers.back().port));
  }
  std::vector<std::uint8_t> buffer;
  buffer.reserve(kCoalesce + size + 4);
  std::uint64_t sent = 0;
  auto start = Clock::now();
  // The second condition lets the loop end only when sent is a multiple of kAckEvery.
  while (running(start, sent) || sent % kAckEvery != 0) {
    appendMessage(buffer, size, sent++);
    // Keeps packing while one more message still fits. With size 1000 each takes 1004 bytes: after
    // 64 there are 64256, and another fits; after 65 there are 65260, and the batch is written.
    if (coalesce && buffer.size() + size + 4 <= kCoalesce) continue;
    for (int fd : fds) writeAll(fd, buffer.data(), buffer.size());
    buffer.clear();
  }
  // The buffer may still hold coalesced messages here. The zero length is appended behind them, so
  // the sink sees every message before the marker.
  std::uint32_t end = 0;
  buffer.insert(buffer.end(), reinterpret_cast<std::uint8_t*>(&end),
                reinterpret_cast<std::uint8_t*>(&end) + 4);
  for (int fd : fds) writeAll(fd, buffer.data(), buffer.size());
  Throughput result;
  for (int fd : fds) {
    std::uint64_t report[2] = {};
    // The report starts as zeros, so a sink that closes without answering is an error here and, if
    // anything was sent, again as a count mismatch.
    if (!readAll(fd, reinterpret_cast<std::uint8_t*>(report), sizeof report)) ++result.errors;
    if (report[0] != sent) ++result.errors;
    result.errors += report[1];
    close(fd);
  }
  // The clock stops after the last report, so the time includes the sinks draining and checking
  // what was still in flight.
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  result.messagesPerSecond = static_cast<double>(sent) * receivers / seconds;
  return result;
}

// Counts and checks messages until the zero-length end marker, then reports
// count and errors back.
int rawSinkRole(std::size_t size) {
  std::uint16_t port = 0;
  int listener = listenAny(port);
  // The starter connects only after reading this line, so it has to be flushed before accept
  // blocks.
  std::printf("port %u\n", port);
  std::fflush(stdout);
  int fd = acceptOne(listener);
  std::vector<std::uint8_t> buffer(1 << 16);
  std::vector<std::uint8_t> held;
  std::uint64_t report[2] = {0, 0};  // count, errors
  for (;;) {
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) return 1;
    held.insert(held.end(), buffer.data(), buffer.data() + n);
    std::size_t pos = 0;
    bool ended = false;
    // A recv can end anywhere in a message. With 1004-byte messages and 2500 bytes held, two are
    // consumed, pos is 2008, and the remaining 492 bytes wait for the next recv.
    while (held.size() - pos >= 4) {
      std::uint32_t length;
      std::memcpy(&length, held.data() + pos, 4);
      if (length == 0) {
        ended = true;
        break;
      }
      if (held.size() - pos - 4 < length) break;
      // The count so far is also the sequence number expected next, since the sender numbers from
      // 0 and TCP keeps the order.
      if (length != size || !checkMessage(held.data() + pos + 4, length, report[0])) ++report[1];
      ++report[0];
      pos += 4 + length;
    }
    if (ended) break;
    held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(pos));
  }
  writeAll(fd, reinterpret_cast<std::uint8_t*>(report), sizeof report);
  close(fd);
  return 0;
}

namespace {

class RawPingPong : public RoundTrips {
 public:
  explicit RawPingPong(std::size_t size)
      : helper_(startHelper({"raw-echo"})), fd_(connectLoopback(helper_.port)), size_(size) {}
  // Closing the socket ends the echo's read loop; this runs before helper_ is destroyed.
  ~RawPingPong() override { close(fd_); }
  RawPingPong(const RawPingPong&) = delete;
  RawPingPong& operator=(const RawPingPong&) = delete;

  void run(int rounds, std::vector<double>& micros) override {
    std::vector<std::uint8_t> message, answer(size_ + 4);
    for (int i = 0; i < rounds; ++i) {
      message.clear();
      appendMessage(message, size_, static_cast<std::uint64_t>(i));
      // Started after the message is built, so only the write and the full reply are timed.
      auto start = Clock::now();
      writeAll(fd_, message.data(), message.size());
      if (!readAll(fd_, answer.data(), answer.size())) throw std::runtime_error("raw echo lost");
      micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
  }

 private:
  // Has to stay declared before fd_: members are initialised in this order, and fd_ connects to
  // the port found here.
  Helper helper_;
  int fd_;
  std::size_t size_;
};

}  // namespace

std::unique_ptr<RoundTrips> rawPingPong(std::size_t size) {
  return std::make_unique<RawPingPong>(size);
}

// Sends every message back as it is.
int rawEchoRole() {
  std::uint16_t port = 0;
  int listener = listenAny(port);
  std::printf("port %u\n", port);
  std::fflush(stdout);
  int fd = acceptOne(listener);
  std::vector<std::uint8_t> message;
  for (;;) {
    std::uint32_t length;
    // The peer closing the connection is the normal end, so the role returns 0.
    if (!readAll(fd, reinterpret_cast<std::uint8_t*>(&length), 4)) return 0;
    message.resize(4 + length);
    // The length is put back in front so that prefix and payload return in one write.
    std::memcpy(message.data(), &length, 4);
    if (!readAll(fd, message.data() + 4, length)) return 0;
    writeAll(fd, message.data(), message.size());
  }
}

}  // namespace tavbench
