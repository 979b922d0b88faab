// Frame splitting and every message decoder on arbitrary bytes, as the event
// manager and the managers take them from the network: each complete frame is
// decoded as the message its type names.
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "core/Protocol.hxx"

namespace {

template <typename M>
void tryDecode(const std::string& payload) {
  M message;
  if (oa::wire::decode(payload, message)) {
    // What decodes must encode again without trouble; a set's items take
    // what they are counted to take (senders split their lists by it).
    const std::string frame = oa::wire::encode(message);
    if constexpr (std::is_same_v<M, oa::wire::Set>) {
      std::size_t counted = oa::wire::kSetHeaderBytes;
      for (const auto& item : message.items) counted += oa::wire::itemBytes(item.id, *item.value);
      if (counted != frame.size() - 4) __builtin_trap();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  oa::wire::FrameBuffer buffer;
  buffer.append(reinterpret_cast<const char*>(data), size);
  oa::wire::Frame frame;
  while (buffer.next(frame) == oa::wire::FrameBuffer::Result::Frame) {
    oa::wire::forType(oa::wire::Messages{}, frame.type, [&frame](auto message) {
      tryDecode<typename decltype(message)::type>(frame.payload);
    });
  }
  return 0;
}
