// The client side of a process: the link to the name server, one connection
// per server (shared by every subscription and command to it), the
// subscription state machine, command routing and the waits of blocking calls.
//
// A subscription goes Resolving (look-up at the name server, which also
// watches the name) -> Connecting (its server's connection is being opened)
// -> Subscribing -> Active. Any loss (not registered, server gone, connection
// lost, service withdrawn) delivers the no-link data once and starts over
// after a short pause; the name server's watch answers as soon as the name is
// registered again.
//
// Locking: mu_ guards every member and the link fields of subscriptions; the
// network thread and user threads take it, never while calling user code and
// never while holding the server core's lock. Waits of blocking calls use
// cv_ with mu_ only, so they complete without tav_lock.
#ifndef TAV_SRC_CLIENT_CORE_HXX
#define TAV_SRC_CLIENT_CORE_HXX

#include <tav/tav.hxx>

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "clock.hxx"
#include "conn.hxx"
#include "wire.hxx"

namespace tav {

enum class SubKind { Info, Stamped, Updated, Rpc };
enum class Link { Resolving, Connecting, Subscribing, Active, Unknown, Closed };

struct Peer;

// The newest delivery of a subscription whose handler fell behind: later
// deliveries replace it until the dispatcher takes it.
struct DeliverySlot {
  std::vector<std::uint8_t> data;
  std::string format;
  int quality = 0;
  std::int64_t sec = 0;
  int millis = 0;
  std::uint32_t skipped = 0;  // deliveries it replaced (and the server's count)
};

}  // namespace tav

struct TavInfo::State {
  // Fixed at construction.
  std::string name;
  tav::SubKind kind = tav::SubKind::Info;
  int time = 0;
  std::vector<std::uint8_t> nolink;
  TavInfoHandler* handler = nullptr;

  // The last delivery; under tav_lock.
  TavInfo* owner = nullptr;
  std::vector<std::uint8_t> data;
  std::string format;
  int quality = 0;
  std::int64_t sec = 0;
  int millis = 0;
  bool isNoLink = false;
  int skipped = 0;

  // The link; under the client core's lock.
  std::uint32_t subId = 0;
  tav::Link link = tav::Link::Resolving;
  std::shared_ptr<tav::Peer> peer;
  std::string linkFormat;
  bool lossReported = false;
  bool hasValue = false;  // an update arrived since the link became active
  bool lossless = false;  // the server delivers every update: never conflated here
  std::uint32_t lookupId = 0;

  // Conflation of deliveries to a handler that falls behind (which also
  // starts its pacing, below). inDispatch and lagMark (when the delivery in
  // hand was queued, steady ns) are written by the network and dispatcher
  // threads; the open slot is under the client core's lock.
  std::atomic<std::uint32_t> inDispatch{0};
  std::atomic<std::int64_t> lagMark{0};
  std::atomic<int> pendingSlots{0};
  std::atomic<std::uint32_t> skippedQueued{0};
  std::shared_ptr<tav::DeliverySlot> openSlot;
  // Pacing (wire::Pull) while the handler is slower than the updates: one
  // update per handler run, the publisher keeping only the newest. pulling
  // is read by the dispatcher without the lock; the times (steady ns) are
  // under the client core's lock.
  std::atomic<bool> pulling{false};
  std::int64_t pullSentAt = 0;
  std::int64_t pullAnsweredAt = 0;  // the first update after that Pull; 0 until then
  bool pullCaughtUp = false;        // its answer replaced none
  int pullsCaughtUp = 0;            // answers in a row that replaced none

  // Credit (wire::Credit): the publisher sends at most a window of this
  // subscription's updates that this process has not granted back. credited
  // is under the client core's lock; creditDue (bytes to grant), creditSentAt
  // (steady ns of the last grant) and backlog (bytes of its updates queued
  // and not yet handled or skipped) are changed by the network thread
  // (updates arriving, or replaced in a slot) and the dispatcher (updates
  // handled or skipped).
  bool credited = false;
  std::atomic<std::uint32_t> creditDue{0};
  std::atomic<std::uint32_t> backlog{0};
  std::atomic<std::int64_t> creditSentAt{0};

  // A doIt in progress (RPC subscriptions); under the client core's lock.
  std::string rpcCommand;
  bool rpcWaiting = false;
  bool rpcDone = false;
  bool rpcAnswered = false;
  std::vector<std::uint8_t> rpcData;
  std::string rpcFormat;
  int rpcQuality = 0;
  std::int64_t rpcSec = 0;
  int rpcMillis = 0;
};

namespace tav {

// One connection to a server (or to the name server).
struct Peer {
  static constexpr std::size_t kMaxQueued = 1024;
  std::string key;
  std::string host;
  std::uint16_t port = 0;
  bool isDns = false;
  std::shared_ptr<Conn> conn;  // set once connected
  bool dead = false;
  std::deque<std::vector<std::uint8_t>> queued;  // until connected; oldest dropped beyond the bound
  std::set<std::uint32_t> subIds;
  std::string server;  // the server's name, from its Welcome
};

class ClientCore {
 public:
  using Clock = std::chrono::steady_clock;
  using Answer = std::function<void(wire::Msg, const wire::Bytes&)>;

