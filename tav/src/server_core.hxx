// The server side of a process: the listening socket, the sessions of
// connected clients, the published services and offered commands, and the
// registration link to the name server.
//
// Locking: mu_ guards every member; it is taken by the network thread and by
// user threads (under tav_lock), never while calling user code. Order:
// tav_lock -> mu_ -> Conn output lock.
#ifndef TAV_SRC_SERVER_CORE_HXX
#define TAV_SRC_SERVER_CORE_HXX

#include <tav/tav.hxx>

#include <asio.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "access_rules.hxx"
#include "clock.hxx"
#include "conn.hxx"
#include "listener.hxx"
#include "wire.hxx"

struct TavService::State {
  std::string name;
  std::string format;
  TavServiceHandler* handler = nullptr;  // cleared under tav_lock and mu_ together
  // The encoded tail of an Update frame: quality, time, data length, data.
  // Built once per update and sent to every subscriber behind its own head;
  // shared with the conflated output or a paced subscription that still
  // holds it (then the next update is built in the spare, once its holders
  // let it go, or in a new one).
  std::shared_ptr<std::vector<std::uint8_t>> body;
  std::shared_ptr<std::vector<std::uint8_t>> spare;
  std::uint32_t quality = 0;
  // Milliseconds since 1970 that updates carry; none: the time of each.
  std::optional<std::int64_t> fixedTime;
  // Every update reaches every subscriber: updates wait for room instead of
  // conflating.
  bool lossless = false;
  // RPC answers: never conflated, never waiting (they go beyond the window).
  bool answers = false;
  struct Sub {
    std::uint32_t clientId;
    std::uint32_t subId;
    std::uint32_t interval;
    std::uint32_t timeout;
    std::chrono::steady_clock::time_point lastSent;
    // Paced by its subscriber (wire::Pull): updates wait in heldBody, the
    // newest replacing the older ones, until the next Pull (wanted: one came
    // while none waited). The answer to each Pull but the first of a pacing
    // episode carries its skipped count even when it is 0 (answering): the
    // subscriber learns that the publisher did not outpace it.
    bool held = false;
    bool wanted = false;
    bool answering = false;
    std::shared_ptr<std::vector<std::uint8_t>> heldBody;
    std::uint32_t heldSkipped = 0;
    // Credited by its subscriber (wire::Credit): credit is what may still be
    // sent before the subscriber consumed more (below zero after a frame
    // larger than what was left). Out of credit, a default update waits in
    // heldBody as a paced one does (creditHeld), and a lossless one waits
    // in the publisher's call.
    bool credited = false;
    bool creditHeld = false;
    std::int64_t credit = 0;
  };
  // Keyed by (client id, subscription id): subscribing, unsubscribing and a
  // selective update find their entries without walking the others.
  using SubKey = std::pair<std::uint32_t, std::uint32_t>;
  std::map<SubKey, Sub> subs;
};

struct TavCommand::State {
  std::string name;
  std::string format;
  TavCommandHandler* handler = nullptr;
  TavCommand* owner = nullptr;  // null once destroyed (under tav_lock)
  std::vector<std::uint8_t> current;
  bool accepted = false;  // the name and format may be registered
};

namespace tav {

constexpr std::size_t kUpdateBodyPrefix = 4 + 8 + 2 + 4;  // quality, sec, millis, length

class ServerCore {
 public:
  ServerCore(asio::io_context& io, TimeSource& time);
  ~ServerCore();

  int start(const std::string& name);
  std::string name();

  // Names that may not be registered are reported to the error handlers
  // and not added (false).
  bool addService(const std::shared_ptr<TavService::State>& service);
  void removeService(const std::shared_ptr<TavService::State>& service);
  bool addCommand(const std::shared_ptr<TavCommand::State>& command);
  void removeCommand(const std::shared_ptr<TavCommand::State>& command);
  bool addRpcName(const std::string& name, const std::string& format);
  void removeRpcName(const std::string& name);

  // Stores data as the service's value and sends it to all subscribers, or to
  // the listed client ids (ended by 0). Returns the subscriptions reached.
  int update(TavService::State& service, const void* data, int size, const int* clientIds);
  void setQuality(TavService::State& service, int quality);
  void setTimestamp(TavService::State& service, std::optional<std::int64_t> millis);
  void setLossless(TavService::State& service, bool lossless);
  bool isLossless(TavService::State& service);
  // Subscriptions of the service whose updates are being conflated now.
  int conflatingCount(TavService::State& service);
  int timeoutOf(TavService::State& service, int clientId);
  int clientCount(TavService::State& service);
  bool waitRegistered(std::chrono::milliseconds wait);
  // Closes the listener and every connection without further events: the
  // library is stopping. On the network thread.
  void abandonConnections();

