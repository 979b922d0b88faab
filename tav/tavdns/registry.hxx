// What the name server knows: live servers (one per registration
// connection), the names they registered, and the clients watching for names
// not registered yet. Plain state, no sockets.
#ifndef TAV_TAVDNS_REGISTRY_HXX
#define TAV_TAVDNS_REGISTRY_HXX

#include <cstdint>
#include <map>
#include <optional>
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
  // Bound on the watches of one connection; further ones are not kept.
  static constexpr std::size_t kMaxWatchesPerConn = 10000;
  // Bound on the names of one server; further ones are refused.
  static constexpr std::size_t kMaxNamesPerServer = 100000;

  Registry();

  // Empty on success, else why the server name was refused.
  std::string addServer(ConnId conn, const std::string& name, const std::string& host,
                        std::uint16_t port, std::uint32_t pid);
  enum class NameResult { Added, Refused, NotServer };
  // holder: the server that holds the name when refused (or the reason).
  NameResult addName(ConnId conn, const wire::RegisterName& entry, std::string& holder);
  bool removeName(ConnId conn, const std::string& name);

  struct Departure {
    std::string server;
    std::vector<std::string> names;
  };
  // Forgets everything of a closed connection.
  Departure dropConnection(ConnId conn);

  // found == 0 when not registered.
  wire::LookupAnswer lookup(std::uint32_t reqId, const std::string& name) const;
  std::vector<wire::Entry> browse(const std::string& pattern, std::uint8_t filter) const;
  // One line "name|format|kind" and a line feed per match.
  std::string serviceInfo(const std::string& pattern) const;
  std::optional<ConnId> connOfServer(const std::string& server) const;
  std::string serverOf(ConnId conn) const;

  // false when the connection has too many watches already.
  bool addWatch(ConnId conn, std::uint32_t reqId, const std::string& name);
  void cancelWatch(ConnId conn, std::uint32_t reqId);
  // The watchers of name, removed from the watch list.
  std::vector<std::pair<ConnId, std::uint32_t>> takeWatchers(const std::string& name);

 private:
  struct Server {
    std::string name;
    std::string host;
    std::uint16_t port = 0;
    std::uint32_t pid = 0;
  };
  struct Name {
    std::string format;
    wire::Kind kind;
    ConnId conn;
  };
  void addOwnName(const std::string& name, const std::string& format, wire::Kind kind);

  std::map<ConnId, Server> servers_;  // conn 0: the name server itself
  std::map<std::string, Name> names_;
  struct Watch {
    ConnId conn;
    std::uint32_t reqId;
  };
  std::map<std::string, std::vector<Watch>> watches_;
  std::map<ConnId, std::size_t> watchCount_;
  std::map<ConnId, std::size_t> nameCount_;
};

}  // namespace tav::dns

#endif
