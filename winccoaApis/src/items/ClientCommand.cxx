// Client commands: each pass of the stored values goes out as one command to
// the other server, in the byte layout that its format asks for, or as the
// changed elements' texts in text mode.
#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/Clock.hxx"
#include "base/Log.hxx"
#include "items/ClientCommand.hxx"
#include "items/CommandFile.hxx"
#include "items/CommandSizing.hxx"
#include "items/ElementType.hxx"
#include "items/ValueLayout.hxx"

namespace {

// The file name a file-mode element holds: its text up to the zero.
std::string fileNameOf(const ElementSlot& slot) {
  const auto* begin = reinterpret_cast<const char*>(slot.current.data());
  std::size_t length = 0;
  const auto limit = static_cast<std::size_t>(std::max(slot.currentSize, 0));
  while (length < limit && begin[length] != '\0') ++length;
  return std::string(begin, length);
}

// The element's name as text mode shows it: the element part, or the full
// name without its system.
std::string shortNameOf(const DPCallback& callback) {
  if (!callback.element().empty()) return std::string(callback.element());
  const std::string tag = callback.tag.value_or("");
  const std::size_t colon = tag.find(':');
  return colon == std::string::npos ? tag : tag.substr(colon + 1);
}

}  // namespace

ClientCommand::ClientCommand(const char* dpText, DPManager* platformManager, ItemOwner* itemOwner)
    : SendingItem(dpText, platformManager, itemOwner, ITEM_CLIENT_COMMAND) {}

ClientCommand::~ClientCommand() { disconnectElements(); }

std::int32_t ClientCommand::setupClientCommand(const char* name, std::int32_t count,
                                               const char* names, std::int32_t namesSize,
                                               const std::int32_t* types, std::int32_t sendOption,
                                               const char* formatText) {
  TavLock lock;
  setupSending(name, count, names, namesSize, types, formatText);
  elementChanged.assign(static_cast<std::size_t>(elementCount), 0);
  if (sendOption == -1) {
    fileMode = 1;
    sendOption = 0;
  }
  if (elementCount > 1) textMode = sendOption;
  connectElements();
  return 1;
}

void ClientCommand::encodeDelivery(DPCallback& callback) {
  // Commands leave from the active side only; a passive replica drops the
  // delivery, so it never even leaves its initial phase.
  if (!sideIsActive()) return;
  if (!format && formatLookupPending == 0) {
    formatLookupPending = 1;
    queueWork(kActionLookupFormat);
  }
  // Only the elements the last delivery concerned are 1; clearing just
  // those keeps a delivery's cost to its own elements.
  for (std::size_t i : lastChanged) elementChanged[i] = 0;
  lastChanged.clear();
  encodeDelivered(callback, [this](std::size_t i) {
    elementChanged[i] = 1;
    lastChanged.push_back(i);
  });
  if (initialCount < elementCount) {
    // The first deliveries fill `current` for the first send but send
    // nothing themselves (only this delivery's slots hold a stored value).
    ++initialCount;
    for (std::size_t i : lastChanged) elements[i]->queuedCount = 0;
    return;
  }
  valuesPending = 1;
  queueWork(kActionPublish);
}

void ClientCommand::storeEncoded(ElementSlot& slot, DPCallback& callback, std::int32_t typeCode,
                                 const EncodedValue& encoded, std::int32_t index) {
  if (fileMode != 0 && typeCode == TYPE_STRING && index + 1 == elementCount) slot.isFileName = 1;
  const auto length = static_cast<std::int32_t>(encoded.bytes.size());
  if (textMode == 0) {
    storeValue(slot, encoded.bytes.data(), length, encoded.fieldLength);
  } else {
    encodeElementText(slot, shortNameOf(callback), typeCode, callback.value, length);
  }
}

bool ClientCommand::awaitsFormat() const { return !format && textMode == 0; }

void ClientCommand::takeFormat(std::string formatText) {
  const bool relay = awaitsFormat();
  format = std::move(formatText);
  if (!relay) return;
  // Every value stored so far was laid out for no format; each goes out in
  // the width of its own item, or of the first when the format has fewer.
  const std::vector<std::string_view> items = formatItemsOf(format);
  for (std::size_t i = 0; i < elements.size(); ++i) {
    const EncodeItem item = encodeItemOf(itemAt(items, i).value_or(items.front()));
    const std::int32_t code = elementTypes[i];
    elements[i]->relayStored([&](const std::uint8_t* bytes, std::int32_t size) {
      EncodedValue encoded;
      relayValue(code, bytes, size, item, encoded);
      encoded.bytes.resize(static_cast<std::size_t>(std::max(encoded.fieldLength, 0)), 0);
      return std::move(encoded.bytes);
    });
  }
}

void ClientCommand::encodeElementText(ElementSlot& slot, const std::string& shortName,
                                      std::int32_t typeCode, const Variable* value,
                                      std::int32_t size) {
  ++slot.queuedCount;
  const std::string text = shortName + " " + renderValueText(typeCode, value);
  const auto room = static_cast<std::size_t>(textRoom(typeCode, size)) + shortName.size() + 2;
  const std::size_t field = std::max(room, text.size() + 1);
  if (slot.current.size() < field) slot.current.resize(field);
  std::fill(slot.current.begin(), slot.current.end(), 0);
  std::copy(text.begin(), text.end(), slot.current.begin());
  slot.currentSize = static_cast<std::int32_t>(field);
}

