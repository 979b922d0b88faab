// What the console knows of the Tav network: the names the name server holds
// (asked again every poll interval), the bridges' diagnostics services, and
// the services a page watches. Plain state behind one mutex; the Tav library's
// handlers fill it on the dispatcher thread, the web server reads it from its
// own threads.
#ifndef TAV_CONSOLE_NETWORK_HXX
#define TAV_CONSOLE_NETWORK_HXX

#include <tav/tav.hxx>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tav::console {

// A service a page watches: one subscription shared by every page.
class Watched : public TavInfoHandler {
 public:
  Watched(std::string name, class Network& network);
  ~Watched() override;
  Watched(const Watched&) = delete;
  Watched& operator=(const Watched&) = delete;
  void infoHandler() override;
  const std::string& name() const { return name_; }
  // The bytes of the latest delivery, or nullopt once the watch ended.
  std::optional<std::string> data();

 private:
  std::string name_;
  Network& network_;
  std::unique_ptr<TavStampedInfo> info_;
};

class Network {
 public:
  // Distinct services watched at once; a page asking for more gets an error.
  static constexpr std::size_t kMaxWatched = 64;
  // The bytes of the latest values of all watched services together (the
  // library keeps each for its subscription), unless set otherwise: a
  // delivery that would take them over ends that watch.
  static constexpr std::size_t kMaxWatchedBytes = 256U << 20U;
  // A bridge's diagnostics document, and all of them together; beyond
  // either the bridge is shown with the reason and no longer read.
  static constexpr std::size_t kMaxDocumentBytes = 4U << 20U;
  static constexpr std::size_t kMaxDocumentsBytes = 64U << 20U;
  // Full values being copied out at once (each is a copy of the value).
  static constexpr int kMaxFullReads = 2;

  explicit Network(std::chrono::milliseconds poll, std::size_t maxWatchedBytes = kMaxWatchedBytes);
  ~Network();
  Network(const Network&) = delete;
  Network& operator=(const Network&) = delete;

  // Starts the poll thread.
  void start();

  // Names of a page's list at once, at most.
  static constexpr std::size_t kMaxPage = 500;
  // A filter's text, at most (longer ones are cut).
  static constexpr std::size_t kMaxFilter = 256;

  // {"time", "epoch_ms", "dns": {"up", "servers", "services", "commands", "rpcs"},
  //  "servers": [{"name", "names": [{"name", "format", "kind", "server"}]}]}, each
  // name as names() gives it.
  nlohmann::json network() const;
  // The name server's counts and the version of the names list, which moves
  // whenever the list changed: {"dns": {...}, "version"}. What the event
  // stream sends; a page asks for the names it shows with names().
  nlohmann::json summary() const;
  // One page of the names, by server then name, of those whose name holds
  // the filter's text (ASCII letters in any case) or whose kind is it, and
  // whose kind is one of kinds (any when empty): {"version", "total",
  // "matched", "offset", "names": [{"name", "kind", "format", "server"}]}; a
  // name that is not UTF-8 has "name_hex" too, its bytes; an RPC served as
  // its request/answer pair only ("NAME/RpcIn", "NAME/RpcOut") is listed as
  // the RPC NAME with "pair": true and the formats of both halves.
  nlohmann::json names(const std::string& filter, const std::vector<std::string>& kinds,
                       std::size_t offset, std::size_t limit) const;
  // The latest diagnostics document of every bridge, each with "link".
  nlohmann::json bridges() const;
  // The latest delivery of a watched service (null before the first).
  nlohmann::json value(const std::string& name) const;
  enum class Full { Copied, NotWatched, Busy };
  // The whole latest value of a watched service into out.
  Full fullValue(const std::string& name, std::string& out);
  // The Prometheus text of the name server's counts and the bridges' counters.
  std::string metrics() const;

  // Keeps a subscription to name while the result lives; null when
  // kMaxWatched other names are watched.
  std::shared_ptr<Watched> watch(const std::string& name);

  // Sends a command, or calls an RPC (answer returned), with values typed by
  // the registered format (JSON array text) or raw hex. Throws
  // std::runtime_error with a one-line reason.
  nlohmann::json send(const std::string& name, const std::string& values, const std::string& hex);

  // Changes: a counter that moves whenever the network, a bridge or a
  // watched value changed; waitChange returns at a change or the time-out.
  std::uint64_t changes() const;
  std::uint64_t waitChange(std::uint64_t seen, std::chrono::milliseconds timeout) const;

  void streamOpened() { ++streams_; }
  void streamClosed() { --streams_; }
  int streams() const { return streams_; }

  // Called by the handlers. false: the value takes the watched bytes over
  // their bound, so the watch ends.
  bool delivered(const Watched& watched, nlohmann::json delivery, std::size_t bytes);
  // A watch that ended or went: its bytes no longer count.
  void released(const Watched& watched);
  // A subscription to end outside its handler (it cannot end itself there).
  void retire(std::unique_ptr<TavStampedInfo> info);

 private:
  struct Entry {
    std::string name, format, kind, server;
    std::string text;   // the name as UTF-8 text (Latin-1 where it is not)
    std::string lower;  // that text with ASCII letters in lower case, for filters
    // An RPC that its server registers only as its two halves, the command
    // NAME/RpcIn and the service NAME/RpcOut (a bridge's server RPC, say):
    // listed and called as the RPC NAME, not counted as a registered name.
    bool pair = false;
  };
  static void addRpcPairs(std::vector<Entry>& entries);
  class Bridge;

  void pollLoop();
  void pollOnce();
  void updateBridges(const std::vector<Entry>& entries);
  bool diagnosed(const std::string& server, nlohmann::json document, std::string fault, bool nolink,
                 std::size_t bytes);
  void changed();

  std::chrono::milliseconds poll_;
  std::size_t maxWatchedBytes_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::uint64_t changes_ = 0;
  bool stopping_ = false;
  bool dnsUp_ = false;
  std::int64_t polledAt_ = 0;
  std::vector<Entry> entries_;  // by server, then name
  std::uint64_t namesVersion_ = 0;
  struct Counts {
    std::size_t servers = 0, services = 0, commands = 0, rpcs = 0;
  } counts_;  // of entries_
  std::map<std::string, nlohmann::json> values_;
  std::map<std::string, std::weak_ptr<Watched>> watched_;
  std::map<std::string, std::unique_ptr<Bridge>> bridges_;  // by server name
  std::map<std::string, nlohmann::json> diagnostics_;       // by server name
  std::map<std::string, std::size_t> documentBytes_;        // by server name
  std::size_t documentsBytes_ = 0;
  std::map<const Watched*, std::size_t> heldBytes_;
  std::size_t watchedBytes_ = 0;
  std::vector<std::unique_ptr<TavStampedInfo>> retired_;
  std::atomic<int> fullReads_{0};
  std::uint64_t deliveries_ = 0;
  std::uint64_t commandsSent_ = 0;
  std::uint64_t polls_ = 0;
  std::atomic<int> streams_{0};
  std::thread poller_;
};

// What the console keeps and sends of a value: its first bytes.
constexpr std::size_t kValueCap = 64U << 10U;

// The delivery fields of a subscription in hand, decoded by its format; of a
// value larger than kValueCap only its first kValueCap bytes, with
// "truncated" and the whole "size".
nlohmann::json deliveryOf(TavInfo& info);

}  // namespace tav::console

#endif