  // Handler lists; touched under tav_lock only.
  std::vector<TavExitHandler*> exitHandlers;
  std::vector<TavErrorHandler*> errorHandlers;
  std::vector<TavClientExitHandler*> clientExitHandlers;
  // Reports to the error handlers on the dispatcher thread.
  void reportError(int severity, int code, const std::string& message);
  // The same, for reports a peer can cause at any rate: at most kReportBurst
  // per code and kReportWindow; the suppressed ones are counted in the next.
  void reportLimited(int severity, int code, const std::string& message);

 private:
  // Bound on the subscriptions of one client connection; further ones are
  // answered NoService.
  static constexpr std::size_t kMaxSubsPerClient = 100000;
  static constexpr int kReportBurst = 5;
  static constexpr auto kReportWindow = std::chrono::seconds(10);
  // A lossless update waits at most this long for a subscriber whose output
  // makes no progress when no write time-out is set; that one is then cut.
  static constexpr auto kLosslessStall = std::chrono::seconds(20);
  // Conflation of one client is reported at most this often.
  static constexpr auto kConflationReportGap = std::chrono::seconds(10);

  // The newest update of one subscription that found the window full; it
  // waits in the session, in publication order, for room.
  struct Slot {
    std::uint32_t subId;
    std::shared_ptr<std::vector<std::uint8_t>> body;
    std::uint32_t skipped;  // older updates it replaced
  };
  struct Session {
    std::uint32_t clientId = 0;
    std::string clientName;
    std::shared_ptr<Conn> conn;
    // This client's subscriptions by id, each with its service.
    std::map<std::uint32_t, std::shared_ptr<TavService::State>> subs;
    std::list<Slot> conflated;
    std::unordered_map<std::uint32_t, std::list<Slot>::iterator> slotOf;
    std::uint64_t skipped = 0;  // since the last report
    std::chrono::steady_clock::time_point lastReport{};
    // When the client last sent anything (its heartbeat shows a live process
    // whose handlers consume nothing at the moment).
    std::chrono::steady_clock::time_point lastHeard{};
    int creditHeld = 0;       // subscriptions with an update held for lack of credit
    bool identified = false;  // sent Hello
    // A client in this very process: its handlers need the tav_lock that a
    // waiting lossless update holds, so its subscriptions are not credited.
    bool sameProcess = false;
    bool conflationReported = false;  // this episode's start was told
  };
  struct ReportGate {
    int used = 0;
    std::chrono::steady_clock::time_point since{};
    int suppressed = 0;
  };
  // Before Hello a client may send nothing large; afterwards commands may
  // carry up to the wire's payload bound. A frame begun must be complete
  // within kFrameTimeout. The frames of all clients being received, and the
  // commands received and not yet handled, stay within kInputBudget: a
  // client whose next frame would pass it is not read until there is room.
  static constexpr std::size_t kMaxFrameBeforeHello = 64u << 10;
  static constexpr std::chrono::seconds kFrameTimeout{60};
  static constexpr std::size_t kInputBudget = 64u << 20;
  struct Name {
    std::string format;
    wire::Kind kind;
  };

