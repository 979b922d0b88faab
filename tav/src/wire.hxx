// The Tav wire protocol: frames, field encoding and the messages.
//
// A frame is a 4-byte little-endian payload length, a 1-byte message type and
// the payload. Integers are little-endian; a text is a 16-bit length and its
// bytes; a blob is a 32-bit length and its bytes. Every byte that comes from a
// peer is read through Reader, which checks each access against the end.
#ifndef TAV_SRC_WIRE_HXX
#define TAV_SRC_WIRE_HXX

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

namespace tav::wire {

constexpr std::size_t kHeaderSize = 5;
// Largest payload a peer may send; a bigger length closes the connection.
constexpr std::size_t kMaxPayload = 16u << 20;
// Largest text field (names, formats, host names).
constexpr std::size_t kMaxText = 4096;

enum class Msg : std::uint8_t {
  // client -> any server (the name server included)
  Hello = 1,
  Subscribe = 2,
  Unsubscribe = 3,
  Command = 4,
  Ping = 5,
  // client -> server: the pace of one subscription (see Pull)
  Pull = 6,
  Resume = 7,
  // client -> server: bytes of a subscription's updates consumed (see Credit)
  Credit = 8,
  // server -> client
  Welcome = 10,
  Subscribed = 11,
  NoService = 12,
  Update = 13,
  NoCommand = 14,
  // An Update that stands for more: the subscriber's output was conflated and
  // this value replaced `skipped` older ones of the same service.
  ConflatedUpdate = 15,
  // server or name server -> its peer: a request the access file does not
  // allow that peer's identity was not carried out
  Refused = 16,
  // client -> name server
  Lookup = 20,
  Browse = 21,
  Kill = 22,
  // name server -> client
  LookupAnswer = 30,
  BrowseAnswer = 31,
  KillAnswer = 32,
  // server -> name server (the registration link)
  RegisterServer = 40,
  RegisterName = 41,
  UnregisterName = 42,
  Sync = 43,
  // name server -> server
  ServerAccepted = 50,
  ServerRefused = 51,
  NameRefused = 52,
  Exit = 53,
  SyncAck = 54,
};

// What a registered name stands for.
enum class Kind : std::uint8_t { Service = 0, Command = 1, Rpc = 2 };
const char* kindText(Kind kind);  // "", "CMD", "RPC"

// A view of bytes inside a frame (valid while the frame is).
struct Bytes {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
};

// Bounds-checked reading of one payload. A failed read sets !ok() and yields
// zero / empty; decoding then reports the frame as malformed. The fixed-size
// reads are inline: an update's fields are read per message.
class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint8_t u8() { return number<std::uint8_t>(); }
  std::uint16_t u16() { return number<std::uint16_t>(); }
  std::uint32_t u32() { return number<std::uint32_t>(); }
  std::uint64_t u64() { return number<std::uint64_t>(); }
  std::string text();
  Bytes blob() {
    std::uint32_t n = u32();
    const std::uint8_t* p = take(n);
    return p ? Bytes{p, n} : Bytes{};
  }
  bool ok() const { return ok_; }
  // True when every byte was read and no read failed.
  bool finished() const { return ok_ && pos_ == size_; }
  std::size_t remaining() const { return size_ - pos_; }

 private:
  const std::uint8_t* take(std::size_t n) {
    if (!ok_ || n > size_ - pos_) {
      ok_ = false;
      return nullptr;
    }
    const std::uint8_t* p = data_ + pos_;
    pos_ += n;
    return p;
  }
  template <class T>
  T number() {
    const std::uint8_t* p = take(sizeof(T));
    if (p == nullptr) return 0;
    T v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i)
      v |= static_cast<T>(static_cast<T>(p[i]) << (8 * i));
    return v;
  }
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

// Appends frames to a byte vector.
class Writer {
 public:
  explicit Writer(std::vector<std::uint8_t>& out) : out_(out) {}
  void begin(Msg type);
  void end();  // patches the length of the frame begun last
  void u8(std::uint8_t v) { out_.push_back(v); }
  void u16(std::uint16_t v);
  void u32(std::uint32_t v);
  void u64(std::uint64_t v);
  void text(const std::string& v);  // cut at kMaxText
  void blob(const void* data, std::size_t size);

 private:
  std::vector<std::uint8_t>& out_;
  std::size_t start_ = 0;
};

