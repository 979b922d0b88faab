// The accept loop of a daemon (a Tav server, the name server), on the network
// thread. At its connection bound a new connection is accepted and closed at
// once, so the peer learns it without waiting; when accepting fails (out of
// descriptors, say) the loop pauses, 50 ms doubling up to 1 s, instead of
// retrying at once. Each episode (bound reached, accepts failing) is logged
// once when it begins and once when it ends.
#ifndef TAV_SRC_LISTENER_HXX
#define TAV_SRC_LISTENER_HXX

#include <asio.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

namespace tav {

class Listener {
 public:
  using OnAccepted = std::function<void(asio::ip::tcp::socket)>;
  using Log = std::function<void(const std::string&)>;

  // acceptor is listening already and outlives the listener.
  Listener(asio::ip::tcp::acceptor& acceptor, std::size_t maxConnections, OnAccepted onAccepted,
           Log log);
  void start();
  // One connection handed to onAccepted has ended.
  void released();
  std::size_t open() const { return open_; }

  // A bound that holds before the process runs out of descriptors: wanted,
  // but at most the descriptor limit less a reserve for everything else.
  static std::size_t boundFor(std::size_t wanted);

 private:
  void acceptNext();
  void onAccept(const std::error_code& error, asio::ip::tcp::socket socket);
  void pause();

  asio::ip::tcp::acceptor& acceptor_;
  asio::steady_timer pauseTimer_;
  std::size_t maxConnections_;
  OnAccepted onAccepted_;
  Log log_;
  std::size_t open_ = 0;
  std::chrono::milliseconds pause_{0};
  bool failing_ = false;
  bool full_ = false;
  std::size_t refused_ = 0;  // connections closed at the bound in this episode
};

}  // namespace tav

#endif
