// The console's HTTP server: cpp-httplib's request handling over connections
// of our own, so that a slow or greedy peer cannot hold the worker threads.
// Each worker thread serves one connection at a time (an event stream holds
// its thread for as long as the page is open); a peer that trickles a request
// head a byte at a time would hold a thread for ever, since the library's read
// time-out starts again with every byte. Here a request must arrive whole
// within a deadline from its first byte, and one peer address holds at most a
// few connections at once.
#ifndef TAV_CONSOLE_GUARDEDHTTP_HXX
#define TAV_CONSOLE_GUARDEDHTTP_HXX

#include <httplib.h>
#include <openssl/ssl.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace tav::console {

struct HttpGuards {
  // HTTPS when set: every connection's handshake must end within
  // requestTimeout, as a request must.
  std::shared_ptr<SSL_CTX> tls;
  std::chrono::milliseconds requestTimeout{10000};  // from a request's first byte to its end
  std::size_t requestBytes = 128 * 1024;            // head and body of one request
  int maxPerPeer = 16;                              // connections of one peer address at once
};

// Connections held per peer address; thread-safe.
class PeerCounts {
 public:
  explicit PeerCounts(int limit) : limit_(limit) {}
  // Takes a place for address; false (nothing taken) when it holds the limit.
  bool take(const std::string& address);
  void give(const std::string& address);

 private:
  struct Peer {
    int held = 0;
    bool refused = false;  // told the log once in this episode
  };
  int limit_;
  std::mutex mu_;
  std::map<std::string, Peer> peers_;
};

// The HTTPS context of this certificate and key (PEM files); null with the
// reason in error when they cannot be used.
std::shared_ptr<SSL_CTX> httpsContext(const std::string& cert, const std::string& key,
                                      std::string& error);

class GuardedHttpServer : public httplib::Server {
 public:
  explicit GuardedHttpServer(HttpGuards guards) : guards_(guards), peers_(guards.maxPerPeer) {}

 private:
  class Connection;

  // Runs in a worker thread for every accepted connection.
  bool process_and_close_socket(socket_t sock) override;
  bool serve(Connection& connection);
  bool running() const { return svr_sock_ != INVALID_SOCKET; }

  HttpGuards guards_;
  PeerCounts peers_;
};

}  // namespace tav::console

#endif