// ---------------------------------------------------------------------------
// Messages. Each names its type and the label log lines use for it, and
// lists its fields once, in wire order, through fields(); the generic
// encode/decode below walk them.

struct Hello {
  static constexpr Msg type = Msg::Hello;
  static constexpr const char* label = "Hello";
  std::string process;
  std::string host;
  std::uint32_t pid = 0;
  template <class F>
  void fields(F&& f) {
    f(process), f(host), f(pid);
  }
};

// flags bit 0: send the current value; bit 2: the subscriber grants credit
// (wire::Credit) for what it consumed.
struct Subscribe {
  static constexpr Msg type = Msg::Subscribe;
  static constexpr const char* label = "Subscribe";
  std::uint32_t subId = 0;
  std::string name;
  std::uint8_t flags = 0;
  std::uint32_t interval = 0;
  std::uint32_t timeout = 0;
  template <class F>
  void fields(F&& f) {
    f(subId), f(name), f(flags), f(interval), f(timeout);
  }
};
constexpr std::uint8_t kWantCurrent = 1;
constexpr std::uint8_t kGrantsCredit = 4;

// Credit. A subscription whose Subscribe said kGrantsCredit, and whose
// Subscribed answer said kCredited, has at most kCreditWindow bytes of update
// frames (headers included) sent and not granted back by the subscriber:
// beyond that a lossless update waits and a default one is conflated at the
// publisher. The subscriber grants each update's bytes once, in Credit
// frames of at least kCreditGrant bytes or after kCreditPeriodNanos: as it
// arrives while the subscription's updates received and not yet handled stay
// under kPrepaidBacklog (a reader that keeps up costs no round trip through
// its handlers), else once its handler has taken it, skipped it or it was
// replaced. So a slow reader holds at most kPrepaidBacklog plus one window,
// and its publisher follows its handler's pace. A peer that knows nothing of
// credit neither asks for it nor grants it: its subscriptions flow as
// before (the publisher's output window only). The window is what a reader
// that keeps up has in flight while its grant travels back: on two busy
// cores that trip is a scheduler's time slice or more, and half a MiB let
// a 4 KiB stream run at a third of its pace; the slow reader's process
// still peaks well under 2 MiB above its base with this one.
constexpr std::uint32_t kCreditWindow = 768u << 10;
constexpr std::uint32_t kCreditGrant = 64u << 10;
constexpr std::uint32_t kPrepaidBacklog = 128u << 10;
constexpr std::int64_t kCreditPeriodNanos = 5'000'000;

struct Credit {
  static constexpr Msg type = Msg::Credit;
  static constexpr const char* label = "Credit";
  std::uint32_t subId = 0;
  std::uint32_t bytes = 0;
  template <class F>
  void fields(F&& f) {
    f(subId), f(bytes);
  }
};

struct Unsubscribe {
  static constexpr Msg type = Msg::Unsubscribe;
  static constexpr const char* label = "Unsubscribe";
  std::uint32_t subId = 0;
  template <class F>
  void fields(F&& f) {
    f(subId);
  }
};

// A subscriber whose handler falls behind asks for its updates one at a
// time: the server then keeps only the newest update of the subscription and
// sends it on the next Pull (at once when one waits, else as soon as one
// comes), counting the ones it replaced: a ConflatedUpdate, also when it
// replaced none (except for the first Pull). Resume returns to sending every
// update as it comes. So a slow handler costs the publisher one update per
// handler run, and what waits for it in the socket buffers is one value, not
// a window of stale ones.
struct Pull {
  static constexpr Msg type = Msg::Pull;
  static constexpr const char* label = "Pull";
  std::uint32_t subId = 0;
  template <class F>
  void fields(F&& f) {
    f(subId);
  }
};

struct Resume {
  static constexpr Msg type = Msg::Resume;
  static constexpr const char* label = "Resume";
  std::uint32_t subId = 0;
  template <class F>
  void fields(F&& f) {
    f(subId);
  }
};

struct Command {
  static constexpr Msg type = Msg::Command;
  static constexpr const char* label = "Command";
  std::string name;
  Bytes data;
  template <class F>
  void fields(F&& f) {
    f(name), f(data);
  }
};

struct Ping {
  static constexpr Msg type = Msg::Ping;
  static constexpr const char* label = "Ping";
  template <class F>
  void fields(F&&) {}
};

