#pragma once
// The platform identifiers of one bridged DP element: the value that writes
// address and the six bit attributes that carry quality and validity.

#include <memory>
#include <string>
#include <string_view>

#include "platform/Oa.hxx"

class ApiManager;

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

// An element's full name in one exact allocation: a plant holds a million
// of them, and a std::string object costs four times the pointer.
class ElementName {
 public:
  explicit ElementName(std::string_view text);
  const char* c_str() const { return text_.get(); }
  std::string_view view() const { return text_.get(); }
  operator std::string() const { return std::string(view()); }
  friend bool operator==(const ElementName& name, std::string_view other) {
    return name.view() == other;
  }

 private:
  std::unique_ptr<char[]> text_;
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
  DPElem(ApiManager* manager, const char* name);
  virtual ~DPElem() = default;
  DPElem(const DPElem&) = delete;
  DPElem& operator=(const DPElem&) = delete;

  // The identifier of one slot (ELEM_VALUE .. ELEM_BAD). The seven differ
  // only in their attribute, so one identifier is kept and the slot's
  // attribute set on the copy: a million elements would otherwise carry
  // six identifiers each that say nothing new.
  DpIdentifier ids(int slot) const;

  ApiManager* manager;  // not owned
  ElementName name;     // the element's full name

 private:
  DpIdentifier id_;  // config ":_original", attribute "_value"; empty when unresolved
};
