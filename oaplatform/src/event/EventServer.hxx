#pragma once
// The event manager's network side: accepts managers over TCP, decodes their
// frames and answers them from the Database. Everything runs on the one
// thread that runs the io_context, so the Database needs no lock.
//
// What a peer can make the daemon hold is bounded in total, not only per
// connection (the values are ServerOptions, the README lists them):
// - connections: at most maxConnections; a further one is closed at once;
// - accept failures (the descriptor limit) back off up to a second instead of
//   retrying at once, with one log line per episode;
// - a connection must identify itself (Hello) within handshakeTimeout, and
//   until it has, a frame may be no longer than a Hello (kMaxHelloFrame);
// - incomplete input frames together hold at most maxPartialInput bytes; the
//   connection whose input would pass it is closed;
// - each manager's outgoing frames queue up to kMaxQueuedBytes, all managers'
//   together up to maxQueuedTotal; past either the manager that has the most
//   queued (it has stopped reading) is disconnected;
// - log lines about single connections: at most kLogBurst a minute, the rest
//   counted in the next one; lines about the refused items of one manager's
//   sets the same, each manager on its own budget (a set may name a million
//   unknown identifiers).

#include <asio.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "core/Protocol.hxx"
#include "event/Database.hxx"

namespace oa {

struct ServerOptions {
  std::string bind = "127.0.0.1";
  unsigned short port = 4998;
  bool redundant = false;
  int replica = 1;
  bool active = true;
  std::size_t maxConnections = 256;
  std::chrono::milliseconds handshakeTimeout{10000};
  std::size_t maxPartialInput = 256u << 20;
  std::size_t maxQueuedTotal = 512u << 20;
};

// A budget of log lines: at most EventServer::kLogBurst a minute; the lines
// beyond are counted, and the count is told once the minute is over.
class LogBudget {
 public:
  // Starts a new minute once the running one is over; the lines left out in
  // the minute that ended (0 while it runs).
  int roll(std::chrono::steady_clock::time_point now);
  // True when one more line may go out this minute; else it is counted.
  bool take();
  // The lines left out and not told yet; they are told by the caller now.
  int takeLeftOut();

 private:
  std::chrono::steady_clock::time_point window_{};
  int logged_ = 0, leftOut_ = 0;
};

class EventServer {
 public:
  static constexpr std::size_t kMaxQueuedBytes = 64u << 20;
  // A Hello is 13 bytes; before it nothing longer is legitimate.
  static constexpr std::uint32_t kMaxHelloFrame = 64;
  static constexpr int kLogBurst = 100;

  EventServer(asio::io_context& io, ServerOptions options, Database database);
  // Opens the listening socket; false with a reason when it cannot.
  bool start(std::string& error);
  void stop();

 private:
  class Session;
  friend class Session;

  void accept();
  void accepted(asio::ip::tcp::socket socket);
  void acceptFailed(const asio::error_code& ec);
  // A line about one connection, within the log budget.
  void peerLog(const std::string& line);
  // Input and output the sessions hold, kept in the totals.
  void inputHeld(std::size_t before, std::size_t after);
  void queuedChanged(std::size_t before, std::size_t after);
  void shedLargestQueue();
  void onFrame(Session& s, const wire::Frame& frame);
  void onHello(Session& s, const std::string& payload);
  void onConnect(Session& s, const wire::Connect& m);
  void onGet(Session& s, const wire::Get& m);
  // Takes the values of m that the database can keep as they are.
  void onSet(Session& s, wire::Set& m);
  void logRefusal(Session& s, const DpIdentifier& id, const std::string& error);
  void logRefusalsLeftOut(Session& s, int count);
  void onCreate(Session& s, const wire::Create& m);
  void onDelete(Session& s, const wire::Delete& m);
  void onRedu(Session& s, const wire::Redu& m);
  void closed(Session& s);
  void dropMalformed(Session& s);
  void broadcastIdent();
  void broadcast(const std::string& frame);
  wire::Group valueGroup(const DpIdentifier& id);

  ServerOptions options_;
  Database db_;
  Subscriptions subs_;
  asio::ip::tcp::acceptor acceptor_;
  asio::steady_timer acceptRetry_;
  std::chrono::milliseconds acceptBackoff_{0};  // 0: accepting normally
  bool atCapacity_ = false;                     // the connection limit was logged
  std::map<int, std::shared_ptr<Session>> sessions_;
  int nextSession_ = 1;
  std::size_t partialInput_ = 0;
  std::size_t queuedTotal_ = 0;
  LogBudget peerLines_;
};

}  // namespace oa