  ClientCore(asio::io_context& io, TimeSource& time);
  ~ClientCore();

  // Closes every connection without further events: the library is
  // stopping. On the network thread.
  void abandonConnections();
  void addSubscription(const std::shared_ptr<TavInfo::State>& sub);
  void removeSubscription(const std::shared_ptr<TavInfo::State>& sub);
  int sendCommand(const std::string& name, const void* data, int size);
  // True when no command waits for a route, a connection or the socket.
  bool commandsFlushed();
  // Sends Sync to every connected server and waits until each answered or
  // its link ended; false when the deadline came first.
  bool syncServers(std::chrono::steady_clock::time_point deadline);

  // RPC: sends the request once the subscription is active and waits for
  // the answer; false on time-out, unknown RPC or lost link.
  struct RpcResult {
    std::vector<std::uint8_t> data;
    std::string format;
    int quality = 0;
    std::int64_t sec = 0;
    int millis = 0;
  };
  bool callRpc(const std::shared_ptr<TavInfo::State>& sub, const void* data, int size,
               Clock::time_point deadline, RpcResult& result);
  // Subscribed at its server and holding its current value.
  bool isLive(const TavInfo::State& sub);
  // One request to the name server, answered through onAnswer on the network
  // thread (under mu_). Returns false at the deadline, or at once when a
  // connection attempt to the name server fails meanwhile.
  bool askDns(const std::vector<std::uint8_t>& frame, std::uint32_t reqId, Answer onAnswer,
              Clock::time_point deadline, const std::function<bool()>& done);
  std::uint32_t newRequestId();
  std::uint32_t newRequestIdLocked();

 private:
  struct DnsRequest {
    std::vector<std::uint8_t> frame;
    Answer onAnswer;
    bool persistent = false;  // a watch: stays until cancelled
  };
  struct CommandRoute {
    std::shared_ptr<Peer> peer;
    std::deque<std::vector<std::uint8_t>> queued;
    bool resolving = false;
  };
  static constexpr std::size_t kMaxQueuedCommands = 256;

  void ensureDnsLocked();
  void connectDnsLocked();
  void dnsRetryLater();
  // While linked to a name server later in the list than the first, the
  // earlier ones are tried every kDnsProbePause (dns_choice.hxx); the link
  // moves to the first that answers, and every request is asked there again.
  void probeEarlierDns();
  void moveDns(const std::shared_ptr<Peer>& from, std::unique_ptr<Stream> socket,
               std::size_t index);
  void sendToDnsLocked(std::uint32_t reqId, DnsRequest request);
  void cancelDnsLocked(std::uint32_t reqId);

  std::shared_ptr<Peer> peerForLocked(const std::string& host, std::uint16_t port);
  void openPeerLocked(const std::shared_ptr<Peer>& peer);
  void onPeerConnected(const std::shared_ptr<Peer>& peer, std::unique_ptr<Stream> socket);
  void onPeerClosed(const std::shared_ptr<Peer>& peer, const std::string& reason = {});
  // Returns how many of its subscriptions were live.
  std::size_t retirePeerLocked(const std::shared_ptr<Peer>& peer);
  // Tells the error handlers that a server link carrying live subscriptions
  // ended: what it published meanwhile is unknown to this process.
  void reportServerLostLocked(const Peer& peer, std::size_t live, const std::string& reason);
  bool onPeerFrame(const std::shared_ptr<Peer>& peer, wire::Msg type, const wire::Bytes& payload);
  template <class U>
  bool onUpdateLocked(const std::shared_ptr<Peer>& peer, const wire::Bytes& payload);
  void sendOrQueueLocked(Peer& peer, std::vector<std::uint8_t> frame);

  void lookupLocked(const std::shared_ptr<TavInfo::State>& sub);
  void onSubLookupLocked(std::uint32_t subId, const wire::LookupAnswer& answer);
  // Look-ups the name server answered without keeping their watch (a bound
  // of its own) are asked again after a pause, 1 s doubling up to 10 s,
  // until they are found or watched; reported when the first is refused
  // and when none is left.
  void noteWatchLocked(const wire::LookupAnswer& answer, const std::string& name);
  void forgetUnwatchedLocked(std::uint32_t reqId);
  void askUnwatchedAgain();
  void attachLocked(const std::shared_ptr<TavInfo::State>& sub, const std::shared_ptr<Peer>& peer);
  void subscribeLocked(TavInfo::State& sub, Peer& peer);
  void loseLocked(const std::shared_ptr<TavInfo::State>& sub);
  void noLinkLocked(const std::shared_ptr<TavInfo::State>& sub);
  void retryLater(std::uint32_t subId);
  void resolveCommandLocked(const std::string& name);

