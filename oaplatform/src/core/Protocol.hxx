#pragma once
// The protocol between managers and the event manager. Every message is one
// frame: a 32-bit little-endian length of what follows (1 to kMaxFrame bytes),
// a one-byte message type, then the message's fields. A frame that is too
// long, empty or whose fields do not decode exactly is malformed; the
// receiver drops the connection.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/Bytes.hxx"
#include "core/Catalog.hxx"
#include "oa/DpIdentifier.hxx"
#include "oa/Variable.hxx"

namespace oa::wire {

// Managers send at most kMaxFrame; the event manager's messages (hotlinks of
// several connects, the identification of a large project) may be larger.
inline constexpr std::uint32_t kMaxFrame = 16u << 20;
inline constexpr std::uint32_t kMaxEventFrame = 256u << 20;
inline constexpr std::uint32_t kProtocolVersion = 1;

enum class MsgType : std::uint8_t {
  // manager -> event manager
  Hello = 1,
  Connect = 2,
  Disconnect = 3,
  Get = 4,
  Set = 5,
  Create = 6,
  Delete = 7,
  Redu = 8,
  // event manager -> manager
  Welcome = 20,
  Answer = 21,
  HotLink = 22,
  Ident = 23,
  System = 24,
};

// Each message and each part of one lists its fields once, in wire order,
// through fields(); encode and decode below walk that one list, so the two
// cannot disagree.

struct IdValue {
  DpIdentifier id;
  std::unique_ptr<Variable> value;
  template <typename Self, typename F>
  static void fields(Self& m, F&& f) {
    f(m.id), f(m.value);
  }
};

struct Hello {
  static constexpr MsgType msgType = MsgType::Hello;
  std::uint32_t version = kProtocolVersion;
  std::int32_t manType = 0, manNum = 0;
  template <typename Self, typename F>
  static void fields(Self& m, F&& f) {
    f(m.version), f(m.manType), f(m.manNum);
  }
};
struct Welcome {
  static constexpr MsgType msgType = MsgType::Welcome;
  bool redundant = false, active = true;
  std::uint8_t replica = 1;
  Catalog catalog;
  template <typename Self, typename F>
  static void fields(Self& m, F&& f) {
    f(m.redundant), f(m.replica), f(m.active), f(m.catalog);
  }
};
struct Connect {
  static constexpr MsgType msgType = MsgType::Connect;
  std::uint32_t connId = 0;
  bool routed = false;  // hotlinks go to the connect's own wait object
  DpIdentList ids;
  template <typename Self, typename F>
  static void fields(Self& m, F&& f) {
    f(m.connId), f(m.routed), f(m.ids);
  }
};
struct Disconnect {
  static constexpr MsgType msgType = MsgType::Disconnect;
  std::uint32_t connId = 0;
  DpIdentifier id;
  template <typename Self, typename F>
  static void fields(Self& m, F&& f) {
    f(m.connId), f(m.id);
  }
};
struct Get {
  static constexpr MsgType msgType = MsgType::Get;
  std::uint32_t reqId = 0;
  DpIdentList ids;
  template <typename Self, typename F>
  static void fields(Self& m, F&& f) {
    f(m.reqId), f(m.ids);
  }
};
struct Set {
  static constexpr MsgType msgType = MsgType::Set;
  std::uint32_t reqId = 0;  // 0: no answer wanted
  bool timed = false;
  PVSSTime time;
  std::vector<IdValue> items;
  template <typename Self, typename F>
  static void fields(Self& m, F&& f) {
    f(m.reqId), f(m.timed), f(m.time), f(m.items);
  }
};
struct Create {
  static constexpr MsgType msgType = MsgType::Create;
  std::uint32_t reqId = 0;
  std::string dp, type;
  template <typename Self, typename F>
  static void fields(Self& m, F&& f) {
    f(m.reqId), f(m.dp), f(m.type);
  }
};
struct Delete {
  static constexpr MsgType msgType = MsgType::Delete;
  std::uint32_t reqId = 0;
  std::string dp;
  template <typename Self, typename F>
  static void fields(Self& m, F&& f) {
    f(m.reqId), f(m.dp);
  }
};
enum class ReduCommand : std::uint8_t { Status = 0, Active = 1, Passive = 2 };
struct Redu {
  static constexpr MsgType msgType = MsgType::Redu;
  std::uint32_t reqId = 0;
  ReduCommand command = ReduCommand::Status;
  template <typename Self, typename F>
  static void fields(Self& m, F&& f) {
    f(m.reqId), f(m.command);
  }
};
struct Error {
  std::int32_t priority = 0, type = 0, code = 0;
  std::string text;
  template <typename Self, typename F>
  static void fields(Self& m, F&& f) {
    f(m.priority), f(m.type), f(m.code), f(m.text);
  }
};
struct Group {
  std::optional<Error> error;
  std::vector<IdValue> items;
  template <typename Self, typename F>
  static void fields(Self& m, F&& f) {
    f(m.error), f(m.items);
  }
};
struct Answer {
  static constexpr MsgType msgType = MsgType::Answer;
  std::uint32_t reqId = 0;
  std::vector<Group> groups;
  template <typename Self, typename F>
  static void fields(Self& m, F&& f) {
    f(m.reqId), f(m.groups);
  }
};
// The values of one connect of a kept hotlink wait object; Item is IdValue
// (a copy, as the managers decode it) or IdValueRef (a borrowed value).
template <typename Item>
struct RoutedOf {
  std::uint32_t connId = 0;
  std::vector<Item> items;
  template <typename Self, typename F>
  static void fields(Self& m, F&& f) {
    f(m.connId), f(m.items);
  }
};
template <typename Item>
struct HotLinkOf {
  static constexpr MsgType msgType = MsgType::HotLink;
  std::vector<Item> plain;             // for the connects of plain wait objects
  std::vector<RoutedOf<Item>> routed;  // per connect of a kept hotlink wait object
  template <typename Self, typename F>
  static void fields(Self& m, F&& f) {
    f(m.plain), f(m.routed);
  }
};
using Routed = RoutedOf<IdValue>;
using HotLink = HotLinkOf<IdValue>;
// A hotlink as the event manager sends it, of values it keeps itself: each
// item borrows its value instead of holding a copy, and puts the same bytes
// as a HotLink of copies. Encoded only (the managers decode a HotLink); the
// values must outlive the encode.
struct IdValueRef {
  DpIdentifier id;
  const Variable* value = nullptr;
  template <typename Self, typename F>
  static void fields(Self& m, F&& f) {
    f(m.id), f(m.value);
  }
};
using RoutedRef = RoutedOf<IdValueRef>;
using HotLinkRef = HotLinkOf<IdValueRef>;
struct Ident {
  static constexpr MsgType msgType = MsgType::Ident;
  Catalog catalog;
  template <typename Self, typename F>
  static void fields(Self& m, F&& f) {
    f(m.catalog);
  }
};
struct System {
  static constexpr MsgType msgType = MsgType::System;
  std::int32_t type = 0;
  std::uint8_t subCode = 0;
  template <typename Self, typename F>
  static void fields(Self& m, F&& f) {
    f(m.type), f(m.subCode);
  }
};

// ---------------------------------------------------------------------------
// Field coding: one put and one get per field type. A get that meets bad or
// missing bytes fails the reader; the message is then refused as a whole.

void put(ByteWriter& w, bool v);  // one byte, 0 or 1; any other byte reads as true
void put(ByteWriter& w, std::uint8_t v);
void put(ByteWriter& w, std::uint32_t v);
void put(ByteWriter& w, std::int32_t v);
void put(ByteWriter& w, const std::string& v);
void put(ByteWriter& w, const PVSSTime& v);
void put(ByteWriter& w, const DpIdentifier& v);
void put(ByteWriter& w, ReduCommand v);
void put(ByteWriter& w, const Catalog& v);
// The value's kind, then its payload; a dyn holds scalars only.
void put(ByteWriter& w, const std::unique_ptr<Variable>& v);
void put(ByteWriter& w, const Variable* v);
void get(ByteReader& r, bool& v);
void get(ByteReader& r, std::uint8_t& v);
void get(ByteReader& r, std::uint32_t& v);
void get(ByteReader& r, std::int32_t& v);
void get(ByteReader& r, std::string& v);
void get(ByteReader& r, PVSSTime& v);
void get(ByteReader& r, DpIdentifier& v);
void get(ByteReader& r, ReduCommand& v);
void get(ByteReader& r, Catalog& v);
void get(ByteReader& r, std::unique_ptr<Variable>& v);  // null when malformed
// The bytes put writes for the value, counted without writing them.
std::size_t valueBytes(const Variable& v);

template <typename T>
concept Fielded = requires(T& t) {
  T::fields(t, [](auto&) {});
};

template <Fielded T>
void put(ByteWriter& w, const T& v) {
  T::fields(v, [&w](const auto& field) { put(w, field); });
}
template <Fielded T>
void get(ByteReader& r, T& v) {
  T::fields(v, [&r](auto& field) { get(r, field); });
}

// A one-byte flag, then the value when there is one.
template <typename T>
void put(ByteWriter& w, const std::optional<T>& v) {
  put(w, v.has_value());
  if (v) put(w, *v);
}
template <typename T>
void get(ByteReader& r, std::optional<T>& v) {
  bool present = false;
  get(r, present);
  if (!present) return;
  v.emplace();
  get(r, *v);
}

template <typename T>
inline constexpr bool kIsOptional = false;
template <typename T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

// The fewest bytes a field of type T takes on the wire (a part: the sum of
// its fields'). Never more than the truth, so that it refuses no well-formed
// list.
template <typename T>
std::size_t leastBytes() {
  if constexpr (Fielded<T>) {
    T probe;
    std::size_t n = 0;
    T::fields(probe,
              [&n](auto& field) { n += leastBytes<std::remove_cvref_t<decltype(field)>>(); });
    return n;
  } else if constexpr (std::is_same_v<T, DpIdentifier>) {
    return 20;
  } else if constexpr (std::is_same_v<T, PVSSTime>) {
    return 16;
  } else if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T>) {
    return sizeof(T);
  } else if constexpr (kIsOptional<T>) {
    return 1;
  } else {
    return 4;  // texts, lists and values start with a 32-bit length, count or kind
  }
}

