// Tav: publish/subscribe, commands and RPCs between processes, found through
// the name server tavdns.
//
// Threads. The library runs two threads per process: a network thread that
// owns every socket and timer, and a dispatcher thread that runs the user
// handlers (info, command, timer, exit, error, client-exit, service, RPC).
// The dispatcher takes the process-wide re-entrant lock (tav_lock) around
// every handler call, so a handler never runs concurrently with another
// handler or with user code that holds the lock. The network thread never
// takes tav_lock: answers to blocking calls (TavRpcInfo::doIt,
// TavBrowser::getServices) are completed by it directly, so a thread may make
// those calls while it holds tav_lock.
//
// Calls. Every function and member below may be called from any thread, with
// or without tav_lock held, unless it says otherwise; the library takes the
// lock itself where it touches user-visible state. Objects (services,
// commands, subscriptions, timers) are owned by the caller; destroying one
// withdraws it, and once the destructor has returned none of its handlers runs
// again. Destroying an object from inside its own handler is allowed.
//
// Data are bytes in machine order, fields back to back; the library never
// interprets them. No exception leaves this API: failures are results
// (0 / null) or reports to the error handlers.
#ifndef TAV_TAV_HXX
#define TAV_TAV_HXX

#include "tav/dllist.hxx"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// ---------------------------------------------------------------------------
// Set-up. The buffer and time-out setters take effect for connections opened
// after the call; call them before tav_init for a uniform setting.

// Starts the network and dispatcher threads (idempotent). Every other call
// starts them on first use as well. Returns 1.
int tav_init();
// Socket receive buffer (SO_RCVBUF) in bytes; 0 or less keeps the default.
void tav_set_read_buffer_size(int bytes);
// Socket send buffer (SO_SNDBUF) in bytes; 0 or less keeps the default.
void tav_set_write_buffer_size(int bytes);
// A peer whose pending output makes no progress for this many seconds is
// disconnected (0 disables the time-out; the output bound below still holds).
void tav_set_write_timeout(int seconds);
// Milliseconds a subscription's handler may fall behind its deliveries before
// the next ones are conflated into the newest value with the skipped count
// and the subscription is paced (default 50). 0: never in this process;
// every delivery is queued, up to the dispatcher's bound, beyond which
// reading stops and the publisher's window conflates instead. For a
// subscriber that keeps every value itself.
void tav_set_handler_lag(int milliseconds);
// Client connections this process's server accepts at once (0 or less: 1024,
// or the descriptor limit less 32 when lower); a connection beyond is closed
// at once. Call before TavServer::start.
void tav_set_max_connections(int connections);
// Seconds a new client connection may take to send its Hello (default 10;
// 0 or less: the default); then it is closed. Call before TavServer::start.
void tav_set_handshake_timeout(int seconds);

// TLS on every link, from the environment: TAV_TLS_CERT (this process's
// certificate, PEM, with its chain), TAV_TLS_KEY (its private key, PEM) and
// TAV_TLS_CA (the CA certificates a peer's certificate must be signed by).
// None set: every link is plain. All three set: every link made or accepted
// is TLS 1.3, both sides present a certificate signed by that CA, and a
// peer's identity is its certificate's subject common name. A peer that
// does not (a plain one, another CA, an expired certificate) is refused with
// one line on standard error naming it and the reason.
// tav_tls_problem gives "" when none is set or all three are usable;
// otherwise why not, in one line (one or two set, a file unreadable or not
// PEM, a key not of the certificate): the process then links nothing (every
// connection fails with that reason, TavServer::start reports TAV_ERR_TLS
// and returns 0), so a program checks it at start.
std::string tav_tls_problem();
// 1 when the links of this process are TLS, 0 when plain (or unusable).
int tav_tls_enabled();

// Stops the library for a program about to end while peers may still send:
// waits for the handler in hand to return, drops the deliveries and
// commands queued behind it, closes every connection of this process (its
// servers drop its subscriptions, its clients see it gone) and stops and
// joins the network and dispatcher threads. Afterwards no handler runs
// again and nothing is sent or received; objects may still be destroyed,
// and the process's own exit (static destructors) no longer races a
// handler. Idempotent.
// Thread contract: call it from a thread of the program, not from a handler
// or another library thread (there it does nothing and returns 0), and
// without holding tav_lock (the handler in hand may be waiting for it).
// A blocking call (TavRpcInfo::doIt, ...) of another thread ends at its
// time-out. Returns 1 once stopped.
int tav_stop();

