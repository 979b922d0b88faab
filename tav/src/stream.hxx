// The byte stream under a connection: a TCP socket, or TLS over one. Every
// read and write of a connection goes through it; the TLS one also gives the
// peer's identity once its handshake is done.
#ifndef TAV_SRC_STREAM_HXX
#define TAV_SRC_STREAM_HXX

#include <asio.hpp>
#include <asio/ssl.hpp>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace tav {

class Stream {
 public:
  using Role = asio::ssl::stream_base::handshake_type;

  // Plain.
  explicit Stream(asio::ip::tcp::socket socket);
  // TLS over socket, with its handshake still to come.
  Stream(asio::ip::tcp::socket socket, asio::ssl::context& context);
  // An accepted socket, plain or TLS as the process's settings say.
  static Stream accepted(asio::ip::tcp::socket socket);

  asio::ip::tcp::socket& tcp() { return tls_ ? tls_->next_layer() : *plain_; }
  bool secure() const { return tls_ != nullptr; }
  SSL* ssl() { return tls_ ? tls_->native_handle() : nullptr; }

  template <class Handler>
  void readSome(asio::mutable_buffer buffer, Handler&& handler) {
    if (tls_)
      tls_->async_read_some(buffer, std::forward<Handler>(handler));
    else
      plain_->async_read_some(buffer, std::forward<Handler>(handler));
  }
  template <class Handler>
  void writeSome(asio::const_buffer buffer, Handler&& handler) {
    if (tls_)
      tls_->async_write_some(buffer, std::forward<Handler>(handler));
    else
      plain_->async_write_some(buffer, std::forward<Handler>(handler));
  }

  // Runs the TLS handshake; done gets "" or why it failed. The stream must
  // outlive it (the caller's handler holds what owns it).
  void handshake(Role role, std::function<void(const std::string& failure)> done);
  // The subject common name of the peer's certificate once the handshake is
  // done; "" on a plain stream.
  const std::string& peerIdentity() const { return identity_; }

 private:
  std::unique_ptr<asio::ip::tcp::socket> plain_;
  std::unique_ptr<asio::ssl::stream<asio::ip::tcp::socket>> tls_;
  std::string identity_;
};

}  // namespace tav

#endif
