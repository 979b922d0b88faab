// Deliveries of a client service: validity, quality, source time and the
// decode into the element queues. Runs on the Tav dispatcher thread with the
// Tav lock held.
#include <cstring>

#include "base/Clock.hxx"
#include "base/Log.hxx"
#include "receive/ClientService.hxx"

namespace {

bool isNoLinkMarker(const void* data, std::int32_t size) {
  return data != nullptr && size >= static_cast<std::int32_t>(sizeof kNoLinkMarker) &&
         std::memcmp(data, kNoLinkMarker, sizeof kNoLinkMarker) == 0;
}

}  // namespace

bool ClientService::answerExpected() {
  if (rpcPartner == nullptr) return true;
  const bool expected = rpcPartner->requestPending != 0;
  rpcPartner->requestPending = 0;
  return expected;
}

// The configured default is what the library delivers while the service is
// unreachable; data that merely equal it (a server publishing 0 while the
// default is "0") are values like any other.
bool ClientService::isConfiguredDefault(TavInfo& delivery, const void* data,
                                        std::int32_t size) const {
  return delivery.isNoLink() && size == noLinkSize && data != nullptr &&
         std::memcmp(data, noLinkBuffer.data(), static_cast<std::size_t>(size)) == 0;
}

void ClientService::infoHandler() {
  if (!receiving()) return;
  TavInfo* delivery = getInfo() != nullptr ? getInfo() : info.get();
  if (delivery == nullptr) return;
  const auto* data = static_cast<const std::uint8_t*>(delivery->getData());
  const std::int32_t size = delivery->getSize();
  stampWithArrival();
  ++counters.updates;
  counters.lastUpdate = wallSeconds();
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
    if (takesSourceTime() && delivery->getTimestamp() != 0) {
      stampSec = delivery->getTimestamp();
      stampMsec = delivery->getTimestampMillisecs();
    }
    decodeBuffer(data, size, delivery->getFormat(), updateTime <= -2);
    updateQuality(0, quality);
  }
  markBurst();
}

bool ClientService::takesSourceTime() const { return stampMode == 2 || stampMode == 3; }

// A value with a time is written at once with it, one without waits for the
// end of the turn in the write batch: were both kinds to reach one element,
// a later stamped value would overtake an earlier unstamped one. So with
// source times every value has one: a delivery that comes without (no-link
// data, a publisher that gives none) takes the time it arrived.
void ClientService::stampWithArrival() {
  stampSec = 0;
  stampMsec = 0;
  if (!takesSourceTime()) return;
  const std::int64_t millis = wallMillis();
  stampSec = millis / 1000;
  stampMsec = static_cast<std::int32_t>(millis % 1000);
}

// Updates that the publisher's flow control replaced by newer ones while this
// bridge fell behind never reach it: they count as dropped, and the first
// loss of an item is said once.
void ClientService::noteSkipped(int skipped) {
  if (skipped <= 0) return;
  counters.drops += static_cast<std::uint64_t>(skipped);
  if (skipReported != 0) return;
  skipReported = 1;
  logReport("%s: %d updates replaced by newer ones on the network (the bridge fell behind)",
            serviceName.c_str(), skipped);
}

void ClientService::noteLink(bool noLink) {
  if (noLink) {
    if (linkState != LinkState::Live) return;
    linkState = LinkState::Lost;
    counters.lastLossMs = wallMillis();
    return;
  }
  if (linkState == LinkState::Lost) ++counters.relinks;
  linkState = LinkState::Live;
}

void ClientService::updateQuality(std::int32_t invalid, std::int32_t quality) {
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

bool ClientService::runAction(int action, int& work) {
  if (action != kActionWriteQuality) return ReceivingItem::runAction(action, work);
  if (attributesPending == 0) return false;
  writeQualityAttributes();
  work += elementCount;
  attributesPending = 0;
  return true;
}
