#pragma once
// The protocol between managers and the event manager. Every message is one
// frame: a 32-bit little-endian length of what follows (1 to kMaxFrame bytes),
// a one-byte message type, then the message's fields. A frame that is too
// long, empty or whose fields do not decode exactly is malformed; the
// receiver drops the connection.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

struct IdValue {
  DpIdentifier id;
  std::unique_ptr<Variable> value;
};

struct Hello {
  std::uint32_t version = kProtocolVersion;
  std::int32_t manType = 0, manNum = 0;
};
struct Welcome {
  bool redundant = false, active = true;
  std::uint8_t replica = 1;
  Catalog catalog;
};
struct Connect {
  std::uint32_t connId = 0;
  bool routed = false;  // hotlinks go to the connect's own wait object
  DpIdentList ids;
};
struct Disconnect {
  std::uint32_t connId = 0;
  DpIdentifier id;
};
struct Get {
  std::uint32_t reqId = 0;
  DpIdentList ids;
};
struct Set {
  std::uint32_t reqId = 0;  // 0: no answer wanted
  bool timed = false;
  PVSSTime time;
  std::vector<IdValue> items;
};
struct Create {
  std::uint32_t reqId = 0;
  std::string dp, type;
};
struct Delete {
  std::uint32_t reqId = 0;
  std::string dp;
};
enum class ReduCommand : std::uint8_t { Status = 0, Active = 1, Passive = 2 };
struct Redu {
  std::uint32_t reqId = 0;
  ReduCommand command = ReduCommand::Status;
};
struct Error {
  std::int32_t priority = 0, type = 0, code = 0;
  std::string text;
};
struct Group {
  std::optional<Error> error;
  std::vector<IdValue> items;
};
struct Answer {
  std::uint32_t reqId = 0;
  std::vector<Group> groups;
};
struct Routed {
  std::uint32_t connId = 0;
  std::vector<IdValue> items;
};
struct HotLink {
  std::vector<IdValue> plain;  // for the connects of plain wait objects
  std::vector<Routed> routed;  // per connect of a kept hotlink wait object
};
struct Ident {
  Catalog catalog;
};
struct System {
  std::int32_t type = 0;
  std::uint8_t subCode = 0;
};

// Encoders return the whole frame.
std::string encode(const Hello&);
std::string encode(const Welcome&);
std::string encode(const Connect&);
std::string encode(const Disconnect&);
std::string encode(const Get&);
std::string encode(const Set&);
std::string encode(const Create&);
std::string encode(const Delete&);
std::string encode(const Redu&);
std::string encode(const Answer&);
std::string encode(const HotLink&);
std::string encode(const Ident&);
std::string encode(const System&);

// Decoders take a frame's payload (after the type byte); false when the
// payload is malformed or has bytes left over.
bool decode(std::string_view payload, Hello&);
bool decode(std::string_view payload, Welcome&);
bool decode(std::string_view payload, Connect&);
bool decode(std::string_view payload, Disconnect&);
bool decode(std::string_view payload, Get&);
bool decode(std::string_view payload, Set&);
bool decode(std::string_view payload, Create&);
bool decode(std::string_view payload, Delete&);
bool decode(std::string_view payload, Redu&);
bool decode(std::string_view payload, Answer&);
bool decode(std::string_view payload, HotLink&);
bool decode(std::string_view payload, Ident&);
bool decode(std::string_view payload, System&);

// Values and identifiers inside messages.
void writeValue(ByteWriter& w, const Variable& v);
std::unique_ptr<Variable> readValue(ByteReader& r);  // null (and r failed) when malformed
void writeId(ByteWriter& w, const DpIdentifier& id);
DpIdentifier readId(ByteReader& r);
void writeCatalog(ByteWriter& w, const Catalog& c);
bool readCatalog(ByteReader& r, Catalog& c);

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

// True when a frame built by encode() is small enough for the event manager.
inline bool fitsManagerFrame(const std::string& frame) { return frame.size() - 4 <= kMaxFrame; }

}  // namespace oa::wire