// A 32-bit count, then the items.
template <typename T>
void put(ByteWriter& w, const std::vector<T>& list) {
  w.u32(static_cast<std::uint32_t>(list.size()));
  for (const T& item : list) put(w, item);
}
// A count from a peer must be backed by the bytes of that many items. Room
// is reserved ahead only where an item takes at most twice its least wire
// size in memory, so that no count makes a decoder hold more than twice the
// payload's size before the items are there.
template <typename T>
void get(ByteReader& r, std::vector<T>& list) {
  static const std::size_t least = leastBytes<T>();
  const std::uint32_t n = r.count(least);
  if (sizeof(T) <= 2 * least) list.reserve(n);
  for (std::uint32_t i = 0; i < n && r.ok(); ++i) {
    get(r, list.emplace_back());
    if (!r.ok()) list.pop_back();  // no half-read item
  }
}

// ---------------------------------------------------------------------------
// Messages.

template <typename M>
concept Message = Fielded<M> && requires {
  M::msgType;
};

// The messages by type. Each message is declared once, above, and listed
// once here; the dispatch by type and the check that no two messages share a
// type byte are derived from the list.
template <Message... M>
struct MessageList {};

using Messages = MessageList<Hello, Connect, Disconnect, Get, Set, Create, Delete, Redu, Welcome,
                             Answer, HotLink, Ident, System>;

