// Deliveries of a client service: validity, quality, source time and the
// decode into the element queues. Runs on the Tav dispatcher thread with the
// Tav lock held.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "items/TavObject.hxx"
#include "shell/Log.hxx"

namespace {

bool isNoLinkMarker(const void* data, std::int32_t size) {
  return data != nullptr && size >= static_cast<std::int32_t>(sizeof kNoLinkMarker) &&
         std::memcmp(data, kNoLinkMarker, sizeof kNoLinkMarker) == 0;
}

}  // namespace

bool TavObject::receiving() const { return owner == nullptr || owner->isReceiving(); }

bool TavObject::answerExpected() {
  if (rpcPartner == nullptr) return true;
  const bool expected = rpcPartner->requestPending != 0;
  rpcPartner->requestPending = 0;
  return expected;
}

// The configured default is what the library delivers while the service is
// unreachable; data that merely equal it (a server publishing 0 while the
// default is "0") are values like any other.
bool TavObject::isConfiguredDefault(TavInfo& delivery, const void* data, std::int32_t size) const {
  return delivery.isNoLink() && size == noLinkSize && data != nullptr &&
         std::memcmp(data, noLinkBuffer.data(), static_cast<std::size_t>(size)) == 0;
}

void TavObject::infoHandler() {
  if (!receiving()) return;
  TavInfo* delivery = getInfo() != nullptr ? getInfo() : info.get();
  if (delivery == nullptr) return;
  const auto* data = static_cast<const std::uint8_t*>(delivery->getData());
  const std::int32_t size = delivery->getSize();
  stampSec = 0;
  stampMsec = 0;
  ++counters.updates;
  counters.lastUpdate = std::time(nullptr);
  noteSkipped(delivery->getSkipped());
  noteLink(delivery->isNoLink());
  const bool expected = answerExpected();
  if (isNoLinkMarker(data, size)) {
    updateQuality(1, 0);
  } else if (!expected) {
    updateQuality(0, 0);
  } else if (isConfiguredDefault(*delivery, data, size)) {
    decodeBuffer(data, size, nullptr, updateTime <= -2);
    updateQuality(1, 0);
  } else {
    std::int32_t quality = 0;
    if (stampMode == 1 || stampMode == 3) quality = delivery->getQuality() & 0xff;
    if (stampMode == 2 || stampMode == 3) {
      stampSec = delivery->getTimestamp();
      stampMsec = delivery->getTimestampMillisecs();
    }
    decodeBuffer(data, size, delivery->getFormat(), updateTime <= -2);
    updateQuality(0, quality);
  }
  markBurst();
}

// Updates that the publisher's flow control replaced by newer ones while this
// bridge fell behind never reach it: they count as dropped, and the first
// loss of an item is said once.
void TavObject::noteSkipped(int skipped) {
  if (skipped <= 0) return;
  counters.drops += static_cast<std::uint64_t>(skipped);
  if (skipReported != 0) return;
  skipReported = 1;
  printLogPrefix();
  std::printf("%s: %d updates replaced by newer ones on the network (the bridge fell behind)\n",
              serviceName.c_str(), skipped);
  std::fflush(stdout);
}

void TavObject::noteLink(bool noLink) {
  if (noLink) {
    if (linkState != LinkState::Live) return;
    linkState = LinkState::Lost;
    counters.lastLossMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
    return;
  }
  if (linkState == LinkState::Lost) ++counters.relinks;
  linkState = LinkState::Live;
}

void TavObject::updateQuality(std::int32_t invalid, std::int32_t quality) {
  const auto bits = static_cast<std::uint8_t>(quality & 0x0f);
  std::int32_t changes = 0;
  if (invalid != lastInvalid) changes |= 1;
  if (bits != lastQualityBits) changes |= 2;
  if (changes == 0) return;
  for (const auto& slot : elements) {
    slot->invalid = invalid != 0 ? 1 : 0;
    slot->invalidOrBad = invalid != 0 || bits != 0 ? 1 : 0;
    if ((changes & 2) != 0) {
      for (int bit = 0; bit < 4; ++bit) slot->qualityBits[bit] = (bits >> bit) & 1;
    }
  }
  attributesPending |= changes | 1;
  attributeStampSec = stampSec;
  attributeStampMsec = stampMsec;
  if (owner != nullptr) owner->queuePending(this, kActionWriteQuality);
  lastInvalid = invalid;
  lastQualityBits = bits;
}
