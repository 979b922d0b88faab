#pragma once
// The DP identification of a project: its system, DP types with their element
// trees, and DPs. Resolves names to identifiers and back and expands
// wildcard patterns. Plain data; the event manager owns the master copy and
// every manager holds a replica of it.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "oa/DpIdentifier.hxx"
#include "oa/Variable.hxx"

namespace oa {

struct ElementDef {
  std::string name;  // "" for the root
  DpElementType type = DPELEMENT_NOELEMENT;
  int parent = -1;  // index in TypeDef::elements; -1 for the root
  int depth = 0;    // 0 for the root
};

// Elements in definition order (pre-order); element 0 is the root, whose type
// is DPELEMENT_RECORD for a structure or the leaf type for a leaf-rooted type.
struct TypeDef {
  std::string name;
  std::vector<ElementDef> elements;
};

// A DP's name is its key in Catalog::dps(): kept once, a project holds
// hundreds of thousands of DPs.
struct DpDef {
  int number = 0;
  int type = 0;  // index into Catalog::types()
};

// Names of configs and attributes as they appear after the element name.
std::optional<int> configFromName(std::string_view name);
std::string_view configName(int config);
std::optional<std::uint32_t> attributeFromName(std::string_view name);
std::string_view attributeName(std::uint32_t attr);
// DP, type and element names: letters, digits and '_', not empty.
bool isValidName(std::string_view name);

class Catalog {
 public:
  Catalog() = default;
  // A copy rebuilds its index of DPs by number (which points into its own
  // DPs); moving keeps the DPs where they are.
  Catalog(const Catalog& other);
  Catalog& operator=(const Catalog& other);
  Catalog(Catalog&&) noexcept = default;
  Catalog& operator=(Catalog&&) noexcept = default;
  ~Catalog() = default;

  std::string systemName = "System1";
  int systemNumber = 1;

  const std::vector<TypeDef>& types() const { return types_; }
  // DPs by name, which is the order patterns report them in.
  const std::map<std::string, DpDef, std::less<>>& dps() const { return dps_; }

  // Adds a type; false with a reason when the name is taken or the tree is bad.
  bool addType(TypeDef def, std::string& error);
  const TypeDef* findType(std::string_view name) const;
  // Adds a DP of a known type. number 0 takes the next free number.
  bool addDp(std::string_view name, std::string_view type, std::string& error, int number = 0);
  bool removeDp(std::string_view name, std::string& error);
  const DpDef* findDp(std::string_view name) const;
  const DpDef* dpByNumber(int number) const;

  // The element an identifier names (config ignored); null when none.
  const ElementDef* element(const DpIdentifier& id) const;
  // Value type of the identifier's attribute; NO_VAR without config or when
  // it names nothing or a structure.
  VariableType attributeType(const DpIdentifier& id) const;

  bool resolve(std::string_view name, DpIdentifier& id) const;
  std::optional<std::string> nameOf(const DpIdentifier& id) const;
  // False on a malformed pattern; an empty result is a success.
  bool expand(std::string_view pattern, DpElementType filter, DpIdentList& out) const;

  // The type as a project-file block ("type PUMP\n  state int\n...").
  static std::string definitionText(const TypeDef& type);

 private:
  std::string elementPath(const TypeDef& type, int element) const;
  bool matchesPath(const TypeDef& type, int element, const std::vector<std::string>& levels) const;

  // Element (parent, name) -> index, per type in the order of types_: names
  // resolve in O(log n) of a type's elements, not by a scan of them.
  using ChildIndex = std::map<std::pair<int, std::string>, int>;

  std::vector<TypeDef> types_;
  std::vector<ChildIndex> children_;
  std::map<std::string, int, std::less<>> typeByName_;
  std::map<std::string, DpDef, std::less<>> dps_;
  // Every identifier names its DP by number; a lookup by number must not
  // cost a search by name (a plant resolves millions of identifiers).
  std::unordered_map<int, std::map<std::string, DpDef, std::less<>>::const_iterator> byNumber_;
  int nextNumber_ = 1;
};

// True when `text` matches the glob `pattern` ("*" any run, "?" one char).
bool globMatch(std::string_view pattern, std::string_view text);

}  // namespace oa
