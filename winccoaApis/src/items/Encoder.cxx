// DP value deliveries on the sending side (client commands and server
// services): each delivery is laid out into its element's slot, and once
// every element has reported, the item asks the manager to publish or send.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "items/Format.hxx"
#include "items/TavObject.hxx"
#include "items/ValueLayout.hxx"
#include "redu/ReduManager.hxx"
#include "shell/Log.hxx"
#include "shell/TavManager.hxx"

namespace {

// The items of a format text, one per ";"-separated part; none without a
// format. Views into `format`, which outlives them.
std::vector<std::string_view> formatItemsOf(const std::optional<std::string>& format) {
  std::vector<std::string_view> items;
  if (!format) return items;
  std::string_view rest = *format;
  while (true) {
    const std::size_t end = rest.find(';');
    items.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return items;
}

std::optional<std::string_view> itemAt(const std::vector<std::string_view>& items, std::size_t i) {
  if (i < items.size()) return items[i];
  return std::nullopt;
}

// The full element name of a delivery, spelled as the item's element names
// are: the connect prefix (an element connected by its full name) or the
// item's DP, followed by the element part.
std::string deliveryName(const DPCallback& callback, const std::string& dpName) {
  return (callback.tag ? *callback.tag : dpName) + callback.element;
}

// The element's name as text mode shows it: the element part, or the full
// name without its system.
std::string shortNameOf(const DPCallback& callback) {
  if (!callback.element.empty()) return callback.element;
  const std::string tag = callback.tag.value_or("");
  const std::size_t colon = tag.find(':');
  return colon == std::string::npos ? tag : tag.substr(colon + 1);
}

}  // namespace

bool TavObject::sideIsActive() const {
  if (owner == nullptr || !owner->reduHandler) return true;
  return owner->reduHandler->isActive();
}

void TavObject::queueWork(int action) {
  if (owner != nullptr) owner->queuePending(this, action);
}

void TavObject::valueChanged(DPCallback& callback) {
  TavLock lock;
  const std::string name = deliveryName(callback, dpName);
  if ((kind & ITEM_CLIENT_COMMAND) != 0) encodeCommandDelivery(callback, name);
  if ((kind & ITEM_SERVER_SERVICE) != 0) encodeServiceDelivery(callback, name);
}

void TavObject::encodeCommandDelivery(DPCallback& callback, const std::string& name) {
  // Commands leave from the active side only; a passive replica drops the
  // delivery, so it never even leaves its initial phase.
  if (!sideIsActive()) return;
  if (!format) {
    formatLookupPending = 1;
    queueWork(kActionLookupFormat);
  }
  const std::vector<std::string_view> items = formatItemsOf(format);
  for (std::size_t i = 0; i < elements.size(); ++i) {
    ElementSlot& slot = *elements[i];
    if (slot.elem->name == name) {
      elementChanged[i] = 1;
      encodeElement(elementTypes[i], callback, slot, itemAt(items, i),
                    static_cast<std::int32_t>(i));
    } else {
      elementChanged[i] = 0;
    }
  }
  if (initialCount < elementCount) {
    // The first deliveries fill `current` for the first send but send
    // nothing themselves.
    ++initialCount;
    for (const auto& slot : elements) slot->queuedCount = 0;
    return;
  }
  valuesPending = 1;
  queueWork(kActionPublish);
}

void TavObject::encodeServiceDelivery(DPCallback& callback, const std::string& name) {
  const std::vector<std::string_view> items = formatItemsOf(format);
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (elements[i]->elem->name != name) continue;
    encodeElement(elementTypes[i], callback, *elements[i], itemAt(items, i),
                  static_cast<std::int32_t>(i));
  }
  if (initialCount < elementCount) {
    ++initialCount;
    if (initialCount < elementCount) return;
  }
  valuesPending = 1;
  queueWork(kActionPublish);
}

void TavObject::encodeElement(std::int32_t typeCode, DPCallback& callback, ElementSlot& slot,
                              std::optional<std::string_view> formatItem, std::int32_t index) {
  if (!formatItem && format) formatItem = formatItemsOf(format).front();
  EncodedValue encoded;
  if (!encodeValue(typeCode, callback.value, encodeItemOf(formatItem), callback.langText,
                   encoded)) {
    printLogPrefix();
    std::printf("Type for DP: %s - Not Implemented\n", slot.elem->name.c_str());
  }
  if (fileMode != 0 && typeCode == TYPE_STRING && index + 1 == elementCount) slot.isFileName = 1;
  const auto length = static_cast<std::int32_t>(encoded.bytes.size());
  if (textMode == 0) {
    storeValue(slot, encoded.bytes.data(), length, encoded.fieldLength);
  } else {
    encodeElementText(slot, shortNameOf(callback), typeCode, callback.value, length);
  }
  slot.valueType = typeCode;
}

void TavObject::encodeElementText(ElementSlot& slot, const std::string& shortName,
                                  std::int32_t typeCode, const Variable* value, std::int32_t size) {
  ++slot.queuedCount;
  const std::string text = shortName + " " + renderValueText(typeCode, value);
  const auto room = static_cast<std::size_t>(textRoom(typeCode, size)) + shortName.size() + 2;
  const std::size_t field = std::max(room, text.size() + 1);
  if (slot.current.size() < field) slot.current.resize(field);
  std::fill(slot.current.begin(), slot.current.end(), 0);
  std::copy(text.begin(), text.end(), slot.current.begin());
  slot.currentSize = static_cast<std::int32_t>(field);
}
