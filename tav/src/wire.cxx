/*
 * Writes messages as length-prefixed little-endian frames and cuts a received byte stream back
 * into them. On the way out, begin() reserves the length, the fields follow and end() patches the
 * length in, so the calls must come in that order. On the way in, feed() first completes a frame
 * held from earlier reads, then handles whole frames where they lie, and keeps the incomplete rest
 * for next time. A table built at compile time from the message list decides which type bytes are
 * accepted.
 */
#include "wire.hxx"

#include <algorithm>
#include <array>
#include <cstring>

namespace tav::wire {

const char* kindText(Kind kind) {
  switch (kind) {
    case Kind::Command:
      return "CMD";
    case Kind::Rpc:
      return "RPC";
    case Kind::Service:
      break;
  }
  return "";
}

namespace {

// Shifting makes the result independent of the host's byte order: the 16-bit value 0x1234 is
// appended as 34 12.
template <class T>
void appendLittleEndian(std::vector<std::uint8_t>& out, T v) {
  for (std::size_t i = 0; i < sizeof(T); ++i)
    out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

// A length above kMaxText, or beyond the payload's end, fails the reader and gives an empty text.
// Only ok() tells that from a text that really is empty.
std::string Reader::text() {
  std::uint16_t n = u16();
  if (n > kMaxText) {
    ok_ = false;
    return {};
  }
  const std::uint8_t* p = take(n);
  return p ? std::string(reinterpret_cast<const char*>(p), n) : std::string();
}

// Keeps an offset rather than a pointer, because out_ may already hold earlier frames and may
// reallocate as fields are added. There is one start_, so frames cannot nest.
void Writer::begin(Msg type) {
  start_ = out_.size();
  appendLittleEndian<std::uint32_t>(out_, 0);
  out_.push_back(static_cast<std::uint8_t>(type));
}

// The length leaves out the 5-byte header: a frame begun at offset 100 in a vector now 112 bytes
// long gets 7.
void Writer::end() {
  auto length = static_cast<std::uint32_t>(out_.size() - start_ - kHeaderSize);
  for (std::size_t i = 0; i < 4; ++i)
    out_[start_ + i] = static_cast<std::uint8_t>(length >> (8 * i));
}

void Writer::u16(std::uint16_t v) { appendLittleEndian(out_, v); }
void Writer::u32(std::uint32_t v) { appendLittleEndian(out_, v); }
void Writer::u64(std::uint64_t v) { appendLittleEndian(out_, v); }

// The limit is the most that Reader::text() accepts, and it fits the 16-bit length.
void Writer::text(const std::string& v) {
  std::size_t n = v.size() < kMaxText ? v.size() : kMaxText;
  u16(static_cast<std::uint16_t>(n));
  out_.insert(out_.end(), v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n));
}

void Writer::blob(const void* data, std::size_t size) {
  u32(static_cast<std::uint32_t>(size));
  const auto* p = static_cast<const std::uint8_t*>(data);
  out_.insert(out_.end(), p, p + size);
}

void put(Writer& w, std::uint8_t v) { w.u8(v); }
void put(Writer& w, std::uint16_t v) { w.u16(v); }
void put(Writer& w, std::uint32_t v) { w.u32(v); }
void put(Writer& w, std::uint64_t v) { w.u64(v); }
void put(Writer& w, const std::string& v) { w.text(v); }
void put(Writer& w, const Bytes& v) { w.blob(v.data, v.size); }
void get(Reader& r, std::string& v) { v = r.text(); }

namespace {

// What the list says of each type byte.
template <class... M>
constexpr std::array<const char*, 256> namesOf(MessageList<M...>) {
  // Value-initialised, so a byte that no message uses stays null, which is what knownType() tests.
  std::array<const char*, 256> names{};
  ((names[static_cast<std::uint8_t>(M::type)] = M::label), ...);
  return names;
}

// Counts the messages per type byte. Without this check a shared byte would silently overwrite a
// label in namesOf().
template <class... M>
constexpr bool distinctTypes(MessageList<M...>) {
  std::array<int, 256> seen{};
  ((++seen[static_cast<std::uint8_t>(M::type)]), ...);
  for (int count : seen)
    if (count > 1) return false;
  return true;
}

static_assert(distinctTypes(Messages{}), "two messages share a type byte");

constexpr std::array<const char*, 256> kNames = namesOf(Messages{});

}  // namespace

bool knownType(std::uint8_t type) { return kNames[type] != nullptr; }

const char* typeName(Msg type) {
  const char* name = kNames[static_cast<std::uint8_t>(type)];
  return name != nullptr ? name : "unknown";
}

// Parses the complete frames at the start of data; used tells how many bytes
// they took. Returns the reason when the stream is broken.
std::string FrameDecoder::checkHeader(const std::uint8_t* header, std::uint32_t& length,
                                      std::uint8_t& type) const {
  // Needs all five header bytes. The length is judged before memory is reserved or more input
  // awaited, so an oversized frame is refused on its header alone.
  Reader reader(header, kHeaderSize);
  length = reader.u32();
  type = reader.u8();
  if (length > maxPayload_)
    return "frame of " + std::to_string(length) + " bytes is too large (limit " +
           std::to_string(maxPayload_) + ")";
  if (!knownType(type)) return "unknown frame type " + std::to_string(type);
  return {};
}

std::string FrameDecoder::frames(const std::uint8_t* data, std::size_t size, std::size_t& used,
                                 const Handler& handler, bool& stopped) {
  used = 0;
  while (size - used >= kHeaderSize) {
    std::uint32_t length = 0;
    std::uint8_t type = 0;
    std::string error = checkHeader(data + used, length, type);
    if (!error.empty()) return error;
    // An incomplete frame leaves used at the start of its header, so feed() keeps header and
    // partial payload together.
    if (size - used - kHeaderSize < length) break;
    Bytes payload{data + used + kHeaderSize, length};
    // Counted as taken before the handler runs, so a frame whose handler stops the feed is
    // included.
    used += kHeaderSize + length;
    ++frames_;
    if (!handler(static_cast<Msg>(type), payload)) {
      stopped = true;
      return {};
    }
  }
  return {};
}

// Moves bytes from the front of data into the held incomplete frame until it
// is complete (then handles it) or data is used up; data and size are
// advanced past what was moved.
std::string FrameDecoder::completeHeld(const std::uint8_t*& data, std::size_t& size,
                                       const Handler& handler, bool& stopped) {
  auto take = [&](std::size_t wanted) {
    std::size_t n = std::min(wanted, size);
    partial_.insert(partial_.end(), data, data + n);
    data += n;
    size -= n;
  };
  // The header comes first, since only it tells how much more to take. With 3 bytes held, a
  // 20-byte read and a payload length of 10, this takes 2 bytes, the later call takes 10, and 8
  // are left for frames().
  if (partial_.size() < kHeaderSize) take(kHeaderSize - partial_.size());
  if (partial_.size() < kHeaderSize) return {};
  std::uint32_t length = 0;
  std::uint8_t type = 0;
  std::string error = checkHeader(partial_.data(), length, type);
  if (!error.empty()) return error;
  // The frame's memory is its size, not the next doubling of it.
  partial_.reserve(kHeaderSize + length);
  take(kHeaderSize + length - partial_.size());
  if (partial_.size() < kHeaderSize + length) return {};
  ++frames_;
  // The payload points into partial_, which is emptied below, so a handler must not keep the view
  // after it returns.
  if (!handler(static_cast<Msg>(type), Bytes{partial_.data() + kHeaderSize, length})) {
    stopped = true;
    return {};
  }
  // clear() would keep the capacity; swapping with an empty vector gives the memory back.
  if (partial_.capacity() > kKeptCapacity)
    std::vector<std::uint8_t>().swap(partial_);
  else
    partial_.clear();
  return {};
}

// A held header announcing 10 payload bytes gives 15, even if only 7 bytes have arrived.
std::size_t FrameDecoder::frameSize() const {
  if (partial_.size() < kHeaderSize) return partial_.size();
  Reader reader(partial_.data(), kHeaderSize);
  return kHeaderSize + reader.u32();
}

// Only the frame that straddles two reads is copied (into partial_); the
// frames after it are handled where they lie in the read.
std::string FrameDecoder::feed(const std::uint8_t* data, std::size_t size, const Handler& handler) {
  // After a bad header there is no telling where the next frame starts, so the error is permanent.
  if (broken_) return "stream already broken";
  bool stopped = false;
  std::string error;
  if (!partial_.empty()) error = completeHeld(data, size, handler, stopped);
  // If partial_ is still filled here without a stop or an error, its frame needs more bytes and
  // data is used up.
  if (error.empty() && !stopped && partial_.empty()) {
    std::size_t used = 0;
    error = frames(data, size, used, handler, stopped);
    // Leaves partial_ empty when the read ends exactly on a frame boundary.
    if (error.empty() && !stopped) partial_.assign(data + used, data + size);
  }
  if (!error.empty()) {
    broken_ = true;
    partial_.clear();
    partial_.shrink_to_fit();
  }
  return error;
}

}  // namespace tav::wire
