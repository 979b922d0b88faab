// The sending kinds' common ground: the set-up and the connection rule of
// their elements, and the publish passes over the stored values.
#include "items/SendingItem.hxx"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

int colonCount(const std::string& text) {
  return static_cast<int>(std::count(text.begin(), text.end(), ':'));
}

}  // namespace

void SendingItem::setupSending(const char* name, std::int32_t count, const char* names,
                               std::int32_t namesSize, const std::int32_t* types,
                               const char* formatText) {
  setFormat(formatText);
  setupElements(name, count, names, namesSize, types);
  // Reads the element list, so it has to follow setupElements.
  uniqueElementNames = namesAreUnique();
}

// Sorting brings equal names side by side, so one look at neighbours finds any duplicate.
bool SendingItem::namesAreUnique() const {
  std::vector<std::string_view> names;
  names.reserve(elements.size());
  for (const auto& slot : elements) names.push_back(slot->elem->name.view());
  std::sort(names.begin(), names.end());
  return std::adjacent_find(names.begin(), names.end()) == names.end();
}

std::optional<std::string> SendingItem::ownElementPart(const std::string& elementName) const {
  // An attribute DP ("System1:dp.el:_original.._stime") would get a second
  // config appended by the own-name form, so it is connected by full name.
  if (dpName.empty() || colonCount(dpName) >= 2) return std::nullopt;
  if (elementName.compare(0, dpName.size(), dpName) != 0) return std::nullopt;
  // With dpName "System1:pump1", the element "System1:pump1.state" gives ".state". An element
  // named exactly like the DP gives an empty part, which is still a value and not nullopt.
  std::string rest = elementName.substr(dpName.size());
  // "System1:pump1" is no prefix of "System1:pump10.state".
  if (!rest.empty() && rest.front() != '.' && rest.front() != ':') return std::nullopt;
  return rest;
}

bool SendingItem::connectElement(const std::string& elementName, std::int32_t slot) {
  if (const auto part = ownElementPart(elementName)) return connectDPValue1(part->c_str(), slot);
  return connectDPValue2(elementName.c_str(), "", slot);
}

// Makes the same choice of form as connectElement, so dpName must be the same at both calls.
bool SendingItem::disconnectElement(const std::string& elementName) {
  if (const auto part = ownElementPart(elementName)) return disconnectDPValue1(part->c_str());
  return disconnectDPValue2(elementName.c_str(), "");
}

void SendingItem::connectElements() {
  // setupServerService already holds the lock when it calls this, so TavLock must allow nesting on
  // one thread.
  TavLock lock;
  for (std::size_t i = 0; i < elements.size(); ++i)
    connectElement(elements[i]->elem->name, static_cast<std::int32_t>(i));
}

void SendingItem::disconnectElements() {
  TavLock lock;
  for (const auto& slot : elements) disconnectElement(slot->elem->name);
}

void SendingItem::storeValue(ElementSlot& slot, const void* value, std::int32_t size,
                             std::int32_t fieldSize) {
  slot.storeValue(value, size, fieldSize);
}

void SendingItem::takeNextValue(ElementSlot& slot) { slot.takeNextValue(); }

std::int32_t SendingItem::publishPassCount() const {
  std::int32_t passes = 0;
  for (const auto& slot : elements) passes = std::max(passes, slot->queuedCount);
  return passes;
}

// With three values stored for one element and one for another, publishOnce runs three times, and
// the second element's value goes out in each pass.
void SendingItem::runPublishPasses(const std::function<void()>& publishOnce) {
  const std::int32_t passes = publishPassCount();
  for (std::int32_t pass = 0; pass < passes; ++pass) {
    // Every slot moves on before publishOnce runs, so one publish carries the values of the same
    // pass for all elements.
    for (const auto& slot : elements) takeNextValue(*slot);
    publishOnce();
  }
  for (const auto& slot : elements) slot->queuedCount = 0;
}

// Sizes 4, 0 and 8 give a total of 12 and offsets 0, 4 and 4. The buffer never shrinks, so after a
// shorter assembly it still holds old bytes at its end; readers must go by bufferSize, not
// buffer.size().
void SendingItem::assembleBuffer() {
  std::size_t total = 0;
  for (const auto& slot : elements) total += static_cast<std::size_t>(slot->currentSize);
  if (buffer.size() < total) buffer.resize(total);
  bufferSize = static_cast<std::int32_t>(total);
  std::size_t offset = 0;
  for (const auto& slot : elements) {
    const auto n = static_cast<std::size_t>(slot->currentSize);
    // An empty slot may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (n > 0) std::memcpy(buffer.data() + offset, slot->current.data(), n);
    offset += n;
  }
}