void ClientCommand::takeLookedUpFormat(std::optional<std::string> formatText) {
  // An empty format would pass for a known one and stop the lookups, while
  // nothing could be laid out by it.
  if (formatText && !formatText->empty()) takeFormat(std::move(*formatText));
  formatLookupPending = 0;
}

bool ClientCommand::lookUpFormat(const FormatLookup& lookup) {
  {
    TavLock lock;
    if (formatLookupPending == 0) return false;
  }
  // Outside the lock: the lookup asks the name server and waits for it.
  lookup(*this);
  return true;
}

bool ClientCommand::sendIfReady() {
  if (valuesPending == 0 || !format) return false;
  publishPending();
  valuesPending = 0;
  return true;
}

const char* ClientCommand::linkText() const {
  return formatLookupPending != 0 ? "looking up its format" : "ready";
}

// Until the format is known nothing can be laid out. Only the newest value
// of each element waits for it, so a command whose server never registers
// holds one value per element, not every change since.
void ClientCommand::keepNewestValues() {
  for (const auto& slot : elements) {
    while (slot->queue.size() > 1) {
      slot->queue.pop_front();
      ++counters.drops;
    }
    takeNextValue(*slot);
    slot->queuedCount = std::min(slot->queuedCount, 1);
  }
}

std::int32_t ClientCommand::publishPending() {
  if (textMode == 0 && !format) {
    keepNewestValues();
    return 1;
  }
  const std::int32_t passes = publishPassCount();
  bool sent = false;
  for (std::int32_t pass = 0; pass < passes; ++pass) {
    for (const auto& slot : elements) takeNextValue(*slot);
    const bool passSent = textMode != 0 ? sendTextPass() : sendCommandPass();
    // Without a format nothing can go out: the stored values stay counted
    // for the next call, and no burst of dispatches follows.
    if (!passSent && !sent) return 1;
    sent = sent || passSent;
  }
  for (const auto& slot : elements) slot->queuedCount = 0;
  if (sent) markBurst();
  return 1;
}

bool ClientCommand::sendCommandPass() {
  TavLock lock;
  std::vector<CommandElement> fields(elements.size());
  for (std::size_t i = 0; i < elements.size(); ++i) {
    ElementSlot& slot = *elements[i];
    if (slot.isFileName != 0) {
      if (!slot.file) slot.file = std::make_unique<FileContents>();
      readCommandFile(fileNameOf(slot), slot.file->data, slot.file->size, kMaxTavData);
      fields[i].source = slot.file->data.data();
      fields[i].sourceSize = slot.file->size;
    } else {
      fields[i].source = slot.current.data();
      fields[i].sourceSize = slot.currentSize;
    }
    fields[i].typeCode = elementTypes[i];
    fields[i].name = slot.elem->name.c_str();
    fields[i].slot = &slot;
  }
  const std::int64_t total = sizeCommand(format ? format->c_str() : nullptr, fields);
  if (total == 0) return false;
  if (total > kMaxTavData) {
    // Sent, the command would cost the connection to that server. Told once
    // per item, also when values were dropped before for other reasons.
    ++counters.drops;
    if (!std::exchange(oversizeReported, true)) {
      logReport("Command %s not sent: %lld bytes are more than one command carries",
                serviceName.c_str(), static_cast<long long>(total));
    }
    return true;
  }
  assembleCommand(fields, buffer);
  bufferSize = static_cast<std::int32_t>(total);
  // The answer half takes the next answer only while a request is out, so
  // the mark must be set before the request can be answered.
  if (rpcPartner != nullptr) requestPending = 1;
  TavClient::sendCommandNB(serviceName.c_str(), buffer.data(), bufferSize);
  countSend();
  return true;
}

bool ClientCommand::sendTextPass() {
  TavLock lock;
  std::size_t length = 0;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (elementChanged[i] != 1) continue;
    ElementSlot& slot = *elements[i];
    // File mode never comes with text mode (the send option is one or the
    // other), so the source is always the element's text.
    const std::uint8_t* source = slot.current.data();
    const auto size = static_cast<std::size_t>(std::max(slot.currentSize, 0));
    if (buffer.size() < length + size) buffer.resize(length + size);
    std::copy(source, source + size, buffer.begin() + static_cast<std::ptrdiff_t>(length));
    length += size;
  }
  // One command per pass carries every element that the delivery changed.
  if (length == 0) return true;
  bufferSize = static_cast<std::int32_t>(length);
  if (rpcPartner != nullptr) requestPending = 1;
  TavClient::sendCommandNB(serviceName.c_str(), buffer.data(), bufferSize);
  countSend();
  return true;
}

void ClientCommand::countSend() {
  ++counters.updates;
  counters.lastUpdate = wallSeconds();
}
