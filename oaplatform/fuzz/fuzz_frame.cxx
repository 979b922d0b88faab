// Frame splitting and every message decoder on arbitrary bytes, as the event
// manager and the managers take them from the network.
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
    using namespace oa::wire;
    tryDecode<Hello>(frame.payload);
    tryDecode<Welcome>(frame.payload);
    tryDecode<Connect>(frame.payload);
    tryDecode<Disconnect>(frame.payload);
    tryDecode<Get>(frame.payload);
    tryDecode<Set>(frame.payload);
    tryDecode<Create>(frame.payload);
    tryDecode<Delete>(frame.payload);
    tryDecode<Redu>(frame.payload);
    tryDecode<Answer>(frame.payload);
    tryDecode<HotLink>(frame.payload);
    tryDecode<Ident>(frame.payload);
    tryDecode<System>(frame.payload);
  }
  return 0;
}
