#pragma once
// Identification of DPs, their elements and the configs/attributes of
// elements. Names follow the platform's syntax:
//   "System1:pump1."                       the root element of DP pump1
//   "System1:pump1.limits.lo"              an element
//   "System1:pump1.state:_online.._value"  an attribute (config + attribute)
// The own system's prefix may be left out when resolving.

#include <cstdint>
#include <string>
#include <vector>

// Element types as the API reports them (DpIdentification::getElementType).
enum DpElementType : int {
  DPELEMENT_NOELEMENT = 0,
  DPELEMENT_RECORD = 1,  // a structure node
  DPELEMENT_DYNCHAR = 3,
  DPELEMENT_DYNUINT = 4,
  DPELEMENT_DYNINT = 5,
  DPELEMENT_DYNFLOAT = 6,
  DPELEMENT_DYNBIT = 7,
  DPELEMENT_DYNBIT32 = 8,
  DPELEMENT_DYNTEXT = 9,
  DPELEMENT_DYNTIME = 10,
  DPELEMENT_CHAR = 19,
  DPELEMENT_UINT = 20,
  DPELEMENT_INT = 21,
  DPELEMENT_FLOAT = 22,
  DPELEMENT_BIT = 23,
  DPELEMENT_BIT32 = 24,
  DPELEMENT_TEXT = 25,
  DPELEMENT_TIME = 26,
  DPELEMENT_LANGTEXT = 42,
  DPELEMENT_BIT64 = 50,
  DPELEMENT_DYNBIT64 = 51,
  DPELEMENT_LONG = 54,
  DPELEMENT_DYNLONG = 55,
  DPELEMENT_ULONG = 58,
  DPELEMENT_DYNULONG = 59,
};

// Config numbers.
inline constexpr int DPCONFIG_NONE = 0;
inline constexpr int DPCONFIG_ORIGINAL = 1;  // ":_original" (what writes address)
inline constexpr int DPCONFIG_ONLINE = 2;    // ":_online" (what connects and reads address)

// Attribute numbers of the configs above.
inline constexpr std::uint32_t DPATTR_VALUE = 0x20065;     // "_value"
inline constexpr std::uint32_t DPATTR_STIME = 0x2006a;     // "_stime" (source time)
inline constexpr std::uint32_t DPATTR_USERBIT1 = 0x4008c;  // "_userbit1"
inline constexpr std::uint32_t DPATTR_USERBIT2 = 0x4008b;  // "_userbit2"
inline constexpr std::uint32_t DPATTR_USERBIT3 = 0x4008a;  // "_userbit3"
inline constexpr std::uint32_t DPATTR_USERBIT4 = 0x40089;  // "_userbit4"
inline constexpr std::uint32_t DPATTR_EXP_INV = 0x40085;   // "_exp_inv"
inline constexpr std::uint32_t DPATTR_BAD = 0x4006f;       // "_bad"

// A plain value; copy freely. An empty (default-built) identifier refers to
// nothing and every request made with it is refused.
class DpIdentifier {
 public:
  DpIdentifier() = default;
  DpIdentifier(int system, int dp, int element, int config = DPCONFIG_NONE, std::uint32_t attr = 0)
      : system_(system), dp_(dp), element_(element), config_(config), attr_(attr) {}

  int getSystem() const { return system_; }
  int getDp() const { return dp_; }
  int getElement() const { return element_; }
  int getConfig() const { return config_; }
  std::uint32_t getAttr() const { return attr_; }
  void setConfig(int config) { config_ = config; }
  void setAttr(std::uint32_t attr) { attr_ = attr; }
  bool isEmpty() const { return dp_ == 0; }
  bool operator==(const DpIdentifier&) const = default;

 private:
  int system_ = 0;
  int dp_ = 0;  // 0: no DP
  int element_ = 0;
  int config_ = DPCONFIG_NONE;
  std::uint32_t attr_ = 0;
};

using DpIdentList = std::vector<DpIdentifier>;

// The DP identification held by the manager, kept current when DPs are created
// or deleted at run time. Reached through Manager::getDpIdentificationPtr().
// Main thread only, like the rest of the API.
class DpIdentification {
 public:
  virtual ~DpIdentification() = default;
  // Element type of the element the identifier names (config ignored); false
  // and DPELEMENT_NOELEMENT when it names nothing.
  virtual bool getElementType(const DpIdentifier& id, DpElementType& type) const = 0;
  // Value type of the attribute the identifier names; false and NO_VAR when
  // it has no config/attribute or names nothing.
  virtual bool getAttributeType(const DpIdentifier& id, std::uint32_t& type) const = 0;
  // Number of the own system.
  virtual int getDefaultSystem() const = 0;
  // Name of the own system ("System1").
  virtual std::string getDefaultSystemName() const = 0;
  // Names of the DP types, in definition order.
  virtual std::vector<std::string> getTypeNames() const { return {}; }
  // A type's element tree in project-file form ("type PUMP\n  state int\n...");
  // empty for an unknown type.
  virtual std::string getTypeDefinition(const std::string& /*type*/) const { return {}; }
};
