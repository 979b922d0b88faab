// What the name server knows: live servers (one per registration
// connection), the names they registered, and the clients watching for names
// not registered yet. Plain state, no sockets.
//
// Every operation costs O(log n) in the number of servers, names and watches
// (plus what it returns): names, servers and watches are indexed both by
// name and by connection. What peers make it hold is bounded per connection
// and in total (see the limits below).
#ifndef TAV_TAVDNS_REGISTRY_HXX
#define TAV_TAVDNS_REGISTRY_HXX

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "wire.hxx"

namespace tav::dns {

// The name server is itself a server holding its query RPC.
inline constexpr const char* kSelfName = "TAS_DNS";
inline constexpr const char* kServiceInfo = "TAS_DNS/SERVICE_INFO";
inline constexpr const char* kServiceInfoIn = "TAS_DNS/SERVICE_INFO/RpcIn";
inline constexpr const char* kServiceInfoOut = "TAS_DNS/SERVICE_INFO/RpcOut";

using ConnId = std::uint32_t;

class Registry {
 public:
  // Bound on the names of one server; further ones are refused.
  static constexpr std::size_t kMaxNamesPerServer = 100000;
  // Bytes one connection's names or watches may hold (name and format texts
  // plus a fixed cost per entry), and all of them together: a watch beyond
  // them is not kept, and the asker is told so. They bound watches too, by
  // what they hold: a bridge of 100000 client services (names of up to 131
  // bytes) holds at most 37 MiB of one connection's share.
  static constexpr std::size_t kMaxBytesPerConn = 64u << 20;
  static constexpr std::size_t kMaxBytes = 512u << 20;
  static constexpr std::size_t kEntryCost = 128;
  // Longest service-information answer: it travels as one frame. Lines that
  // do not fit are left out and a last line without "|" says so.
  static constexpr std::size_t kMaxServiceInfo = 8u << 20;

  // The bounds above, settable for tests.
  struct Limits {
    std::size_t namesPerServer = kMaxNamesPerServer;
    std::size_t bytesPerConn = kMaxBytesPerConn;
    std::size_t bytes = kMaxBytes;
    std::size_t serviceInfo = kMaxServiceInfo;
  };

  Registry() : Registry(Limits{}) {}
  explicit Registry(Limits limits);

  // Empty on success, else why the server name was refused.
  std::string addServer(ConnId conn, const std::string& name, const std::string& host,
                        std::uint16_t port, std::uint32_t pid);
  // Held: another server holds the name (detail: that server); Refused: the
  // name or format is not acceptable or a bound is reached (detail: why).
  enum class NameResult { Added, Held, Refused, NotServer };
  NameResult addName(ConnId conn, const wire::RegisterName& entry, std::string& detail);
  bool removeName(ConnId conn, const std::string& name);

  struct Departure {
    std::string server;
    std::vector<std::string> names;
  };
  // Forgets everything of a closed connection.
  Departure dropConnection(ConnId conn);

  // found == 0 when not registered.
  wire::LookupAnswer lookup(std::uint32_t reqId, const std::string& name) const;
  // The matches in name order, starting after the name `after` (all when
  // empty), until their encoded size reaches maxBytes; more tells whether
  // matches are left (then resume after the last one returned).
  std::vector<wire::Entry> browse(const std::string& pattern, std::uint8_t filter,
                                  const std::string& after = {}, std::size_t maxBytes = SIZE_MAX,
                                  bool* more = nullptr) const;
  // One line "name|format|kind" and a line feed per match, at most
  // kMaxServiceInfo bytes.
  std::string serviceInfo(const std::string& pattern) const;
  std::optional<ConnId> connOfServer(const std::string& server) const;
  std::string serverOf(ConnId conn) const;

  // Empty when the watch is kept, else why not (a byte bound is reached).
  std::string addWatch(ConnId conn, std::uint32_t reqId, const std::string& name);
  void cancelWatch(ConnId conn, std::uint32_t reqId);
  // The watchers of name, removed from the watch list.
  std::vector<std::pair<ConnId, std::uint32_t>> takeWatchers(const std::string& name);

  std::size_t bytesHeld() const { return bytes_; }

 private:
  struct Server {
    std::string name;
    std::string host;
    std::uint16_t port = 0;
    std::uint32_t pid = 0;
    std::set<std::string> names;
  };
  struct Name {
    std::string format;
    wire::Kind kind;
    ConnId conn;
  };
  using WatchKey = std::pair<ConnId, std::uint32_t>;
  struct Usage {
    std::size_t bytes = 0;
  };
  using NameIter = std::map<std::string, Name>::const_iterator;
  std::pair<NameIter, NameIter> candidates(const std::string& pattern) const;
  void addOwnName(const std::string& name, const std::string& format, wire::Kind kind);
  std::string budgetProblem(ConnId conn, std::size_t cost) const;
  void charge(ConnId conn, std::size_t cost);
  void refund(ConnId conn, std::size_t cost);
  void eraseName(std::map<std::string, Name>::iterator name);
  void eraseWatch(std::map<WatchKey, std::string>::iterator watch);

  Limits limits_;
  std::map<ConnId, Server> servers_;  // conn 0: the name server itself
  std::map<std::string, ConnId> serverByName_;
  std::map<std::string, Name> names_;
  // Watches by name and by (connection, request).
  std::map<std::string, std::set<WatchKey>> watchers_;
  std::map<WatchKey, std::string> watches_;
  std::map<ConnId, Usage> usage_;
  std::size_t bytes_ = 0;
};

}  // namespace tav::dns

#endif
