// DP value deliveries on the sending side (client commands and server
// services): each delivery is laid out into its element's slot, and once
// every element has reported, the item asks the manager to publish or send.
#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Log.hxx"
#include "items/Format.hxx"
#include "items/TavObject.hxx"
#include "items/ValueLayout.hxx"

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
  std::string name = callback.tag ? *callback.tag : dpName;
  return name.append(callback.element());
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

bool TavObject::sideIsActive() const { return owner == nullptr || owner->isActive(); }

void TavObject::queueWork(int action) {
  if (owner != nullptr) owner->queuePending(this, action);
}

void TavObject::valueChanged(DPCallback& callback) {
  TavLock lock;
  const std::string name = deliveryName(callback, dpName);
  if ((kind & ITEM_CLIENT_COMMAND) != 0) encodeCommandDelivery(callback, name);
  if ((kind & ITEM_SERVER_SERVICE) != 0) encodeServiceDelivery(callback, name);
}

void TavObject::forEachElementNamed(std::string_view name,
                                    const std::function<void(std::size_t)>& visit) {
  // A walk per delivery would make the first deliveries of a large item
  // (every element delivers once) cost the square of its size.
  if (elements.size() <= kLinearNameLookup) {
    for (std::size_t i = 0; i < elements.size(); ++i) {
      if (elements[i]->elem->name == name) visit(i);
    }
    return;
  }
  const auto nameAt = [this](std::uint32_t i) { return elements[i]->elem->name.view(); };
  if (elementsByName.size() != elements.size()) {
    elementsByName.resize(elements.size());
    for (std::size_t i = 0; i < elements.size(); ++i)
      elementsByName[i] = static_cast<std::uint32_t>(i);
    std::stable_sort(elementsByName.begin(), elementsByName.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return nameAt(a) < nameAt(b); });
  }
  auto at = std::lower_bound(elementsByName.begin(), elementsByName.end(), name,
                             [&](std::uint32_t i, std::string_view n) { return nameAt(i) < n; });
  for (; at != elementsByName.end() && nameAt(*at) == name; ++at) visit(*at);
}

void TavObject::encodeCommandDelivery(DPCallback& callback, const std::string& name) {
  // Commands leave from the active side only; a passive replica drops the
  // delivery, so it never even leaves its initial phase.
  if (!sideIsActive()) return;
  if (!format && formatLookupPending == 0) {
    formatLookupPending = 1;
    queueWork(kActionLookupFormat);
  }
  const std::vector<std::string_view> items = formatItemsOf(format);
  // Only the elements the last delivery concerned are 1; clearing just
  // those keeps a delivery's cost to its own elements.
  for (std::size_t i : lastChanged) elementChanged[i] = 0;
  lastChanged.clear();
  forEachElementNamed(name, [&](std::size_t i) {
    elementChanged[i] = 1;
    lastChanged.push_back(i);
    encodeElement(elementTypes[i], callback, *elements[i], itemAt(items, i),
                  static_cast<std::int32_t>(i));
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

void TavObject::encodeServiceDelivery(DPCallback& callback, const std::string& name) {
  const std::vector<std::string_view> items = formatItemsOf(format);
  forEachElementNamed(name, [&](std::size_t i) {
    encodeElement(elementTypes[i], callback, *elements[i], itemAt(items, i),
                  static_cast<std::int32_t>(i));
  });
  if (initialCount < elementCount) {
    ++initialCount;
    if (initialCount < elementCount) return;
  }
  askForPublish();
}

// While valuesPending is set a node of this server service waits in the
// pending list (its publish always takes every stored value, and the flag
// goes with the node that took them), so one node serves every further
// delivery: the list holds at most one publish node per service.
void TavObject::askForPublish() {
  if (valuesPending != 0) return;
  valuesPending = 1;
  queueWork(kActionPublish);
}

void TavObject::encodeElement(std::int32_t typeCode, DPCallback& callback, ElementSlot& slot,
                              std::optional<std::string_view> formatItem, std::int32_t index) {
  if (!formatItem && format) formatItem = formatItemsOf(format).front();
  EncodeItem item = encodeItemOf(formatItem);
  // Laid out again once the format is known (takeFormat).
  if (awaitsFormat()) item = unformattedItem(typeCode);
  EncodedValue encoded;
  // The text is copied into `encoded`; it need not outlive this call.
  LangText langText;
  if (!encodeValue(typeCode, callback.value, item, langText, encoded)) {
    logReport("Type for DP: %s - Not Implemented", slot.elem->name.c_str());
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

bool TavObject::awaitsFormat() const {
  return (kind & ITEM_CLIENT_COMMAND) != 0 && !format && textMode == 0;
}

void TavObject::takeFormat(std::string formatText) {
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
