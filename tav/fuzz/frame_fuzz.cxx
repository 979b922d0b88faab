// Arbitrary bytes into the frame decoder, split at a point the input picks,
// and every complete frame decoded as the message its type names; the size
// the decoder reports for the frame it holds covers what it holds.
#include <cstddef>
#include <cstdint>

#include "wire.hxx"

namespace {

using namespace tav::wire;

bool decodeFrame(Msg type, const Bytes& payload) {
  return forType(
      Messages{}, type,
      [&payload](auto message) {
        typename decltype(message)::type decoded;
        decode(payload, decoded);
        return true;
      },
      [] { return true; });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t split = data[0] % size;
  FrameDecoder decoder;
  if (decoder.feed(data + 1, split > 0 ? split - 1 : 0, decodeFrame).empty())
    decoder.feed(data + (split > 0 ? split : 1), size - (split > 0 ? split : 1), decodeFrame);
  // The input budget counts a held frame at this size: never less than held.
  if (decoder.frameSize() < decoder.buffered()) __builtin_trap();
  return 0;
}
