/*
 * Writes and reads the field types that messages are built from, and cuts the incoming byte stream
 * into frames. A value travels as its 32-bit kind followed by its payload, and a table indexed by
 * kind finds the functions that write, read and measure that payload. Writing, reading and
 * measuring must agree byte for byte, so a change to one layout touches all three. Readers run on
 * after bad input and get zeros; the failed state of the ByteReader decides at the end. For
 * sending, frameStart comes first, then the fields, then frameEnd.
 */
#include "core/Protocol.hxx"

#include <array>
#include <cstring>
#include <type_traits>

namespace oa::wire {
namespace {

// The value classes other than the dyn, with their kinds. A kind's payload is
// what its class holds, written as a field of that type.
template <typename V>
struct KindOf;
// Matches each number class in the Scalars list below; a class without a KindOf specialization
// does not compile there.
template <typename T, VariableType Type>
struct KindOf<ScalarVar<T, Type>> {
  static constexpr VariableType value = Type;
};
template <>
struct KindOf<TextVar> {
  static constexpr VariableType value = TEXT_VAR;
};
template <>
struct KindOf<TimeVar> {
  static constexpr VariableType value = TIME_VAR;
};
template <>
struct KindOf<LangTextVar> {
  static constexpr VariableType value = LANGTEXT_VAR;
};

// decltype(auto) passes on a reference where getValue returns one, so writing or measuring a value
// makes no extra copy. Held strips the reference again to get a type that can be filled.
template <typename V>
decltype(auto) heldBy(const V& v) {
  return v.getValue();
}
const std::string& heldBy(const TextVar& v) { return v.getString(); }
template <typename V>
using Held = std::remove_cvref_t<decltype(heldBy(std::declval<const V&>()))>;

void put(ByteWriter& w, std::uint64_t v) { w.u64(v); }
void put(ByteWriter& w, std::int64_t v) { w.i64(v); }
void put(ByteWriter& w, double v) { w.f64(v); }
void get(ByteReader& r, std::uint64_t& v) { v = r.u64(); }
void get(ByteReader& r, std::int64_t& v) { v = r.i64(); }
void get(ByteReader& r, double& v) { v = r.f64(); }

// The bytes each held type takes on the wire, as its put writes it.
template <typename T>
std::size_t bytesOf(const T&) {
  // sizeof equals the wire size only for plain numbers. A class type must bring its own overload,
  // and this stops the build when one is missing.
  static_assert(std::is_arithmetic_v<T>, "a held type without its own count");
  return sizeof(T);
}
std::size_t bytesOf(const std::string& v) { return 4 + v.size(); }
std::size_t bytesOf(const PVSSTime&) { return 16; }
// Texts "ab" and "c" take 4 + (4 + 2) + (4 + 1) = 15 bytes. strlen stops at the first NUL, just as
// the string_view that put hands to str does.
std::size_t bytesOf(const LangText& v) {
  std::size_t n = 4;
  for (std::size_t i = 0; i < v.languageCount(); ++i) n += 4 + std::strlen(v.getText(i));
  return n;
}

void put(ByteWriter& w, const LangText& v) {
  w.u32(static_cast<std::uint32_t>(v.languageCount()));
  for (std::size_t i = 0; i < v.languageCount(); ++i) w.str(v.getText(i));
}
void get(ByteReader& r, LangText& v) {
  // Each text takes at least its 4-byte length, so a count that the remaining bytes cannot back
  // fails before the loop.
  const std::uint32_t n = r.count(4);
  for (std::uint32_t i = 0; i < n && r.ok(); ++i) v.setText(i, r.str());
}

template <typename V>
void putAs(ByteWriter& w, const Variable& v) {
  put(w, heldBy(static_cast<const V&>(v)));
}
template <typename V>
std::size_t sizeAs(const Variable& v) {
  return bytesOf(heldBy(static_cast<const V&>(v)));
}
template <typename V>
std::unique_ptr<Variable> getAs(ByteReader& r) {
  Held<V> held{};
  get(r, held);
  // An object is built even when the reader has failed; getScalar drops it then.
  return std::make_unique<V>(std::move(held));
}

// The coders of the classes, found by kind in one step: every kind is a
// small number times 0x10000.
template <typename... V>
class ValueClasses {
 public:
  struct Coder {
    void (*put)(ByteWriter&, const Variable&) = nullptr;
    std::unique_ptr<Variable> (*get)(ByteReader&) = nullptr;
    std::size_t (*size)(const Variable&) = nullptr;
  };
  // Null for a kind no class has.
  static const Coder* find(VariableType kind) {
    // Kind 0x30000 leads to slot 3, while 0x30001 is refused for its low bits. The bound matters
    // because a kind read from the wire can be any 32-bit number.
    const std::size_t slot = kind >> 16;
    if ((kind & 0xffff) != 0 || slot >= kSlots || !kCoders[slot].put) return nullptr;
    return &kCoders[slot];
  }