template <Message... M>
constexpr bool distinctTypes(MessageList<M...>) {
  std::array<int, 256> seen{};
  ((++seen[static_cast<std::uint8_t>(M::msgType)]), ...);
  for (const int count : seen)
    if (count > 1) return false;
  return true;
}
static_assert(distinctTypes(Messages{}), "two messages share a type byte");

// Calls handle(std::type_identity<M>{}) for the message M of the list whose
// type is `type`; false when no message of the list has that type.
template <Message... M, typename Handle>
bool forType(MessageList<M...>, MsgType type, Handle&& handle) {
  return ((type == M::msgType && (handle(std::type_identity<M>{}), true)) || ...);
}

// A frame's length and type; frameEnd fills in the length.
ByteWriter frameStart(MsgType type);
std::string frameEnd(ByteWriter& w);

// The whole frame of a message.
template <Message M>
std::string encode(const M& m) {
  ByteWriter w = frameStart(M::msgType);
  put(w, m);
  return frameEnd(w);
}

// Decodes a frame's payload (after the type byte); false when the payload is
// malformed or has bytes left over.
template <Message M>
bool decode(std::string_view payload, M& m) {
  ByteReader r(payload);
  get(r, m);
  return r.ok() && r.atEnd();
}

struct Frame {
  MsgType type;
  std::string payload;
};

// Cuts a byte stream into frames. Bytes are appended as they arrive.
class FrameBuffer {
 public:
  explicit FrameBuffer(std::uint32_t maxFrame = kMaxFrame) : maxFrame_(maxFrame) {}
  enum class Result { NeedMore, Frame, Malformed };
  void append(const char* data, std::size_t size) { buf_.append(data, size); }
  void setMaxFrame(std::uint32_t maxFrame) { maxFrame_ = maxFrame; }
  // Takes the next complete frame out of the buffer.
  Result next(Frame& frame);
  std::size_t buffered() const { return buf_.size() - start_; }

 private:
  static constexpr std::size_t kKeptCapacity = 1u << 20;
  std::uint32_t maxFrame_;
  std::string buf_;
  std::size_t start_ = 0;
};

// The bytes of a set frame's payload before its items (type byte, request,
// timed flag, time, item count): what the frame limit leaves for the items
// is kMaxFrame less these.
inline constexpr std::size_t kSetHeaderBytes = 1 + 4 + 1 + 16 + 4;
// The bytes one item of a set message takes.
inline std::size_t itemBytes(const DpIdentifier&, const Variable& value) {
  return 20 + valueBytes(value);
}

// True when a frame built by encode() is small enough for the event manager.
inline bool fitsManagerFrame(const std::string& frame) { return frame.size() - 4 <= kMaxFrame; }

}  // namespace oa::wire
