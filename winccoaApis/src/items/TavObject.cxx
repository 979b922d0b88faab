#include "items/TavObject.hxx"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "items/Format.hxx"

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

// Gives exactly count entries, however short the area is. With the 5 bytes "ab", zero, "cd" and a
// count of 3, the first name is "ab" and the offset moves to 3; "cd" has no zero in the 2 bytes
// left, so it goes to unended; the third entry has neither text nor unended characters.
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
      // Nothing can follow an unended name, so the names after it come out as missing.
      offset = size;
    }
  }
  return result;
}

}  // namespace

TavObject::TavObject(const char* dpText, DPManager* platformManager, ItemOwner* itemOwner,
                     ItemKind itemKind)
    : DP(dpText, platformManager), kind(itemKind), owner(itemOwner) {}

// The kinds end their Tav objects and connections first, under the lock
// their caller holds; the slots go last.
TavObject::~TavObject() {
  TavLock lock;
  elements.clear();
}

void TavObject::setupElements(const char* name, std::int32_t count, const char* names,
                              std::int32_t namesSize, const std::int32_t* types) {
  const std::int32_t n = std::max(count, 0);
  serviceName = name ? name : "";
  elementCount = n;
  elementTypes.assign(types, types + (types ? n : 0));
  elementTypes.resize(static_cast<std::size_t>(n), TYPE_UNSUPPORTED);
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
}

bool TavObject::buildFormat(std::string& out) const {
  return buildFormatText(elementTypes, format, out);
}

void TavObject::markBurst() {
  if (owner != nullptr) owner->requestBurst();
}

void TavObject::queueWork(int action) {
  if (owner != nullptr) owner->queuePending(this, action);
}

bool TavObject::sideIsActive() const { return owner == nullptr || owner->isActive(); }

bool TavObject::receiving() const { return owner == nullptr || owner->isReceiving(); }

bool TavObject::runPendingWork(int action, int& work, const FormatLookup& lookup) {
  const bool looked = lookUpFormat(lookup);
  if (looked) ++work;
  TavLock lock;
  return runAction(action, work) || looked;
}

bool TavObject::lookUpFormat(const FormatLookup&) { return false; }

bool TavObject::runAction(int action, int& work) {
  if (action != kActionPublish || valuesPending == 0) return false;
  if (publishPending() != 0) valuesPending = 0;
  work += elementCount;
  return true;
}