// The process-wide re-entrant lock. Every handler runs with it held.
void tav_lock();
void tav_unlock();

// Data are always laid out without alignment gaps; these exist for callers
// that switch the classic padding off explicitly and change nothing.
void tac_disable_padding();
void tas_disable_padding();

// Waits until every command sent so far was handed to the operating system
// or dropped (see TavClient::sendCommandNB), for tools that exit right after
// sending. Returns 1 when that happened within millisecs, else 0.
int tav_flush(int millisecs);
// As tav_flush, and then waits until every server this process is connected
// to has handled what it sent before (so its answers, refusals included,
// have reached the error handlers' queue). Returns 1 when that happened
// within millisecs, else 0.
int tav_sync(int millisecs);

// Asks the name server to tell the server of that name to exit with code
// (its exit handlers run). The name server accepts this only from its own host
// unless it runs with --allow-remote-kill. Blocks up to 10 s. Returns 1 when
// the request was passed on; 0 with the reason in message otherwise.
int tav_kill_server(const char* server, int code, std::string& message);

// The name server's default port (the setting when neither setDnsNode nor
// TAV_DNS_PORT gives one).
constexpr int TAV_DEFAULT_DNS_PORT = 5505;

// Error codes passed to TavErrorHandler::errorHandler.
enum TavErrorCode {
  TAV_ERR_DUPLICATE_NAME = 1,    // a service/command/RPC name is held by another server
  TAV_ERR_DUPLICATE_SERVER = 2,  // the server name is held by another live server
  TAV_ERR_DNS_LINK = 3,          // the name server cannot be reached, or keeps no watch for
                                 // a look-up beyond its bounds (retrying either way)
  TAV_ERR_BAD_ARGUMENT = 4,      // a call got an unusable argument (a name that may not be
                                 // registered: empty, too long, a control character or "|")
  TAV_ERR_NAME_REFUSED = 5,      // the name server refused a name (not acceptable, or its
                                 // bound of names per server or in total is reached)
  TAV_ERR_CONFLATING = 6,        // a subscriber's output window is full: its updates are
                                 // conflated (TAV_WARNING); it caught up again (TAV_INFO)
  TAV_ERR_CLIENT_LOST = 7,       // a client connection was closed by this side (the reason
                                 // is in the message: write time-out, bad frame, ...)
  TAV_ERR_OUTPUT_OVERFLOW = 8,   // a client connection was closed because frames that are
                                 // never conflated (control frames, RPC answers) overflowed
  TAV_ERR_SERVER_LOST = 9,       // a link to a server that carried live subscriptions ended
                                 // (the message names the server, the reason and how many);
                                 // its updates until the subscriptions are live again are
                                 // unknown to this process (TAV_WARNING)
  TAV_ERR_TLS = 10,              // the TLS settings cannot be used (tav_tls_problem): this
                                 // process links nothing (TAV_ERROR)
  TAV_ERR_ACCESS_REFUSED = 11,   // the access file of a server or the name server does not
                                 // allow this process's identity what it asked (TAV_ERROR:
                                 // command, RPC, subscription, kill, registration); on the
                                 // serving side, once per identity and name, that it refused
                                 // a peer (TAV_WARNING)
};
// The error handlers get TAV_ERR_CONFLATING, TAV_ERR_CLIENT_LOST,
// TAV_ERR_OUTPUT_OVERFLOW and TAV_ERR_SERVER_LOST at most 5 times per code in
// 10 s; the next report after a pause says how many were suppressed.
// Severities passed to TavErrorHandler::errorHandler.
enum TavSeverity { TAV_INFO = 0, TAV_WARNING = 1, TAV_ERROR = 2, TAV_FATAL = 3 };

class TavInfo;
class TavCommand;

// ---------------------------------------------------------------------------
// Handler interfaces. The library calls them on the dispatcher thread with
// tav_lock held. A handler may call any library function, including blocking
// ones, but while it runs no other handler of the process runs.

