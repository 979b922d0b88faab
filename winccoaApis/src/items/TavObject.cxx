#include "items/TavObject.hxx"

#include <algorithm>
#include <cstring>

#include "base/Log.hxx"
#include "items/Format.hxx"
#include "items/ReceiveQueue.hxx"

namespace {

// Where each of `count` names of a packed names area starts (zero-ended
// texts back to back), never reading beyond its `size` bytes. A missing
// name is null; a last name that runs to the end of the area unended is
// null too (it cannot be borrowed in place) and its length says what it
// holds.
struct PackedName {
  const char* text;  // zero-ended within the area, or null
  std::string_view unended;
};

std::vector<PackedName> packedNames(const char* names, std::size_t size, std::int32_t count) {
  std::vector<PackedName> result;
  result.reserve(static_cast<std::size_t>(std::max(count, 0)));
  std::size_t offset = 0;
  for (std::int32_t i = 0; i < count; ++i) {
    const std::size_t left = offset < size ? size - offset : 0;
    const char* start = left > 0 ? names + offset : nullptr;
    const void* zero = left > 0 ? std::memchr(start, '\0', left) : nullptr;
    if (zero != nullptr) {
      result.push_back({start, {}});
      offset += static_cast<std::size_t>(static_cast<const char*>(zero) - start) + 1;
    } else {
      result.push_back({nullptr, left > 0 ? std::string_view(start, left) : std::string_view()});
      offset = size;
    }
  }
  return result;
}

int colonCount(const std::string& text) {
  return static_cast<int>(std::count(text.begin(), text.end(), ':'));
}

}  // namespace

TavObject::TavObject(const char* dpText, DPManager* platformManager, ItemOwner* itemOwner,
                     std::int32_t itemKind)
    : DP(dpText, platformManager),
      kind(itemKind),
      owner(itemOwner),
      discardOldData(itemOwner != nullptr && itemOwner->discardsOldData()),
      rpcLimits(itemOwner != nullptr ? itemOwner->rpcRequestLimits() : RpcRequestLimits{}) {}

TavObject::~TavObject() {
  TavLock lock;
  if (kind == ITEM_CLIENT_COMMAND || kind == ITEM_SERVER_SERVICE) disconnectElements();
  info.reset();
  service.reset();
  command.reset();
  if (kind == ITEM_CLIENT_SERVICE || kind == ITEM_SERVER_COMMAND) {
    for (const auto& slot : elements) clearQueuedValues(*slot);
  }
  elements.clear();
}

void TavObject::setupElements(const char* name, std::int32_t count, const char* names,
                              std::int32_t namesSize, const std::int32_t* types) {
  const std::int32_t n = std::max(count, 0);
  serviceName = name ? name : "";
  elementCount = n;
  elementTypes.assign(types, types + (types ? n : 0));
  elementTypes.resize(static_cast<std::size_t>(n), TYPE_UNSUPPORTED);
  elementChanged.assign(static_cast<std::size_t>(n), 0);
  // The elements' names are borrowed from elementNames, so the area is set
  // once with the elements and stays (an item's names never change).
  if (!elements.empty()) return;
  if (names && namesSize > 0) {
    elementNames.assign(names, names + namesSize);
  } else {
    elementNames.clear();
  }
  const std::vector<PackedName> list = packedNames(elementNames.data(), elementNames.size(), n);
  elements.reset(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    ElementSlot& slot = *elements[i];
    if (list[i].text != nullptr) {
      slot.elem.emplace(ElementName::borrowed(list[i].text));
    } else {
      slot.elem.emplace(ElementName(list[i].unended));
    }
    slot.valueType = elementTypes[i];
  }
}

void TavObject::setFormat(const char* formatText) {
  if (formatText == nullptr || formatText[0] == '\0') return;
  format = formatText;
  formatLookupPending = 0;
}

std::int32_t TavObject::setupClientCommand(const char* name, std::int32_t count, const char* names,
                                           std::int32_t namesSize, const std::int32_t* types,
                                           std::int32_t sendOption, const char* formatText) {
  TavLock lock;
  setFormat(formatText);
  setupElements(name, count, names, namesSize, types);
  if (sendOption == -1) {
    fileMode = 1;
    sendOption = 0;
  }
  if (elementCount > 1) textMode = sendOption;
  connectElements();
  return 1;
}

