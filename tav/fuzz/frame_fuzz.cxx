// Arbitrary bytes into the frame decoder, split at a point the input picks,
// and every complete frame decoded as the message its type names.
#include <cstddef>
#include <cstdint>

#include "wire.hxx"

namespace {

using namespace tav::wire;

template <class M>
void decodeAs(const Bytes& payload) {
  M message;
  decode(payload, message);
}

bool decodeFrame(Msg type, const Bytes& payload) {
  switch (type) {
    case Msg::Hello:
      decodeAs<Hello>(payload);
      break;
    case Msg::Subscribe:
      decodeAs<Subscribe>(payload);
      break;
    case Msg::Unsubscribe:
      decodeAs<Unsubscribe>(payload);
      break;
    case Msg::Command:
      decodeAs<Command>(payload);
      break;
    case Msg::Ping:
      decodeAs<Ping>(payload);
      break;
    case Msg::Welcome:
      decodeAs<Welcome>(payload);
      break;
    case Msg::Subscribed:
      decodeAs<Subscribed>(payload);
      break;
    case Msg::NoService:
      decodeAs<NoService>(payload);
      break;
    case Msg::Update:
      decodeAs<Update>(payload);
      break;
    case Msg::ConflatedUpdate:
      decodeAs<ConflatedUpdate>(payload);
      break;
    case Msg::NoCommand:
      decodeAs<NoCommand>(payload);
      break;
    case Msg::Lookup:
      decodeAs<Lookup>(payload);
      break;
    case Msg::Browse:
      decodeAs<Browse>(payload);
      break;
    case Msg::Kill:
      decodeAs<Kill>(payload);
      break;
    case Msg::LookupAnswer:
      decodeAs<LookupAnswer>(payload);
      break;
    case Msg::BrowseAnswer:
      decodeAs<BrowseAnswer>(payload);
      break;
    case Msg::KillAnswer:
      decodeAs<KillAnswer>(payload);
      break;
    case Msg::RegisterServer:
      decodeAs<RegisterServer>(payload);
      break;
    case Msg::RegisterName:
      decodeAs<RegisterName>(payload);
      break;
    case Msg::UnregisterName:
      decodeAs<UnregisterName>(payload);
      break;
    case Msg::Sync:
      decodeAs<Sync>(payload);
      break;
    case Msg::SyncAck:
      decodeAs<SyncAck>(payload);
      break;
    case Msg::ServerAccepted:
      decodeAs<ServerAccepted>(payload);
      break;
    case Msg::ServerRefused:
      decodeAs<ServerRefused>(payload);
      break;
    case Msg::NameRefused:
      decodeAs<NameRefused>(payload);
      break;
    case Msg::Exit:
      decodeAs<ExitRequest>(payload);
      break;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t split = data[0] % size;
  FrameDecoder decoder;
  if (decoder.feed(data + 1, split > 0 ? split - 1 : 0, decodeFrame).empty())
    decoder.feed(data + (split > 0 ? split : 1), size - (split > 0 ? split : 1), decodeFrame);
  return 0;
}
