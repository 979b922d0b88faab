/*
 * Resolves an element's name once in the constructor and derives the seven slot identifiers from
 * that one result when asked.
 */
#include "items/DPElem.hxx"

#include <cstdint>

#include "platform/Tav.hxx"

namespace {

// Attribute numbers of the seven identifiers, in slot order.
constexpr std::uint32_t kSlotAttributes[ELEM_ID_COUNT] = {
    DPATTR_VALUE,    DPATTR_USERBIT1, DPATTR_USERBIT2, DPATTR_USERBIT3,
    DPATTR_USERBIT4, DPATTR_EXP_INV,  DPATTR_BAD,
};

}  // namespace

ElementName::ElementName(std::string_view text)
    : text_(std::make_unique_for_overwrite<char[]>(text.size() + 1)) {
  // string_view::copy writes no terminator and the allocation starts uninitialised, so the last
  // byte is set separately.
  text.copy(text_.get(), text.size());
  text_[text.size()] = '\0';
}

DPElem::DPElem(ApiManager* owner, const char* elementName)
    : manager(owner), name(elementName ? elementName : "") {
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

DpIdentifier DPElem::ids(int slot) const {
  DpIdentifier id = id_;
  // A slot outside 0..6 gets the value identifier unchanged; an empty identifier stays empty.
  if (!id.isEmpty() && slot >= 0 && slot < ELEM_ID_COUNT) id.setAttr(kSlotAttributes[slot]);
  return id;
}