struct Welcome {
  static constexpr Msg type = Msg::Welcome;
  static constexpr const char* label = "Welcome";
  std::uint32_t clientId = 0;
  std::string server;
  template <class F>
  void fields(F&& f) {
    f(clientId), f(server);
  }
};

struct Subscribed {
  static constexpr Msg type = Msg::Subscribed;
  static constexpr const char* label = "Subscribed";
  std::uint32_t subId = 0;
  std::string format;
  // kLossless: every update is delivered, none conflated; kCredited: the
  // publisher counts this subscription's updates against its credit.
  std::uint8_t flags = 0;
  template <class F>
  void fields(F&& f) {
    f(subId), f(format), f(flags);
  }
};
constexpr std::uint8_t kLossless = 1;
constexpr std::uint8_t kCredited = 2;

struct NoService {
  static constexpr Msg type = Msg::NoService;
  static constexpr const char* label = "NoService";
  std::uint32_t subId = 0;
  template <class F>
  void fields(F&& f) {
    f(subId);
  }
};

struct Update {
  static constexpr Msg type = Msg::Update;
  static constexpr const char* label = "Update";
  std::uint32_t subId = 0;
  std::uint32_t quality = 0;
  std::uint64_t sec = 0;
  std::uint16_t millis = 0;
  Bytes data;
  template <class F>
  void fields(F&& f) {
    f(subId), f(quality), f(sec), f(millis), f(data);
  }
};

struct ConflatedUpdate {
  static constexpr Msg type = Msg::ConflatedUpdate;
  static constexpr const char* label = "ConflatedUpdate";
  std::uint32_t subId = 0;
  std::uint32_t skipped = 0;
  std::uint32_t quality = 0;
  std::uint64_t sec = 0;
  std::uint16_t millis = 0;
  Bytes data;
  template <class F>
  void fields(F&& f) {
    f(subId), f(skipped), f(quality), f(sec), f(millis), f(data);
  }
};

struct NoCommand {
  static constexpr Msg type = Msg::NoCommand;
  static constexpr const char* label = "NoCommand";
  std::string name;
  template <class F>
  void fields(F&& f) {
    f(name);
  }
};

// action: "command", "rpc", "subscribe", "kill", "register" or "register
// server"; name: what it was for; reason: why (no right for the identity, or
// no identity at all).
struct Refused {
  static constexpr Msg type = Msg::Refused;
  static constexpr const char* label = "Refused";
  std::string action;
  std::string name;
  std::string reason;
  template <class F>
  void fields(F&& f) {
    f(action), f(name), f(reason);
  }
};

struct Lookup {
  static constexpr Msg type = Msg::Lookup;
  static constexpr const char* label = "Lookup";
  std::uint32_t reqId = 0;
  std::string name;
  std::uint8_t watch = 0;  // 1: answer again when the name gets registered
  template <class F>
  void fields(F&& f) {
    f(reqId), f(name), f(watch);
  }
};

struct LookupAnswer {
  static constexpr Msg type = Msg::LookupAnswer;
  static constexpr const char* label = "LookupAnswer";
  std::uint32_t reqId = 0;
  std::uint8_t found = 0;
  std::string server;
  std::string host;  // empty: the name server itself
  std::uint16_t port = 0;
  std::string format;
  std::uint8_t kind = 0;
  // Not found, a watch asked for and not kept (a bound of the name server):
  // why. Empty otherwise. The asker has to ask again itself.
  std::string watchRefused;
  template <class F>
  void fields(F&& f) {
    f(reqId), f(found), f(server), f(host), f(port), f(format), f(kind), f(watchRefused);
  }
};

struct Browse {
  static constexpr Msg type = Msg::Browse;
  static constexpr const char* label = "Browse";
  std::uint32_t reqId = 0;
  std::string pattern;
  std::uint8_t filter = 2;  // 0 services, 1 commands and RPCs, 2 all
  template <class F>
  void fields(F&& f) {
    f(reqId), f(pattern), f(filter);
  }
};

struct Entry {
  std::string name;
  std::string format;
  std::uint8_t kind = 0;
  std::string server;
  template <class F>
  void fields(F&& f) {
    f(name), f(format), f(kind), f(server);
  }
};

