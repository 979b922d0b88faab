#pragma once
// A daemon's listening socket, opened alike by every daemon of the family so
// that a port that cannot be had is told in the same words.

#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <string>

namespace toolsupport {

// Opens the acceptor on the endpoint (address reused) and listens. False
// with "cannot listen on BIND:PORT: why" in error, bind as the user gave it.
inline bool listenOn(asio::ip::tcp::acceptor& acceptor, const asio::ip::tcp::endpoint& endpoint,
                     const std::string& bind, std::string& error) {
  asio::error_code code;
  acceptor.open(endpoint.protocol(), code);
  if (!code) acceptor.set_option(asio::socket_base::reuse_address(true), code);
  if (!code) acceptor.bind(endpoint, code);
  if (!code) acceptor.listen(asio::socket_base::max_listen_connections, code);
  if (!code) return true;
  error =
      "cannot listen on " + bind + ":" + std::to_string(endpoint.port()) + ": " + code.message();
  return false;
}

}  // namespace toolsupport
