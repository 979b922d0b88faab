#pragma once
// The platform identifiers of one bridged DP element: the value that writes
// address and the six bit attributes that carry quality and validity.

#include <string>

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
  std::string name;     // the element's full name

 private:
  DpIdentifier id_;  // config ":_original", attribute "_value"; empty when unresolved
};