  // Deliveries wait in batch_ until the network thread is done with its
  // current work, then go to the dispatcher together.
  struct DeliveryBatch {
    struct Item {
      TavInfo::State* sub;
      std::size_t offset;
      std::size_t size;
      std::size_t format;  // index into formats
      int quality;
      std::int64_t sec;
      int millis;
      bool nolink;
      std::uint32_t skipped;
      std::shared_ptr<DeliverySlot> slot;  // set: the data are in the slot
      bool conflatable;                    // may be skipped for a newer one
      std::uint32_t credit;                // the update's bytes when credited (else 0)
      bool prepaid;                        // granted on arrival already
    };
    std::vector<std::uint8_t> bytes;
    std::vector<Item> items;
    std::vector<std::shared_ptr<TavInfo::State>> keep;  // the subscriptions of the items
    std::vector<std::string> formats;                   // of the items, each run of one format once
    std::int64_t queuedAt = 0;
  };
  struct Delivered {
    const std::uint8_t* data;
    std::size_t size;
    const std::string* format;
    int quality;
    std::int64_t sec;
    int millis;
    bool nolink;
    std::uint32_t skipped;
    std::uint32_t credit;  // the update frame's bytes when credited
  };
  // Bytes consumed of one subscription, gathered over a run of its items
  // in a batch and added to its creditDue in one step.
  struct CreditTally {
    TavInfo::State* sub = nullptr;
    std::uint32_t consumed = 0;  // leaves the backlog
    std::uint32_t owed = 0;      // to grant
    std::uint32_t prepaid = 0;   // granted on arrival
    unsigned items = 0;
  };
  // A handler whose delivery in hand was queued longer ago than the handler
  // lag (tav_set_handler_lag) is behind: its next deliveries are conflated
  // into one slot. Nanoseconds; 0: never behind.
  static std::int64_t handlerLagNanos();
  void deliverLocked(const std::shared_ptr<TavInfo::State>& sub, const Delivered& delivered);
  std::int64_t batchNowLocked();
  bool behind(const TavInfo::State& sub);
  void queueItemLocked(const std::shared_ptr<TavInfo::State>& sub, DeliveryBatch::Item item,
                       const std::uint8_t* data);
  void flushDeliveries();
  void recycle(DeliveryBatch& batch);
  std::size_t formatIndexLocked(const std::string& format);
  static constexpr std::size_t kSpareBytes = 4u << 20;
  void deliverBatch(const DeliveryBatch& batch);
  bool takeItem(const DeliveryBatch::Item& item, std::int64_t queuedAt, TavInfo::State& sub,
                std::uint32_t& skipped);
  void startPullingLocked(TavInfo::State& sub);
  void sendPullLocked(TavInfo::State& sub);
  void afterPacedDelivery(TavInfo::State& sub, std::int64_t handlerNanos);
  void owedLocked(TavInfo::State& sub, std::uint32_t bytes);
  void tallyCredit(CreditTally& tally, TavInfo::State& sub, std::uint32_t bytes, bool prepaid);
  void settleTally(CreditTally& tally, bool now);
  void sendCreditLocked(TavInfo::State& sub);

  asio::io_context& io_;
  TimeSource& time_;
  std::unique_ptr<Timer> dnsRetry_;
  std::unique_ptr<Timer> dnsProbe_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::uint32_t, std::shared_ptr<TavInfo::State>> subs_;
  std::map<std::string, std::shared_ptr<Peer>> peers_;
  // Syncs sent by syncServers and not answered yet, with their links.
  std::map<std::uint32_t, std::weak_ptr<Peer>> syncs_;
  std::uint32_t nextSync_ = 1;
  std::shared_ptr<Peer> dns_;
  std::size_t dnsIndex_ = 0;  // in the node list: dns_'s node
  bool dnsWasUp_ = true;
  std::uint64_t dnsFailures_ = 0;  // connection attempts that failed (probes not counted)
  std::map<std::uint32_t, DnsRequest> dnsRequests_;
  static constexpr auto kFirstRewatch = std::chrono::seconds(1);
  static constexpr auto kMaxRewatch = std::chrono::seconds(10);
  std::set<std::uint32_t> unwatched_;  // request ids, each in dnsRequests_
  std::unique_ptr<Timer> rewatch_;
  std::chrono::milliseconds rewatchPause_ = kFirstRewatch;
  bool rewatchArmed_ = false;
  std::map<std::string, CommandRoute> routes_;
  std::uint32_t nextSubId_ = 1;
  std::uint32_t nextRequestId_ = 1;
  DeliveryBatch batch_;
  DeliveryBatch spare_;        // emptied buffers of a delivered batch
  std::int64_t batchNow_ = 0;  // steady ns when batch_ got its first item
  bool flushScheduled_ = false;
};

ClientCore& clientCore();

}  // namespace tav

#endif