std::int32_t TavObject::setupServerService(const char* name, std::int32_t count, const char* names,
                                           std::int32_t namesSize, const std::int32_t* types,
                                           const char* formatText) {
  TavLock lock;
  setFormat(formatText);
  setupElements(name, count, names, namesSize, types);
  connectElements();
  return 1;
}

std::int32_t TavObject::setupServerCommand(const char* name, std::int32_t count, const char* names,
                                           std::int32_t namesSize, const std::int32_t* types,
                                           const char* formatText) {
  TavLock lock;
  setFormat(formatText);
  setupElements(name, count, names, namesSize, types);
  std::string commandFormat;
  buildFormat(commandFormat);
  command = std::make_unique<TavCommand>(serviceName.c_str(), commandFormat.c_str(),
                                         static_cast<TavCommandHandler*>(this));
  if (!command->isAccepted()) {
    // The library refused the name or the format: nothing is offered, and
    // the item must not pass for one that is.
    command.reset();
    logReport("Server command %s not registered: the Tav library refused its name or format",
              serviceName.c_str());
  }
  return 1;
}

bool TavObject::buildFormat(std::string& out) const {
  return buildFormatText(elementTypes, format, out);
}

std::optional<std::string> TavObject::ownElementPart(const std::string& elementName) const {
  // An attribute DP ("System1:dp.el:_original.._stime") would get a second
  // config appended by the own-name form, so it is connected by full name.
  if (dpName.empty() || colonCount(dpName) >= 2) return std::nullopt;
  if (elementName.compare(0, dpName.size(), dpName) != 0) return std::nullopt;
  std::string rest = elementName.substr(dpName.size());
  // "System1:pump1" is no prefix of "System1:pump10.state".
  if (!rest.empty() && rest.front() != '.' && rest.front() != ':') return std::nullopt;
  return rest;
}

bool TavObject::connectElement(const std::string& elementName) {
  if (const auto part = ownElementPart(elementName)) return connectDPValue1(part->c_str());
  return connectDPValue2(elementName.c_str(), "");
}

bool TavObject::disconnectElement(const std::string& elementName) {
  if (const auto part = ownElementPart(elementName)) return disconnectDPValue1(part->c_str());
  return disconnectDPValue2(elementName.c_str(), "");
}

void TavObject::connectElements() {
  TavLock lock;
  for (const auto& slot : elements) connectElement(slot->elem->name);
}

void TavObject::disconnectElements() {
  TavLock lock;
  for (const auto& slot : elements) disconnectElement(slot->elem->name);
}

void TavObject::storeValue(ElementSlot& slot, const void* value, std::int32_t size,
                           std::int32_t fieldSize) {
  slot.storeValue(value, size, fieldSize);
}

void TavObject::takeNextValue(ElementSlot& slot) { slot.takeNextValue(); }

std::int32_t TavObject::publishPassCount() const {
  std::int32_t passes = 0;
  for (const auto& slot : elements) passes = std::max(passes, slot->queuedCount);
  return passes;
}

void TavObject::runPublishPasses(const std::function<void()>& publishOnce) {
  const std::int32_t passes = publishPassCount();
  for (std::int32_t pass = 0; pass < passes; ++pass) {
    for (const auto& slot : elements) takeNextValue(*slot);
    publishOnce();
  }
  for (const auto& slot : elements) slot->queuedCount = 0;
}

void TavObject::assembleBuffer() {
  std::size_t total = 0;
  for (const auto& slot : elements) total += static_cast<std::size_t>(slot->currentSize);
  if (buffer.size() < total) buffer.resize(total);
  bufferSize = static_cast<std::int32_t>(total);
  std::size_t offset = 0;
  for (const auto& slot : elements) {
    const auto n = static_cast<std::size_t>(slot->currentSize);
    if (n > 0) std::memcpy(buffer.data() + offset, slot->current.data(), n);
    offset += n;
  }
}

void TavObject::markBurst() {
  if (owner != nullptr) owner->requestBurst();
}

// Each path asks for the burst of dispatches that follows Tav traffic
// itself: a client command that finds nothing to send asks for none.
std::int32_t TavObject::publishPending() {
  switch (kind) {
    case ITEM_SERVER_SERVICE:
      return publishService();
    case ITEM_CLIENT_COMMAND:
      return sendCommand();
    default: {
      const std::int32_t result = writeReceivedValues();
      markBurst();
      return result;
    }
  }
}
