// DP value deliveries on the sending side (client commands and server
// services): each delivery is laid out into the slots of the elements it
// concerns; what follows is the kind's (ClientCommand.cxx, ServerService.cxx).
#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Log.hxx"
#include "items/Format.hxx"
#include "items/SendingItem.hxx"
#include "items/ValueLayout.hxx"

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

namespace {

// The full element name of a delivery, spelled as the item's element names
// are: the connect prefix (an element connected by its full name) or the
// item's DP, followed by the element part.
std::string deliveryName(const DPCallback& callback, const std::string& dpName) {
  std::string name = callback.tag ? *callback.tag : dpName;
  return name.append(callback.element());
}

}  // namespace

void SendingItem::valueChanged(DPCallback& callback) {
  TavLock lock;
  encodeDelivery(callback);
}

template <typename Visit>
void SendingItem::forEachDeliveredElement(const DPCallback& callback, Visit&& visit) {
  // The record's slot is the element it was connected for, whose name is
  // the delivery's; an element listed twice takes every delivery of its
  // name, so such items look the name up.
  const auto slot = static_cast<std::size_t>(callback.slot);
  if (callback.slot != kNoSlot && slot < elements.size() && uniqueElementNames) {
    visit(slot);
    return;
  }
  forEachElementNamed(deliveryName(callback, dpName), visit);
}

void SendingItem::forEachElementNamed(std::string_view name,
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

void SendingItem::encodeElement(std::int32_t typeCode, DPCallback& callback, ElementSlot& slot,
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
  storeEncoded(slot, callback, typeCode, encoded, index);
  slot.valueType = typeCode;
}

void SendingItem::storeEncoded(ElementSlot& slot, DPCallback&, std::int32_t,
                               const EncodedValue& encoded, std::int32_t) {
  storeValue(slot, encoded.bytes.data(), static_cast<std::int32_t>(encoded.bytes.size()),
             encoded.fieldLength);
}

void SendingItem::encodeDelivered(DPCallback& callback,
                                  const std::function<void(std::size_t)>& marked) {
  const std::vector<std::string_view> items = formatItemsOf(format);
  forEachDeliveredElement(callback, [&](std::size_t i) {
    if (marked) marked(i);
    encodeElement(elementTypes[i], callback, *elements[i], itemAt(items, i),
                  static_cast<std::int32_t>(i));
  });
}