// Receives the deliveries of subscriptions (TavInfo and subclasses).
class TavInfoHandler {
 public:
  virtual ~TavInfoHandler() = default;
  // One delivery: data, or the subscription's no-link data.
  virtual void infoHandler() {}
  // The subscription delivered last: set before each infoHandler call.
  TavInfo* getInfo() const { return itsInfo_; }

 private:
  friend struct TavHandlerAccess;
  TavInfo* itsInfo_ = nullptr;
};

// Receives commands sent to TavCommand objects whose handler it is.
class TavCommandHandler {
 public:
  virtual ~TavCommandHandler() = default;
  // One command; getCommand() gives its data, TavServer::getClientId() the
  // sender's connection.
  virtual void commandHandler() {}
  // A command this server's access file (TAV_ACCESS_FILE) does not allow the
  // sender: getCommand() names it (its data are not given),
  // TavServer::getClientIdentity() the sender. Default: nothing.
  virtual void refusedHandler() {}
  // The command delivered last: set before each commandHandler call.
  TavCommand* getCommand() const { return itsCommand_; }

 private:
  friend struct TavHandlerAccess;
  TavCommand* itsCommand_ = nullptr;
};

// Told when a client subscribes to a service created with this handler;
// TavServer::getClientId() gives the new subscriber. Default: nothing.
class TavServiceHandler {
 public:
  virtual ~TavServiceHandler() = default;
  virtual void serviceHandler() {}
};

// Told when a client connection of this process's server closes;
// TavServer::getClientId() gives that client, TavServer::getClientExitReason()
// why ("closed by peer", "no output progress for 20 s (write time-out)",
// "output overflow", ...). Default: nothing.
class TavClientExitHandler {
 public:
  virtual ~TavClientExitHandler() = default;
  virtual void clientExitHandler() {}
};

// Told when the name server tells this server to exit (tav kill). With no
// exit handler registered the library flushes stdio and ends the process with
// the code; with handlers, ending the process is up to them.
class TavExitHandler {
 public:
  virtual ~TavExitHandler() = default;
  virtual void exitHandler(int /*code*/) {}
};

// Told about problems the library cannot return as a result. Default (and
// with no handler registered): one line on standard error. msg is valid for
// the call only.
class TavErrorHandler {
 public:
  virtual ~TavErrorHandler() = default;
  virtual void errorHandler(int severity, int code, char* msg);
};

// ---------------------------------------------------------------------------
// Server side. One server per process; its name is unique on the network.
class TavServer : public TavServiceHandler,
                  public TavCommandHandler,
                  public TavClientExitHandler,
                  public TavExitHandler,
                  public TavErrorHandler {
 public:
  TavServer() = default;
  ~TavServer() override = default;

  // Name-server node(s) for registration: a host, or a comma-separated list
  // of which the first reachable one is used (after a failover to a later
  // one, the earlier ones are tried every second and the server registers
  // at the first that answers again). Default: TAV_DNS_NODE, else
  // "localhost".
  static void setDnsNode(const char* node);
  // As above, with the port (default: TAV_DNS_PORT, else TAV_DEFAULT_DNS_PORT).
  static void setDnsNode(const char* node, int port);
  // Starts serving under name: listens on an ephemeral port and registers the
  // server and every service/command/RPC created so far (and later ones) with
  // the name server, again after each name-server restart. Returns at once:
  // 1 when started, 0 for a name that may not be registered (empty, longer
  // than 4096 bytes, a control character or "|"; reported to the error
  // handlers too) or a second start. Refusals by the name server go to the
  // error handlers, once per reason; a refused server name is asked for again
  // with growing pauses (up to 10 s) until the name server accepts it, so a
  // server started while an old instance still holds the name comes on line
  // once that one is gone.
  static int start(const char* name);
  // Handlers are not owned; remove them before destroying them.
  static void addExitHandler(TavExitHandler* handler);
  static void removeExitHandler(TavExitHandler* handler);
  static void addErrorHandler(TavErrorHandler* handler);
  static void removeErrorHandler(TavErrorHandler* handler);
  static void addClientExitHandler(TavClientExitHandler* handler);
  static void removeClientExitHandler(TavClientExitHandler* handler);
  // The client connection whose command/subscription/exit is in hand; valid
  // in handlers only (0 outside). Ids are never 0 and identify a connection
  // of this server, not a process over its restarts.
  static int getClientId();
  // "process@host" of the client in hand (empty outside handlers).
  static const char* getClientName();
  // In clientExitHandler: why that client's connection ended (empty elsewhere).
  static const char* getClientExitReason();
  // The identity of the client in hand: the subject common name of the
  // certificate it presented on its TLS link, checked against TAV_TLS_CA
  // (as it was when its command or subscription came, though the client may
  // be gone since). Empty on a plain link and outside command, refused-command
  // and subscription handlers.
  static std::string getClientIdentity();
  // The name given to start (empty before).
  static const char* getServerName();
  // Waits until the name server has processed this server's registration
  // with every name created before the call (refusals included). Returns 1
  // when that happened within millisecs, else 0. Not from a handler.
  static int waitRegistered(int millisecs);
};

