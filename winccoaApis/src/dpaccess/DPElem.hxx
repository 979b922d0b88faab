#pragma once
// The platform identifiers of one bridged DP element: the value that writes
// address and the six bit attributes that carry quality and validity.

#include <memory>
#include <string>
#include <string_view>

#include "platform/Oa.hxx"

// Slots of DPElem::ids.
enum DPElemSlot : int {
  ELEM_VALUE = 0,     // ":_original.._value"
  ELEM_USERBIT1 = 1,  // quality bit 0
  ELEM_USERBIT2 = 2,  // quality bit 1
  ELEM_USERBIT3 = 3,  // quality bit 2
  ELEM_USERBIT4 = 4,  // quality bit 3
  ELEM_EXP_INV = 5,   // invalid
  ELEM_BAD = 6,       // invalid or any quality bit
  ELEM_ID_COUNT = 7,
};

// An element's full name: its own copy in one exact allocation, or borrowed
// from the packed names of the item that holds the element (a plant holds a
// million of them; a std::string object costs four times the pointer).
class ElementName {
 public:
  explicit ElementName(std::string_view text);
  // text (zero-ended) must outlive the name.
  static ElementName borrowed(const char* text);
  ~ElementName();
  ElementName(ElementName&& other) noexcept : text_(other.text_), owned_(other.owned_) {
    other.text_ = "";
    other.owned_ = false;
  }
  ElementName(const ElementName&) = delete;
  ElementName& operator=(const ElementName&) = delete;
  ElementName& operator=(ElementName&&) = delete;

  const char* c_str() const { return text_; }
  std::string_view view() const { return text_; }
  operator std::string() const { return std::string(view()); }
  friend bool operator==(const ElementName& name, std::string_view other) {
    return name.view() == other;
  }

 private:
  ElementName(const char* text, bool owned) : text_(text), owned_(owned) {}

  const char* text_;
  bool owned_;
};

// Thread contract: built and used on the main thread (the constructor calls
// the platform's name resolution, which is main-thread only); it takes the
// Tav lock itself while resolving.
class DPElem {
 public:
  // Resolves name with Manager::getId. All seven identifiers are the
  // element's identifier with config ":_original"; the attribute makes the
  // difference (value, userbit1..4, exp_inv, bad). A name that does not
  // resolve leaves all seven empty, so every write through them is refused.
  explicit DPElem(const char* name);
  // No element: no name, empty identifiers; resolves nothing.
  DPElem();
  // The same with a borrowed name (ElementName::borrowed).
  explicit DPElem(ElementName&& name);
  ~DPElem() = default;
  DPElem(const DPElem&) = delete;
  DPElem& operator=(const DPElem&) = delete;

  // The identifier of one slot (ELEM_VALUE .. ELEM_BAD). The seven differ
  // only in their attribute, so one identifier is kept and the slot's
  // attribute set on the copy: a million elements would otherwise carry
  // six identifiers each that say nothing new.
  DpIdentifier ids(int slot) const;

  // Held in place by every element slot, a million in a plant: the name and
  // the identifier, nothing that all elements share.
  ElementName name;  // the element's full name

 private:
  void resolve();

  DpIdentifier id_;  // config ":_original", attribute "_value"; empty when unresolved
};