// A large answer comes in pages: more is 1 on every page but the last.
struct BrowseAnswer {
  static constexpr Msg type = Msg::BrowseAnswer;
  static constexpr const char* label = "BrowseAnswer";
  std::uint32_t reqId = 0;
  std::uint8_t more = 0;
  std::vector<Entry> entries;
  template <class F>
  void fields(F&& f) {
    f(reqId), f(more), f(entries);
  }
};

struct Kill {
  static constexpr Msg type = Msg::Kill;
  static constexpr const char* label = "Kill";
  std::uint32_t reqId = 0;
  std::string server;
  std::uint32_t code = 0;
  template <class F>
  void fields(F&& f) {
    f(reqId), f(server), f(code);
  }
};

struct KillAnswer {
  static constexpr Msg type = Msg::KillAnswer;
  static constexpr const char* label = "KillAnswer";
  std::uint32_t reqId = 0;
  std::uint8_t ok = 0;
  std::string message;
  template <class F>
  void fields(F&& f) {
    f(reqId), f(ok), f(message);
  }
};

struct RegisterServer {
  static constexpr Msg type = Msg::RegisterServer;
  static constexpr const char* label = "RegisterServer";
  std::string server;
  std::uint16_t port = 0;
  std::uint32_t pid = 0;
  std::string host;
  template <class F>
  void fields(F&& f) {
    f(server), f(port), f(pid), f(host);
  }
};

struct RegisterName {
  static constexpr Msg type = Msg::RegisterName;
  static constexpr const char* label = "RegisterName";
  std::string name;
  std::string format;
  std::uint8_t kind = 0;
  template <class F>
  void fields(F&& f) {
    f(name), f(format), f(kind);
  }
};

struct UnregisterName {
  static constexpr Msg type = Msg::UnregisterName;
  static constexpr const char* label = "UnregisterName";
  std::string name;
  template <class F>
  void fields(F&& f) {
    f(name);
  }
};

// Answered by SyncAck once everything sent before it has been processed.
struct Sync {
  static constexpr Msg type = Msg::Sync;
  static constexpr const char* label = "Sync";
  std::uint32_t token = 0;
  template <class F>
  void fields(F&& f) {
    f(token);
  }
};

struct SyncAck {
  static constexpr Msg type = Msg::SyncAck;
  static constexpr const char* label = "SyncAck";
  std::uint32_t token = 0;
  template <class F>
  void fields(F&& f) {
    f(token);
  }
};

struct ServerAccepted {
  static constexpr Msg type = Msg::ServerAccepted;
  static constexpr const char* label = "ServerAccepted";
  std::uint32_t serverId = 0;
  template <class F>
  void fields(F&& f) {
    f(serverId);
  }
};

struct ServerRefused {
  static constexpr Msg type = Msg::ServerRefused;
  static constexpr const char* label = "ServerRefused";
  std::string reason;
  template <class F>
  void fields(F&& f) {
    f(reason);
  }
};

// holder: the server that holds the name; empty when the name was refused
// for the reason given (not acceptable, or a bound reached).
struct NameRefused {
  static constexpr Msg type = Msg::NameRefused;
  static constexpr const char* label = "NameRefused";
  std::string name;
  std::string holder;
  std::string reason;
  template <class F>
  void fields(F&& f) {
    f(name), f(holder), f(reason);
  }
};

struct ExitRequest {
  static constexpr Msg type = Msg::Exit;
  static constexpr const char* label = "Exit";
  std::uint32_t code = 0;
  template <class F>
  void fields(F&& f) {
    f(code);
  }
};

// ---------------------------------------------------------------------------
// The messages by type. Each message is declared once, above, and listed once
// here; the names, the check for known types and the dispatch by type are
// derived from the list.

template <class... M>
struct MessageList {};

using Messages = MessageList<Hello, Subscribe, Unsubscribe, Pull, Resume, Credit, Command, Ping,
                             Welcome, Subscribed, NoService, Update, ConflatedUpdate, NoCommand,
                             Refused, Lookup, Browse, Kill, LookupAnswer, BrowseAnswer, KillAnswer,
                             RegisterServer, RegisterName, UnregisterName, Sync, SyncAck,
                             ServerAccepted, ServerRefused, NameRefused, ExitRequest>;

// Calls handle(std::type_identity<M>{}) for the message M of the list whose
// type is `type` and returns its answer; otherwise() when none is.
template <class... M, class Handle, class Otherwise>
bool forType(MessageList<M...>, Msg type, Handle&& handle, Otherwise&& otherwise) {
  bool answer = false;
  bool found = ((type == M::type && (answer = handle(std::type_identity<M>{}), true)) || ...);
  return found ? answer : otherwise();
}