// A published value. Clients subscribing get the current value (TavInfo,
// TavStampedInfo) and every update.
//
// Flow control. Output to each subscriber connection waits in this process
// up to one window (1 MiB). While a subscriber's window is full, its updates
// are conflated: a waiting update of a service is replaced by the newer one,
// which moves behind the updates of other services published before it, and
// the delivery tells the subscriber how many it replaced
// (TavInfo::getSkipped). A subscriber whose handler falls behind (the
// handler lag, tav_set_handler_lag) asks for one update per handler run
// instead, and the publisher keeps only its newest update meanwhile. So a
// slow reader is never cut off while it reads, always ends up with the
// newest value of every service, and costs the publisher at most a window.
// A subscriber whose output makes no progress at all for the write time-out
// is disconnected (TAV_ERR_CLIENT_LOST). A lossless service (setLossless)
// never conflates: updateService waits while a subscriber's window is full.
// Services named ".../RpcOut" (RPC answers) are never conflated and never
// wait.
class TavService {
 public:
  // A text service: format "C", data the text with its terminator.
  TavService(const char* name, const char* text);
  // data/size are copied; the caller keeps its buffer. handler (optional,
  // not owned) is told about each new subscriber. quality is that of the
  // first value and the following updates (as setQuality): the service is
  // offered at once, so a subscriber may get the first value before any
  // later call.
  TavService(const char* name, const char* format, const void* data, int size,
             TavServiceHandler* handler = nullptr, int quality = 0);
  // Withdraws the service: subscribers get their no-link data.
  ~TavService();
  TavService(const TavService&) = delete;
  TavService& operator=(const TavService&) = delete;

  // New data for every subscriber (copied under tav_lock, stamped with the
  // current time and quality). Returns the number of subscriptions that will
  // get these data, or (conflated) a newer value with the skipped count; a
  // subscriber whose connection is closed or closing does not count. On a
  // lossless service it first waits until every subscriber has room (a
  // subscriber cut meanwhile does not count); the data then reach each
  // counted one in order.
  int updateService(const void* data, int size);
  int updateService(const char* text);
  // New data for the listed client ids only (array ended by 0); the stored
  // current value becomes these data as well. Returns the number of those
  // subscriptions reached, counted as updateService does.
  int selectiveUpdateService(const void* data, int size, const int* clientIds);
  // Quality sent with the following updates (default 0).
  void setQuality(int quality);
  // Source time sent with the following updates instead of the time of each
  // update: seconds since 1970 and the milliseconds within (0, 0: an update
  // without time, as no-link data have). A negative seconds value goes back
  // to the time of each update (the default).
  void setTimestamp(long long seconds, int millisecs);
  // Lossless (default off): every update reaches every subscriber in order;
  // updateService blocks while a subscriber's window is full (with tav_lock
  // held, as the caller had it). A subscriber in the same process whose
  // handlers need the lock therefore stalls it, until the write time-out
  // (or 20 s without one) cuts that subscriber. Subscribers already there
  // are told.
  void setLossless(bool lossless);
  bool isLossless();
  // Subscriptions whose updates are being conflated right now: the window is
  // full, or the subscriber is paced and an update waits for its next ask.
  int getConflatingCount();
  // The time-out in seconds that client gave when subscribing (the time
  // argument of its subscription, or its RPC time-out); 0 for none or for an
  // unknown client.
  int getTimeout(int clientId);
  const char* getName() const;
  const char* getFormat() const;
  // Number of subscriptions currently served.
  int getClientCount();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// A command offered by this process's server.
class TavCommand {
 public:
  // handler (not owned) gets every command that arrives.
  TavCommand(const char* name, const char* format, TavCommandHandler* handler);
  ~TavCommand();
  TavCommand(const TavCommand&) = delete;
  TavCommand& operator=(const TavCommand&) = delete;

