// The name server's network side: accepts connections, keeps the registry
// up to date from them, answers look-ups, browsing, kill requests and the
// "TAS_DNS/SERVICE_INFO" RPC, and logs registrations and departures to
// standard output. Runs entirely on the library's network thread.
#ifndef TAV_TAVDNS_NAMESERVER_HXX
#define TAV_TAVDNS_NAMESERVER_HXX

#include <asio.hpp>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "access_rules.hxx"
#include "conn.hxx"
#include "listener.hxx"
#include "registry.hxx"

namespace tav::dns {

// What every peer of the name server may send is small (a registration is a
// name and a format of at most 4096 bytes each, a question a pattern): its
// frames are bounded far below what servers and clients exchange.
inline constexpr std::size_t kMaxFrame = 64u << 10;

struct Options {
  std::string bind = "0.0.0.0";
  std::uint16_t port = 0;
  bool allowRemoteKill = false;
  // Connections at once (further ones are closed at once); 0: 4096, or the
  // descriptor limit less a reserve when that is lower.
  std::size_t maxConnections = 0;
  // A connection must send Hello or RegisterServer within this time, and
  // complete each frame it begins within frameTimeout.
  std::chrono::milliseconds handshakeTimeout{10000};
  std::chrono::milliseconds frameTimeout{10000};
  // Incomplete frames of all connections together.
  std::size_t inputBudget = 16u << 20;
  // What the registry may hold (names, watches, bytes).
  Registry::Limits limits;
  // --access FILE: who may register which names and kill which servers;
  // none: every peer may (kills from this host, see allowRemoteKill).
  std::string accessFile;
  std::optional<AccessRules> access;
};

class NameServer {
 public:
  NameServer(asio::io_context& io, Options options);
  // Opens the listening socket; false with the reason in error.
  bool open(std::string& error);
  std::uint16_t port() const { return port_; }

 private:
  // Pages of one browse answer; kBrowsePage bytes of entries each.
  static constexpr std::size_t kBrowsePage = 256u << 10;
  static constexpr std::size_t kMaxBrowsesPerConn = 64;
  static constexpr std::size_t kMaxRpcSubsPerConn = 16;
  struct Browsing {
    std::uint32_t reqId;
    std::string pattern;
    std::uint8_t filter;
    std::string after;  // the last name sent
  };
  struct Session {
    std::shared_ptr<Conn> conn;
    std::set<std::uint32_t> rpcSubs;  // subscriptions of the service-info answer
    std::deque<Browsing> browses;     // the first is being sent
    std::string refused;              // why its server registration was refused last
    bool identified = false;          // sent Hello or RegisterServer
    bool watchesRefused = false;      // its last watch asked for was not kept
  };
  void onAccepted(asio::ip::tcp::socket socket);
  bool onFrame(ConnId id, wire::Msg type, const wire::Bytes& payload);
  bool identify(Session& session, wire::Msg type);
  void onClosed(ConnId id);
  // One overload per message a peer may send; those returning bool return
  // false once they closed the connection.
  void handle(ConnId id, Session& session, const wire::Hello& message);
  bool handle(ConnId id, Session& session, const wire::RegisterServer& message);
  void handle(ConnId id, Session& session, const wire::RegisterName& message);
  void handle(ConnId id, Session& session, const wire::UnregisterName& message);
  void handle(ConnId id, Session& session, const wire::Sync& message);
  void handle(ConnId id, Session& session, const wire::Lookup& message);
  bool handle(ConnId id, Session& session, const wire::Browse& message);
  void handle(ConnId id, Session& session, const wire::Kill& message);
  void handle(ConnId id, Session& session, const wire::Subscribe& message);
  void handle(ConnId id, Session& session, const wire::Unsubscribe& message);
  void handle(ConnId id, Session& session, const wire::Command& message);
  void sendBrowsePage(ConnId id, Session& session);
  void armPager();
  void pumpPages();
  void answerServiceInfo(Session& session, const std::string& text);
  void noteWatchRefusal(Session& session, const std::string& reason);
  bool mayKill(const Conn& conn) const;
  // Whether the access rules let the session's identity do this with name;
  // when not, the peer is told (as action) and the refusal logged once.
  bool permitted(Session& session, Right right, const std::string& name, const char* action);

  asio::io_context& io_;
  Options options_;
  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  InputLimits inputLimits_;
  std::unique_ptr<Listener> listener_;
  Registry registry_;
  std::map<ConnId, Session> sessions_;
  ConnId nextId_ = 1;
  asio::steady_timer pager_;
  bool pagerArmed_ = false;
  std::set<ConnId> paging_;  // sessions with browse answers in progress
  RefusalLog refusals_;
};

}  // namespace tav::dns

#endif
