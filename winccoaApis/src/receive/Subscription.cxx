// Set-up of a client service: the subscription kind and the no-link data;
// what its link is now.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "items/ElementType.hxx"
#include "receive/ClientService.hxx"

namespace {

// Replaces out with the bytes of value as they lie in memory, so the length is sizeof value and
// the byte order is this machine's.
template <typename T>
void assignBytes(std::vector<std::uint8_t>& out, T value) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&value);
  out.assign(bytes, bytes + sizeof value);
}

// A default text that holds no number gives 0; one out of range the nearest
// value of the type.
std::int64_t integerOf(const char* text, std::int64_t lo, std::int64_t hi) {
  // strtoll stops at the first character that is no digit, so "12abc" gives 12. With the 32-bit
  // limits "3000000000" becomes 2147483647; beyond 64 bits strtoll itself stops at the nearest
  // limit.
  return std::clamp<std::int64_t>(std::strtoll(text, nullptr, 10), lo, hi);
}

}  // namespace

ClientService::ClientService(const char* dpText, DPManager* platformManager, ItemOwner* itemOwner)
    : ReceivingItem(dpText, platformManager, itemOwner, ITEM_CLIENT_SERVICE) {}

ClientService::~ClientService() {
  // The subscription has this item as its handler, so it is released under the Tav lock while the
  // item's members still exist.
  TavLock lock;
  info.reset();
}

const char* ClientService::linkText() const {
  if (!info) return "not subscribed";
  // The validity of the latest delivery; none yet while the library still
  // looks for the service.
  if (lastInvalid < 0) return "waiting";
  return lastInvalid != 0 ? "no link" : "linked";
}

std::int32_t ClientService::setupClientService(const char* name, std::int32_t count,
                                               const char* names, std::int32_t namesSize,
                                               const std::int32_t* types,
                                               std::int32_t updateTimeValue,
                                               std::int32_t stampModeValue, const char* defaultText,
                                               std::int32_t deliverOnSubscribeValue) {
  // The order matters: makeNoLinkBuffer reads the element types, and subscribe comes last because
  // it passes on the finished no-link buffer and chooses by the settings stored here.
  TavLock lock;
  setupElements(name, count, names, namesSize, types);
  updateTime = updateTimeValue;
  stampMode = stampModeValue;
  deliverOnSubscribe = deliverOnSubscribeValue;
  makeNoLinkBuffer(defaultText != nullptr ? defaultText : "");
  subscribe();
  return 1;
}

// Only the first element's type decides the form of the default, however many elements there are.
// Without elements, or with a type that has no table row, the default is kept as text. An empty
// default selects the marker whatever the type.
void ClientService::makeNoLinkBuffer(const char* defaultText) {
  const ElementType* first = elementTypes.empty() ? nullptr : elementType(elementTypes.front());
  const DefaultForm form = first ? first->noLinkDefault : DefaultForm::Text;
  if (defaultText[0] == '\0') {
    noLinkBuffer.assign(kNoLinkMarker, kNoLinkMarker + sizeof kNoLinkMarker);
  } else if (form == DefaultForm::Int32) {
    assignBytes(noLinkBuffer, static_cast<std::int32_t>(
                                  integerOf(defaultText, std::numeric_limits<std::int32_t>::min(),
                                            std::numeric_limits<std::int32_t>::max())));
  } else if (form == DefaultForm::Int64) {
    assignBytes(noLinkBuffer, integerOf(defaultText, std::numeric_limits<std::int64_t>::min(),
                                        std::numeric_limits<std::int64_t>::max()));
  } else if (form == DefaultForm::Float) {
    assignBytes(noLinkBuffer, std::strtof(defaultText, nullptr));
  } else {
    // The terminating zero belongs to the data: "off" gives four bytes.
    noLinkBuffer.assign(defaultText, defaultText + std::strlen(defaultText) + 1);
  }
  noLinkSize = static_cast<std::int32_t>(noLinkBuffer.size());
}

// A deliverOnSubscribe of 0 takes precedence, and stampMode is then not looked at. An updateTime
// of 0 or less selects the constructor without a time. On a repeated set-up the new subscription
// is built before the assignment releases the old one.
void ClientService::subscribe() {
  const char* name = serviceName.c_str();
  const void* nolink = noLinkBuffer.data();
  TavInfoHandler* handler = this;
  const bool timed = updateTime > 0;
  if (deliverOnSubscribe == 0) {
    info = timed ? std::make_unique<TavUpdatedInfo>(name, updateTime, nolink, noLinkSize, handler)
                 : std::make_unique<TavUpdatedInfo>(name, nolink, noLinkSize, handler);
  } else if (stampMode == 0) {
    info = timed ? std::make_unique<TavInfo>(name, updateTime, nolink, noLinkSize, handler)
                 : std::make_unique<TavInfo>(name, nolink, noLinkSize, handler);
  } else {
    info = timed ? std::make_unique<TavStampedInfo>(name, updateTime, nolink, noLinkSize, handler)
                 : std::make_unique<TavStampedInfo>(name, nolink, noLinkSize, handler);
  }
}