  void onAccepted(asio::ip::tcp::socket socket);
  bool onSessionFrame(std::uint32_t clientId, wire::Msg type, const wire::Bytes& payload);
  bool onSubscribe(Session& session, const wire::Subscribe& request);
  void onUnsubscribe(Session& session, std::uint32_t subId);
  bool onPace(Session& session, std::uint32_t subId, bool pull);
  bool onCredit(Session& session, const wire::Credit& credit);
  bool onCommand(Session& session, const wire::Command& command);
  bool loadAccessLocked(const std::string& name);
  bool permittedLocked(Session& session, Right right, const std::string& name);
  void onSessionClosed(std::uint32_t clientId, const std::string& reason);
  void onSessionDrained(std::uint32_t clientId);
  bool deliverLocked(Session& session, TavService::State::Sub& sub,
                     const TavService::State& service);
  bool sendBodyLocked(Session& session, std::uint32_t subId,
                      const std::shared_ptr<std::vector<std::uint8_t>>& body, std::uint32_t skipped,
                      bool counted = false, TavService::State::Sub* charged = nullptr);
  bool sendHeldLocked(Session& session, TavService::State::Sub& sub);
  void holdForCreditLocked(Session& session, TavService::State::Sub& sub,
                           const std::shared_ptr<std::vector<std::uint8_t>>& body);
  void releaseCreditHoldLocked(Session& session, TavService::State::Sub& sub);
  void chargeLocked(Session& session, std::uint32_t subId, std::size_t bytes);
  // A client that holds a credited subscription's update back (it grants no
  // credit) and sent nothing at all for the write time-out is stopped or
  // gone: it is cut as one whose output makes no progress.
  bool starvedLocked(Session& session, std::chrono::steady_clock::time_point now);
  void noteConflationLocked(Session& session);
  void noteCaughtUpLocked(Session& session);
  void conflateLocked(Session& session, std::uint32_t subId,
                      const std::shared_ptr<std::vector<std::uint8_t>>& body,
                      std::uint32_t skipped);
  void dropSlotLocked(Session& session, std::uint32_t subId);
  void flushLocked(Session& session);
  void waitForRoomLocked(std::unique_lock<std::mutex>& lock, const TavService::State& service,
                         const int* clientIds);
  bool roomFor(Session& session);
  void tickTimed();

  void connectDns();
  void onDnsConnected(std::unique_ptr<Stream> socket);
  void dnsRetryLater();
  // While registered at a name server later in the list than the first,
  // the earlier ones are tried every kDnsProbePause (dns_choice.hxx).
  void probeEarlierDns();
  void moveDns(std::unique_ptr<Stream> socket, std::size_t index);
  bool onDnsFrame(std::uint64_t link, wire::Msg type, const wire::Bytes& payload);
  void onDnsClosed(std::uint64_t link, const std::string& reason);
  void registerName(const std::string& name, const Name& entry);
  void registerAllLocked();
  void onServerRefused(const std::string& reason);
  bool acceptableLocked(const char* what, const std::string& name, const std::string& format);
  void syncLocked();
  void unregisterName(const std::string& name);
  void runExitHandlers(int code);

  asio::io_context& io_;
  TimeSource& time_;
  asio::ip::tcp::acceptor acceptor_;
  std::unique_ptr<Listener> listener_;  // set by start, then used on the network thread
  InputLimits inputLimits_;
  std::unique_ptr<Timer> timedTicker_;
  std::unique_ptr<Timer> dnsRetry_;
  std::unique_ptr<Timer> dnsProbe_;
  std::unique_ptr<Timer> registerRetry_;
  // Pause before asking again for a refused server name; doubles up to the
  // bound, back to the start once accepted.
  static constexpr auto kFirstRegisterRetry = std::chrono::milliseconds(500);
  static constexpr auto kMaxRegisterRetry = std::chrono::seconds(10);
  std::chrono::milliseconds registerRetryPause_ = kFirstRegisterRetry;
  std::string refusedReason_;  // the last refusal reported (network thread)

  std::mutex mu_;
  std::string name_;
  bool started_ = false;
  std::uint16_t port_ = 0;
  std::map<std::string, std::shared_ptr<TavService::State>> services_;
  std::map<std::string, std::shared_ptr<TavCommand::State>> commands_;
  std::map<std::string, Name> names_;
  std::map<std::uint32_t, Session> sessions_;
  std::optional<AccessRules> access_;  // TAV_ACCESS_FILE's rules; none: every client may all
  RefusalLog refusals_;
  std::uint32_t nextClientId_ = 1;
  std::shared_ptr<Conn> dns_;
  std::uint64_t dnsLink_ = 0;  // counts the links: frames and ends of an old one are ignored
  std::size_t dnsIndex_ = 0;   // in the node list: dns_'s node, or the one being tried
  bool dnsWasUp_ = true;
  std::condition_variable registeredCv_;
  std::condition_variable roomCv_;  // a lossless update waits for room
  int roomWaiters_ = 0;
  std::mutex reportMu_;  // guards reportGates_ only
  std::map<int, ReportGate> reportGates_;
  std::uint32_t syncToken_ = 0;
  bool registered_ = false;
};

ServerCore& serverCore();

}  // namespace tav

#endif