// ---------------------------------------------------------------------------
// Generic field coding.

void put(Writer& w, std::uint8_t v);
void put(Writer& w, std::uint16_t v);
void put(Writer& w, std::uint32_t v);
void put(Writer& w, std::uint64_t v);
void put(Writer& w, const std::string& v);
void put(Writer& w, const Bytes& v);
inline void get(Reader& r, std::uint8_t& v) { v = r.u8(); }
inline void get(Reader& r, std::uint16_t& v) { v = r.u16(); }
inline void get(Reader& r, std::uint32_t& v) { v = r.u32(); }
inline void get(Reader& r, std::uint64_t& v) { v = r.u64(); }
void get(Reader& r, std::string& v);
inline void get(Reader& r, Bytes& v) { v = r.blob(); }

template <class T>
void put(Writer& w, const std::vector<T>& list) {
  w.u32(static_cast<std::uint32_t>(list.size()));
  for (const T& item : list) const_cast<T&>(item).fields([&w](const auto& v) { put(w, v); });
}

// A count from a peer never sizes an allocation by itself: each element must
// be backed by bytes actually present.
template <class T>
void get(Reader& r, std::vector<T>& list) {
  std::uint32_t count = r.u32();
  list.clear();
  for (std::uint32_t i = 0; i < count && r.ok(); ++i) {
    if (r.remaining() == 0) {
      r.blob();  // fails the reader: the count promised more than is there
      return;
    }
    T item;
    item.fields([&r](auto& v) { get(r, v); });
    list.push_back(std::move(item));
  }
}

// Appends the whole frame of msg to out.
template <class M>
void encode(std::vector<std::uint8_t>& out, const M& msg) {
  Writer w(out);
  w.begin(M::type);
  const_cast<M&>(msg).fields([&w](const auto& v) { put(w, v); });
  w.end();
}

// Reads msg from a payload; false when fields are missing or bytes are left.
template <class M>
bool decode(const Bytes& payload, M& msg) {
  Reader r(payload.data, payload.size);
  msg.fields([&r](auto& v) { get(r, v); });
  return r.finished();
}

// The whole frame of msg, on its own.
template <class M>
std::vector<std::uint8_t> frameOf(const M& msg) {
  std::vector<std::uint8_t> frame;
  encode(frame, msg);
  return frame;
}

// ---------------------------------------------------------------------------
// Splits a byte stream into frames. Holds at most one incomplete frame
// (bounded by kMaxPayload); a bad length or type stops it for good.
class FrameDecoder {
 public:
  using Handler = std::function<bool(Msg type, const Bytes& payload)>;
  // Feeds received bytes; calls handler for each complete frame. Returns an
  // empty text, or the reason the stream is broken. A handler returning false
  // stops the feed (the connection is going away) without an error.
  std::string feed(const std::uint8_t* data, std::size_t size, const Handler& handler);
  std::size_t buffered() const { return partial_.size(); }
  // The full size (header and payload) of the incomplete frame held; what is
  // held while its header is incomplete.
  std::size_t frameSize() const;
  // Frames completed so far.
  std::uint64_t frames() const { return frames_; }
  // Largest payload accepted from now on (at most kMaxPayload).
  void setMaxPayload(std::size_t limit) { maxPayload_ = limit < kMaxPayload ? limit : kMaxPayload; }

 private:
  std::string checkHeader(const std::uint8_t* header, std::uint32_t& length,
                          std::uint8_t& type) const;
  std::string frames(const std::uint8_t* data, std::size_t size, std::size_t& used,
                     const Handler& handler, bool& stopped);
  std::string completeHeld(const std::uint8_t*& data, std::size_t& size, const Handler& handler,
                           bool& stopped);
  // A held frame's buffer larger than this is let go once the frame is
  // handled: an idle connection keeps no large frame's memory.
  static constexpr std::size_t kKeptCapacity = 64u << 10;
  std::vector<std::uint8_t> partial_;  // at most one incomplete frame
  bool broken_ = false;
  std::uint64_t frames_ = 0;
  std::size_t maxPayload_ = kMaxPayload;
};

bool knownType(std::uint8_t type);
const char* typeName(Msg type);

}  // namespace tav::wire

#endif
