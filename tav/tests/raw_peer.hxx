// A peer speaking the wire protocol over a blocking socket, for behaviour
// the library itself never shows (not reading, sending garbage, flooding).
#ifndef TAV_TESTS_RAW_PEER_HXX
#define TAV_TESTS_RAW_PEER_HXX

#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <system_error>
#include <vector>

#include "wire.hxx"

namespace tavtest {

namespace wire = tav::wire;

struct Frame {
  wire::Msg type{};
  std::vector<std::uint8_t> payload;
};

// Reads one whole frame from a blocking socket; false (error set) when the
// stream ends or fails first.
template <class Socket>
bool readFrame(Socket& socket, Frame& frame, std::error_code& error) {
  std::uint8_t header[wire::kHeaderSize];
  asio::read(socket, asio::buffer(header), error);
  if (error) return false;
  std::uint32_t length =
      header[0] | header[1] << 8 | header[2] << 16 | static_cast<std::uint32_t>(header[3]) << 24;
  frame.type = static_cast<wire::Msg>(header[4]);
  frame.payload.resize(length);
  asio::read(socket, asio::buffer(frame.payload), error);
  return !error;
}

// The head of a frame announcing length payload bytes.
inline std::vector<std::uint8_t> frameHead(wire::Msg type, std::uint32_t length) {
  return {static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
          static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 24),
          static_cast<std::uint8_t>(type)};
}

class RawPeer {
 public:
  RawPeer(std::uint16_t port, int receiveBuffer = 0) : socket_(io_) {
    socket_.open(asio::ip::tcp::v4());
    if (receiveBuffer > 0)
      socket_.set_option(asio::socket_base::receive_buffer_size(receiveBuffer));
    socket_.connect({asio::ip::make_address("127.0.0.1"), port});
  }
  template <class M>
  void send(const M& message) {
    std::vector<std::uint8_t> frame;
    wire::encode(frame, message);
    sendBytes(frame);
  }
  void sendBytes(const std::vector<std::uint8_t>& bytes) {
    asio::write(socket_, asio::buffer(bytes));
  }
  // The next frame of the given type (others are skipped).
  std::vector<std::uint8_t> receive(wire::Msg wanted) {
    return next([wanted](wire::Msg type) { return type == wanted; }).payload;
  }
  // Whether bytes arrive within the time (a frame then follows).
  bool readable(std::chrono::milliseconds within) {
    pollfd wait{socket_.native_handle(), POLLIN, 0};
    return ::poll(&wait, 1, static_cast<int>(within.count())) > 0;
  }
  // The next frame whose type is not one of ignored.
  Frame receiveOther(std::initializer_list<wire::Msg> ignored) {
    return next([ignored](wire::Msg type) {
      return std::find(ignored.begin(), ignored.end(), type) == ignored.end();
    });
  }
  // Decodes the next frame of message M's type.
  template <class M>
  M receiveAs() {
    auto payload = receive(M::type);
    M message;
    EXPECT_TRUE(wire::decode(wire::Bytes{payload.data(), payload.size()}, message));
    return message;
  }
  // true when the other side closed the connection.
  bool closedByPeer() {
    std::vector<std::uint8_t> sink(1 << 16);
    std::error_code error;
    for (;;) {
      socket_.read_some(asio::buffer(sink), error);
      if (error) return true;
    }
  }

 private:
  // The next frame whose type `wanted` accepts; throws when the stream ends.
  template <class Wanted>
  Frame next(Wanted wanted) {
    Frame frame;
    std::error_code error;
    while (readFrame(socket_, frame, error))
      if (wanted(frame.type)) return frame;
    throw std::system_error(error);
  }

  asio::io_context io_;
  asio::ip::tcp::socket socket_;
};

}  // namespace tavtest

#endif
