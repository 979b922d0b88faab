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
#include "items/CommandFile.hxx"
#include "items/CommandSizing.hxx"
#include "items/TavObject.hxx"

namespace {

// The file name a file-mode element holds: its text up to the zero.
std::string fileNameOf(const ElementSlot& slot) {
  const auto* begin = reinterpret_cast<const char*>(slot.current.data());
  std::size_t length = 0;
  const auto limit = static_cast<std::size_t>(std::max(slot.currentSize, 0));
  while (length < limit && begin[length] != '\0') ++length;
  return std::string(begin, length);
}

}  // namespace

// Until the format is known nothing can be laid out. Only the newest value
// of each element waits for it, so a command whose server never registers
// holds one value per element, not every change since.
void TavObject::keepNewestValues() {
  for (const auto& slot : elements) {
    while (slot->queue.size() > 1) {
      slot->queue.pop_front();
      ++counters.drops;
    }
    takeNextValue(*slot);
    slot->queuedCount = std::min(slot->queuedCount, 1);
  }
}

std::int32_t TavObject::sendCommand() {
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

bool TavObject::sendCommandPass() {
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

bool TavObject::sendTextPass() {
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

void TavObject::countSend() {
  ++counters.updates;
  counters.lastUpdate = wallSeconds();
}