 private:
  static constexpr std::size_t kSlots = 0x80;
  // Filled at compile time from the class list. Slots without a class keep a null put, which find
  // reports as unknown; a listed kind beyond the last slot would not compile.
  static constexpr std::array<Coder, kSlots> kCoders = [] {
    std::array<Coder, kSlots> coders{};
    ((coders[KindOf<V>::value >> 16] = Coder{&putAs<V>, &getAs<V>, &sizeAs<V>}), ...);
    return coders;
  }();
};
using Scalars = ValueClasses<BitVar, CharVar, IntegerVar, UIntegerVar, Bit32Var, LongVar, ULongVar,
                             Bit64Var, FloatVar, TextVar, TimeVar, LangTextVar>;

// Declared ahead because putDyn and putValue call each other.
void putValue(ByteWriter& w, const Variable& v);

void putDyn(ByteWriter& w, const DynVar& d) {
  w.u32(d.getDeclaredType());
  w.u32(static_cast<std::uint32_t>(d.getArrayLength()));
  for (std::size_t i = 0; i < d.getArrayLength(); ++i) putValue(w, *d.getAt(i));
}

void putValue(ByteWriter& w, const Variable& v) {
  const VariableType kind = v.isA();
  w.u32(kind);
  if (kind == DYN_VAR) return putDyn(w, static_cast<const DynVar&>(v));
  // Unknown kinds carry no payload; the reader refuses them.
  if (const auto* coder = Scalars::find(kind)) coder->put(w, v);
}

// Has to follow putValue step by step, since itemBytes builds on it. A dyn of two 4-byte numbers
// counts 4 for its kind, 8 for declared type and length, and 2 * (4 + 4) for the items: 28 bytes.
std::size_t sizeOfValue(const Variable& v) {
  const VariableType kind = v.isA();
  std::size_t n = 4;
  if (kind == DYN_VAR) {
    const auto& d = static_cast<const DynVar&>(v);
    n += 8;
    for (std::size_t i = 0; i < d.getArrayLength(); ++i) n += sizeOfValue(*d.getAt(i));
    return n;
  }
  if (const auto* coder = Scalars::find(kind)) n += coder->size(v);
  return n;
}

// DynVar is not in Scalars, so a dyn inside a dyn fails here and input cannot drive the decoder
// into deep recursion.
std::unique_ptr<Variable> getScalar(ByteReader& r, VariableType kind) {
  const auto* coder = Scalars::find(kind);
  if (!coder) {
    r.fail();
    return nullptr;
  }
  auto v = coder->get(r);
  return r.ok() ? std::move(v) : nullptr;
}

std::unique_ptr<Variable> getDyn(ByteReader& r) {
  const VariableType declared = r.u32();
  // An item takes at least the 4 bytes of its kind. A count of 0 is valid and gives an empty dyn.
  const std::uint32_t n = r.count(4);
  auto dyn = std::make_unique<DynVar>(declared);
  for (std::uint32_t i = 0; i < n && r.ok(); ++i) {
    auto item = getScalar(r, r.u32());  // dyns hold scalars only
    if (!item) return nullptr;
    dyn->append(std::move(item));
  }
  return r.ok() ? std::move(dyn) : nullptr;
}

}  // namespace

void put(ByteWriter& w, bool v) { w.u8(v ? 1 : 0); }
void put(ByteWriter& w, std::uint8_t v) { w.u8(v); }
void put(ByteWriter& w, std::uint32_t v) { w.u32(v); }
void put(ByteWriter& w, std::int32_t v) { w.i32(v); }
void put(ByteWriter& w, const std::string& v) { w.str(v); }
void put(ByteWriter& w, ReduCommand v) { w.u8(static_cast<std::uint8_t>(v)); }
void get(ByteReader& r, bool& v) { v = r.u8() != 0; }
void get(ByteReader& r, std::uint8_t& v) { v = r.u8(); }
void get(ByteReader& r, std::uint32_t& v) { v = r.u32(); }
void get(ByteReader& r, std::int32_t& v) { v = r.i32(); }
void get(ByteReader& r, std::string& v) { v = r.str(); }
void get(ByteReader& r, ReduCommand& v) {
  const std::uint8_t c = r.u8();
  // Only the upper bound needs a test, as the byte is unsigned. Passive has to remain the highest
  // command for this to hold.
  if (c > static_cast<std::uint8_t>(ReduCommand::Passive)) r.fail();
  v = static_cast<ReduCommand>(c);
}

void put(ByteWriter& w, const PVSSTime& v) {
  w.i64(v.getSeconds());
  w.i64(v.getNanoseconds());
}
void get(ByteReader& r, PVSSTime& v) {
  // Read in a statement of its own because C++ leaves the order of evaluating constructor
  // arguments open; two reads inside the call could swap seconds and nanoseconds.
  const std::int64_t s = r.i64();
  v = PVSSTime(s, r.i64());
}

void put(ByteWriter& w, const DpIdentifier& v) {
  w.i32(v.getSystem());
  w.i32(v.getDp());
  w.i32(v.getElement());
  w.i32(v.getConfig());
  w.u32(v.getAttr());
}
void get(ByteReader& r, DpIdentifier& v) {
  // Declarators are initialized from left to right, which keeps these reads in wire order; attr,
  // the last field, is the only read left inside the call.
  const int sys = r.i32(), dp = r.i32(), el = r.i32(), cfg = r.i32();
  v = DpIdentifier(sys, dp, el, cfg, r.u32());
}

// The pointer must not be null. Both overloads write the same bytes, which lets a message of
// borrowed values be decoded as one of owned values.
void put(ByteWriter& w, const std::unique_ptr<Variable>& v) { putValue(w, *v); }
void put(ByteWriter& w, const Variable* v) { putValue(w, *v); }
std::size_t valueBytes(const Variable& v) { return sizeOfValue(v); }
void get(ByteReader& r, std::unique_ptr<Variable>& v) {
  const VariableType kind = r.u32();
  v = kind == DYN_VAR ? getDyn(r) : getScalar(r, kind);
}

// Types go before DPs because the receiver can only add a DP whose type it knows. A DP names its
// type rather than giving an index, and sends its number so that identifiers mean the same on both
// sides.
void put(ByteWriter& w, const Catalog& c) {
  w.str(c.systemName);
  w.i32(c.systemNumber);
  w.u32(static_cast<std::uint32_t>(c.types().size()));
  for (const auto& t : c.types()) {
    w.str(t.name);
    w.u32(static_cast<std::uint32_t>(t.elements.size()));
    for (const auto& e : t.elements) {
      w.str(e.name);
      w.i32(e.type);
      w.i32(e.parent);
    }
  }
  w.u32(static_cast<std::uint32_t>(c.dps().size()));
  for (const auto& [name, dp] : c.dps()) {
    w.i32(dp.number);
    w.str(name);
    w.str(c.types()[static_cast<std::size_t>(dp.type)].name);
  }
}

// The catalog checks what it is given as it does for a project file: a type
// or DP it refuses makes the message malformed.
void get(ByteReader& r, Catalog& c) {
  c.systemName = r.str();
  c.systemNumber = r.i32();
  // The smallest type is two 32-bit fields, its name length and its element count, hence 8. The 12
  // for an element covers name length, type and parent; the 12 for a DP covers its number and two
  // text lengths.
  const std::uint32_t types = r.count(8);
  std::string error;
  for (std::uint32_t i = 0; i < types && r.ok(); ++i) {
    TypeDef t;
    t.name = r.str();
    const std::uint32_t n = r.count(12);
    for (std::uint32_t j = 0; j < n && r.ok(); ++j) {
      ElementDef e;
      e.name = r.str();
      e.type = static_cast<DpElementType>(r.i32());
      e.parent = r.i32();
      t.elements.push_back(std::move(e));
    }
    // ok() is tested first so that a half-read type never reaches the catalog. After a failure the
    // catalog keeps what was added before it, so the caller must discard it.
    if (r.ok() && !c.addType(std::move(t), error)) r.fail();
  }
  const std::uint32_t dps = r.count(12);
  for (std::uint32_t i = 0; i < dps && r.ok(); ++i) {
    const int number = r.i32();
    const std::string name = r.str();
    const std::string type = r.str();
    if (r.ok() && !c.addDp(name, type, error, number)) r.fail();
  }
}

ByteWriter frameStart(MsgType type) {
  ByteWriter w;
  // Holds the place of the length, which is known only once the fields are written; frameEnd
  // overwrites these 4 bytes.
  w.u32(0);
  w.u8(static_cast<std::uint8_t>(type));
  return w;
}

std::string frameEnd(ByteWriter& w) {
  std::string& b = w.buffer();
  // The length leaves out its own 4 bytes but counts the type byte: a Disconnect has 1 + 4 + 20 =
  // 25, in a frame of 29 bytes.
  const auto n = static_cast<std::uint32_t>(b.size() - 4);
  for (int i = 0; i < 4; ++i)
    b[static_cast<std::size_t>(i)] = static_cast<char>((n >> (8 * i)) & 0xff);
  // b is a reference, so without the move the whole frame would be copied. The writer has given up
  // its bytes afterwards and must not be used for this frame again.
  return std::move(b);
}

// Takes one frame per call, so a caller repeats it until NeedMore to drain what has arrived.
// NeedMore and Malformed consume nothing, and a malformed length is met again on the next call.
FrameBuffer::Result FrameBuffer::next(Frame& frame) {
  if (buffered() < 4) return Result::NeedMore;
  ByteReader header(std::string_view(buf_).substr(start_, 4));
  const std::uint32_t length = header.u32();
  // Checked before waiting for the body, so an oversized length is refused at once instead of
  // being buffered for. Length 0 would leave no type byte, and length - 1 below would wrap around.
  if (length == 0 || length > maxFrame_) return Result::Malformed;
  if (buffered() - 4 < length) return Result::NeedMore;
  frame.type = static_cast<MsgType>(static_cast<unsigned char>(buf_[start_ + 4]));
  // With length 25, the payload is the 24 bytes after the type byte, and start_ moves on by 29.
  // The payload is copied, so it stays valid when the buffer is compacted.
  frame.payload.assign(buf_, start_ + 5, length - 1);
  start_ += 4 + length;
  // Nothing left: give a large frame's memory back rather than keep it for
  // the life of the connection.
  if (start_ == buf_.size()) {
    buf_.clear();
    start_ = 0;
    // clear() keeps the capacity. Up to kKeptCapacity it is left for the next frames, which saves
    // allocating again.
    if (buf_.capacity() > kKeptCapacity) buf_.shrink_to_fit();
    return Result::Frame;
  }
  // Compact once the consumed prefix dominates, so the buffer stays bounded.
  if (start_ > 65536 && start_ * 2 > buf_.size()) {
    buf_.erase(0, start_);
    start_ = 0;
  }
  return Result::Frame;
}

}  // namespace oa::wire
