// Frame splitting and every message decoder on arbitrary bytes, as the event
// manager and the managers take them from the network: each complete frame is
// decoded as the message its type names.
#include <cstddef>
#include <cstdint>

#include "core/Protocol.hxx"

namespace {

template <typename M>
void tryDecode(const std::string& payload) {
  M message;
  if (oa::wire::decode(payload, message)) {
    // What decodes must encode again without trouble.
    (void)oa::wire::encode(message);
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
