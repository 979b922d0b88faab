/*
 * Resolves an element's name once, at construction, and derives each slot's identifier from that
 * single result on request.
 */
#include "dpaccess/DPElem.hxx"

#include <cstdint>

#include "platform/Tav.hxx"

namespace {

// Attribute numbers of the seven identifiers, in slot order.
constexpr std::uint32_t kSlotAttributes[ELEM_ID_COUNT] = {
    DPATTR_VALUE,    DPATTR_USERBIT1, DPATTR_USERBIT2, DPATTR_USERBIT3,
    DPATTR_USERBIT4, DPATTR_EXP_INV,  DPATTR_BAD,
};

}  // namespace

ElementName::ElementName(std::string_view text) : text_(nullptr), owned_(true) {
  // Left uninitialised because the copy and the closing zero fill every byte.
  auto copy = std::make_unique_for_overwrite<char[]>(text.size() + 1);
  text.copy(copy.get(), text.size());
  copy[text.size()] = '\0';
  text_ = copy.release();
}

ElementName ElementName::borrowed(const char* text) { return ElementName(text ? text : "", false); }

ElementName::~ElementName() {
  // Owned texts come from the array form of new (see the constructor).
  if (owned_) std::unique_ptr<const char[]> owned(text_);
}

DPElem::DPElem(const char* elementName) : name(elementName ? elementName : "") { resolve(); }

DPElem::DPElem() : name(ElementName::borrowed("")) {}

DPElem::DPElem(ElementName&& elementName) : name(std::move(elementName)) { resolve(); }

// Runs only from the constructors, so an element whose DP is created later stays empty.
void DPElem::resolve() {
  DpIdentifier id;
  bool resolved = false;
  {
    TavLock lock;
    resolved = Manager::getId(name.c_str(), id);
  }
  if (!resolved) return;
  id_ = id;
  id_.setConfig(DPCONFIG_ORIGINAL);
  id_.setAttr(DPATTR_VALUE);
}

// A slot outside 0..6 returns the value identifier unchanged, so writers must check the range
// first, as doSetDpValueById does.
DpIdentifier DPElem::ids(int slot) const {
  DpIdentifier id = id_;
  if (!id.isEmpty() && slot >= 0 && slot < ELEM_ID_COUNT) id.setAttr(kSlotAttributes[slot]);
  return id;
}
