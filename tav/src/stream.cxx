/*
 * Holds either a plain socket or a TLS stream, chosen once at construction, and runs the handshake
 * that yields the peer's identity.
 */
#include "stream.hxx"

#include "tls.hxx"

namespace tav {

Stream::Stream(asio::ip::tcp::socket socket)
    : plain_(std::make_unique<asio::ip::tcp::socket>(std::move(socket))) {}

Stream::Stream(asio::ip::tcp::socket socket, asio::ssl::context& context)
    : tls_(std::make_unique<asio::ssl::stream<asio::ip::tcp::socket>>(std::move(socket), context)) {
}

Stream Stream::accepted(asio::ip::tcp::socket socket) {
  TlsSettings& settings = TlsSettings::process();
  if (settings.secure()) return Stream(std::move(socket), settings.context());
  return Stream(std::move(socket));
}

void Stream::handshake(Role role, std::function<void(const std::string& failure)> done) {
  // Needs a TLS stream, since tls_ is null on a plain one. The identity is stored before done
  // runs, so done can already read it.
  tls_->async_handshake(role, [this, done = std::move(done)](const std::error_code& error) {
    if (error) {
      done(tlsFailure(tls_->native_handle(), error));
      return;
    }
    identity_ = peerCommonName(tls_->native_handle());
    done({});
  });
}

}  // namespace tav