  // The command in hand; valid inside the handler (under tav_lock).
  void* getData();
  int getSize();
  const char* getName() const;
  const char* getFormat() const;
  // False when its name or format may not be registered (as for
  // TavServer::start; told to the error handlers too): the command is then
  // never offered and never receives anything.
  bool isAccepted() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Server side of an RPC: registers name (kind "RPC", format
// "formatIn,formatOut"), the command name + "/RpcIn" and the service
// name + "/RpcOut". rpcHandler runs under tav_lock for each request; what it
// passes to setData is sent to the requesting client only.
class TavRpc : public TavCommandHandler {
 public:
  TavRpc(const char* name, const char* formatIn, const char* formatOut);
  ~TavRpc() override;
  // The request in hand (inside rpcHandler).
  void* getData();
  int getSize();
  // The answer to the request in hand (copied).
  void setData(const void* data, int size);
  virtual void rpcHandler() {}

 private:
  void commandHandler() override;
  std::string name_;
  std::unique_ptr<TavCommand> in_;
  std::unique_ptr<TavService> out_;
  std::vector<std::uint8_t> answer_;
  bool answered_ = false;
};

// ---------------------------------------------------------------------------
// Client side. One connection per server, shared by all subscriptions and
// commands of this process to that server.
class TavClient : public TavInfoHandler {
 public:
  TavClient() = default;
  ~TavClient() override = default;
  // Name-server node(s) for look-ups; same forms and defaults as
  // TavServer::setDnsNode.
  static void setDnsNode(const char* node);
  static void setDnsNode(const char* node, int port);
  // Sends a command and returns at once (1 queued, 0 bad argument). A command
  // whose name is not resolved yet waits (at most 256 per name, the oldest
  // dropped beyond) until the name server answers; when the name is not
  // registered, or its server vanishes before it is written, the command is
  // dropped without report. Commands to one server keep their order.
  static int sendCommandNB(const char* name, const void* data, int size);
  static int sendCommandNB(const char* name, const char* text);
};

// A subscription. The current value on subscribing, then every update.
// time > 0 makes it timed: besides every update, the last value is delivered
// again whenever no delivery happened for time seconds (its time stamp is the
// one of the update). handler (not owned, may be null: then the data are only
// kept for getData) gets every delivery. The no-link data (copied) are
// delivered when the service cannot be reached: not registered at subscribe
// time, server gone, connection lost or service withdrawn; once per loss.
// The subscription resumes by itself when the service comes back.
class TavInfo {
 public:
  TavInfo(const char* name, const void* nolink, int nolinkSize, TavInfoHandler* handler = nullptr);
  TavInfo(const char* name, int time, const void* nolink, int nolinkSize,
          TavInfoHandler* handler = nullptr);
  virtual ~TavInfo();
  TavInfo(const TavInfo&) = delete;
  TavInfo& operator=(const TavInfo&) = delete;

  // The last delivery (valid in infoHandler, or under tav_lock until the next
  // delivery). Before the first delivery: size 0, format "".
  void* getData();
  int getSize();
  // The service's format ("" with no-link data).
  char* getFormat();
  // Quality set by the server with setQuality (0 with no-link data).
  int getQuality();
  // Time of the update: seconds since 1970 and the milliseconds within it
  // (0 with no-link data).
  int getTimestamp();
  int getTimestampMillisecs();
  // True when the last delivery was the no-link data.
  bool isNoLink();
  // Updates of the service that the last delivery replaced: 0 normally; more
  // when this subscriber fell behind (its server's output window was full,
  // or its handler lagged more than 50 ms) and the newest value was delivered
  // in place of older ones.
  int getSkipped();
  // Subscribed at the service's server and holding its current value (for
  // TavUpdatedInfo: subscribed); false while resolving, connecting or after a
  // loss. Its handler may still have deliveries to run.
  bool isLive();
  const char* getName() const;
  int getTime() const;

  struct State;

 protected:
  enum class Kind { Info, Stamped, Updated, Rpc };
  TavInfo(Kind kind, const char* name, int time, const void* nolink, int nolinkSize,
          TavInfoHandler* handler);
  std::shared_ptr<State> state_;
};

// The same subscription, meant for users of quality and time stamps (which
// every kind carries).
class TavStampedInfo : public TavInfo {
 public:
  TavStampedInfo(const char* name, const void* nolink, int nolinkSize,
                 TavInfoHandler* handler = nullptr);
  TavStampedInfo(const char* name, int time, const void* nolink, int nolinkSize,
                 TavInfoHandler* handler = nullptr);
};

// Only the updates after subscribing (no current value); no-link as TavInfo.
class TavUpdatedInfo : public TavInfo {
 public:
  TavUpdatedInfo(const char* name, const void* nolink, int nolinkSize,
                 TavInfoHandler* handler = nullptr);
  TavUpdatedInfo(const char* name, int time, const void* nolink, int nolinkSize,
                 TavInfoHandler* handler = nullptr);
};

// Client side of an RPC: subscribes name + "/RpcOut" (updates only, with
// timeout as the subscription's time-out that the server's getTimeout
// reports) and sends requests as the command name + "/RpcIn" over the same
// connection.
class TavRpcInfo : public TavInfo {
 public:
  // Both forms take the name, the no-link data and the time-out, in that
  // order. nolink: a text, delivered with its terminator.
  explicit TavRpcInfo(const char* name, const char* nolink = "", int timeout = 0);
  TavRpcInfo(const char* name, const void* nolink, int nolinkSize, int timeout);
  // Sends the request and blocks until the answer addressed to this process
  // arrives (returns 1), or gives the no-link data (returns 0) when the RPC
  // is unknown, its server is lost, or timeout seconds pass (60 s when the
  // time-out is 0). Calls of one process on the same RPC name are serialised.
  // May be called with tav_lock held; not from the dispatcher when the answer
  // needs another handler of this process to run first.
  int doIt(const void* data, int size);
  // The same, and the answer (or the no-link data) copied into answer: no
  // need to hold tav_lock across doIt and getData to keep it.
  int doIt(const void* data, int size, std::vector<std::uint8_t>& answer);
  int getTimeout() const;
};

// One name-server entry as TavBrowser reports it.
struct TavServiceEntry {
  std::string name;
  std::string format;
  std::string kind;  // "" service, "CMD" command, "RPC" RPC
  std::string server;
};

// Asks the name server what is registered.
class TavBrowser {
 public:
  // Blocks until the name server answers (at most 10 s; at once when it
  // cannot be connected). pattern: "*" matches any run of characters. type:
  // 0 services only, 1 commands and RPCs only, 2 everything. Returns the
  // number of matches; 0 also when the name server did not answer (see
  // answered). May be called with tav_lock held.
  int getServices(const char* pattern, int type = 2);
  // Whether the last getServices got the name server's answer.
  bool answered() const { return answered_; }
  // The matches of the last getServices, sorted by name.
  const std::vector<TavServiceEntry>& getEntries() const { return entries_; }
  // Walks the matches: the next name (format in format), null at the end.
  const char* getNextService(const char*& format);

 private:
  std::vector<TavServiceEntry> entries_;
  std::size_t cursor_ = 0;
  bool answered_ = false;
};

// One expiry: start arms it (again), stop disarms, the destructor stops.
// timerHandler runs on the dispatcher thread with tav_lock held.
class TavTimer {
 public:
  TavTimer();
  virtual ~TavTimer();
  TavTimer(const TavTimer&) = delete;
  TavTimer& operator=(const TavTimer&) = delete;
  // Arms one expiry after seconds (0 or less: at once), replacing an armed one.
  void start(int seconds);
  void startMillisecs(int millisecs);
  void stop();
  bool isRunning();
  virtual void timerHandler() {}

  struct State;

 private:
  std::shared_ptr<State> state_;
};

#endif
