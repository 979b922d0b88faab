/*
 * Keeps the types and DPs of one system and translates between names and numeric identifiers. A
 * name is first split into system, DP, element levels and config; resolve then walks the levels
 * down the type's child index, while expand compares them as globs with the elements of matching
 * DPs. Types must be added before the DPs that use them. The lists of types and child indexes run
 * in parallel, and the index by number holds iterators into the map by name, so additions and
 * removals must keep these in step.
 */
#include "core/Catalog.hxx"

#include <array>
#include <utility>

#include "core/ElementTypes.hxx"

namespace oa {
namespace {

constexpr std::array<std::pair<std::string_view, std::uint32_t>, 8> kAttributes{{
    {"_value", DPATTR_VALUE},
    {"_stime", DPATTR_STIME},
    {"_userbit1", DPATTR_USERBIT1},
    {"_userbit2", DPATTR_USERBIT2},
    {"_userbit3", DPATTR_USERBIT3},
    {"_userbit4", DPATTR_USERBIT4},
    {"_exp_inv", DPATTR_EXP_INV},
    {"_bad", DPATTR_BAD},
}};

// A name split into its parts; wildcards are kept as written.
struct NameParts {
  std::string system;  // empty: own system
  std::string dp;
  std::vector<std::string> levels;  // element path below the root
  int config = DPCONFIG_NONE;
  std::uint32_t attr = 0;
};

bool isNameChar(char c, bool wildcards) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         (wildcards && (c == '*' || c == '?'));
}

bool isNamePart(std::string_view s, bool wildcards) {
  if (s.empty()) return false;
  for (char c : s)
    if (!isNameChar(c, wildcards)) return false;
  return true;
}

// Splits off ":_config[.._attr]" at the end, if there is one.
bool splitConfig(std::string_view& text, NameParts& parts) {
  // In "System1:pump.state:_online.._stime" the last colon starts the suffix, which splits into
  // "_online" and "_stime". With "System1:pump" the suffix is no config, so the text stays whole
  // for splitName.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return true;
  const std::string_view suffix = text.substr(colon + 1);
  const auto dots = suffix.find("..");
  const std::string_view cfg = suffix.substr(0, dots);
  const auto config = configFromName(cfg);
  if (!config) return true;  // not a config: the colon separates the system
  parts.config = *config;
  // A config without an attribute means its value: ":_online" equals ":_online.._value".
  parts.attr = DPATTR_VALUE;
  if (dots != std::string_view::npos) {
    // Once the config is recognised, an unknown attribute makes the whole name malformed instead
    // of being taken for something else.
    const auto attr = attributeFromName(suffix.substr(dots + 2));
    if (!attr) return false;
    parts.attr = *attr;
  }
  text = text.substr(0, colon);
  return true;
}

// The config has to come off first; after that, a colon still in the text can only separate the
// system. Empty parts are refused, so ":pump" and "pump..state" both fail.
bool splitName(std::string_view text, bool wildcards, NameParts& parts) {
  if (!splitConfig(text, parts)) return false;
  const auto colon = text.find(':');
  if (colon != std::string_view::npos) {
    parts.system = std::string(text.substr(0, colon));
    if (!isNamePart(parts.system, wildcards)) return false;
    text = text.substr(colon + 1);
  }
  const auto dot = text.find('.');
  parts.dp = std::string(text.substr(0, dot));
  if (!isNamePart(parts.dp, wildcards)) return false;
  // "pump" and "pump." both leave levels empty and so name the root element.
  if (dot == std::string_view::npos || dot + 1 == text.size()) return true;  // the root
  std::string_view rest = text.substr(dot + 1);
  while (true) {
    const auto next = rest.find('.');
    const std::string_view level = rest.substr(0, next);
    if (!isNamePart(level, wildcards)) return false;
    parts.levels.emplace_back(level);
    if (next == std::string_view::npos) return true;
    rest = rest.substr(next + 1);
  }
}

}  // namespace

std::optional<int> configFromName(std::string_view name) {
  if (name == "_original") return DPCONFIG_ORIGINAL;
  if (name == "_online") return DPCONFIG_ONLINE;
  return std::nullopt;
}

std::string_view configName(int config) {
  if (config == DPCONFIG_ORIGINAL) return "_original";
  if (config == DPCONFIG_ONLINE) return "_online";
  return {};
}

std::optional<std::uint32_t> attributeFromName(std::string_view name) {
  for (const auto& [text, attr] : kAttributes)
    if (text == name) return attr;
  return std::nullopt;
}

std::string_view attributeName(std::uint32_t attr) {
  for (const auto& [text, a] : kAttributes)
    if (a == attr) return text;
  return {};
}

bool isValidName(std::string_view name) { return isNamePart(name, false); }

// Runs without recursion by remembering just the latest star. On a mismatch that star swallows one
// more character and matching resumes behind it: for "a*b" and "acbb" the star first takes "c",
// then "cb", before the final "b" fits the end. Earlier stars need no second try, since the latest
// one can absorb whatever they would have.
bool globMatch(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0, starP = std::string_view::npos, starT = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      starP = p++;
      starT = t;
    } else if (starP != std::string_view::npos) {
      p = starP + 1;
      t = ++starT;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

Catalog::Catalog(const Catalog& other)
    : systemName(other.systemName),
      systemNumber(other.systemNumber),
      types_(other.types_),
      children_(other.children_),
      typeByName_(other.typeByName_),
      dps_(other.dps_),
      nextNumber_(other.nextNumber_) {
  // The other catalog's iterators point into its own map, so copying them would tie this index to
  // foreign DPs.
  byNumber_.reserve(dps_.size());
  for (auto it = dps_.cbegin(); it != dps_.cend(); ++it) byNumber_.emplace(it->second.number, it);
}

Catalog& Catalog::operator=(const Catalog& other) {
  // Builds the full copy first and then moves it in, so an exception while copying leaves this
  // catalog unchanged. Moving the map keeps its nodes, and with them the iterators in byNumber_,
  // valid.
  if (this != &other) *this = Catalog(other);
  return *this;
}

// Checks the whole definition before it stores anything, so a refused type leaves the catalog as
// it was. Depths are computed here and overwrite what the caller put in.
bool Catalog::addType(TypeDef def, std::string& error) {
  if (!isValidName(def.name)) {
    error = "invalid type name \"" + def.name + "\"";
    return false;
  }
  if (findType(def.name)) {
    error = "type " + def.name + " defined twice";
    return false;
  }
  if (def.elements.empty() || def.elements[0].parent != -1) {
    error = "type " + def.name + " has no root element";
    return false;
  }
  def.elements[0].depth = 0;
  ChildIndex children;
  for (std::size_t i = 1; i < def.elements.size(); ++i) {
    auto& e = def.elements[i];
    // A parent must come earlier in the list and be a record. This rules out cycles, and it means
    // the parent's depth is already known when the child's is derived from it.
    if (e.parent < 0 || static_cast<std::size_t>(e.parent) >= i ||
        def.elements[static_cast<std::size_t>(e.parent)].type != DPELEMENT_RECORD ||
        !isValidName(e.name)) {
      error = "type " + def.name + " has a malformed element \"" + e.name + "\"";
      return false;
    }
    // Names must be unique among siblings, not within the type: "motor.state" and "valve.state"
    // can coexist.
    if (!children.emplace(std::make_pair(e.parent, e.name), static_cast<int>(i)).second) {
      error = "type " + def.name + " has the element " + e.name + " twice";
      return false;
    }
    e.depth = def.elements[static_cast<std::size_t>(e.parent)].depth + 1;
  }
  // The size before the push is the index the new type gets; types_ and children_ must grow
  // together because DPs use one index for both.
  typeByName_.emplace(def.name, static_cast<int>(types_.size()));
  types_.push_back(std::move(def));
  children_.push_back(std::move(children));
  return true;
}

// The pointer leads into a vector, so a later addType may invalidate it.
const TypeDef* Catalog::findType(std::string_view name) const {
  auto it = typeByName_.find(name);
  return it == typeByName_.end() ? nullptr : &types_[static_cast<std::size_t>(it->second)];
}

bool Catalog::addDp(std::string_view name, std::string_view type, std::string& error, int number) {
  if (!isValidName(name)) {
    error = "invalid DP name \"" + std::string(name) + "\"";
    return false;
  }
  if (findDp(name)) {
    error = "DP " + std::string(name) + " exists already";
    return false;
  }
  const TypeDef* def = findType(type);
  if (!def) {
    error = "unknown DP type " + std::string(type);
    return false;
  }
  if (number == 0) number = nextNumber_;
  if (number <= 0 || byNumber_.count(number)) {
    error = "DP number " + std::to_string(number) + " is taken";
    return false;
  }
  // An explicit number also moves the counter: adding a DP as 7 while the counter is at 1 makes 8
  // the next automatic number, though 5 can still be asked for.
  nextNumber_ = std::max(nextNumber_, number + 1);
  // findType returned a pointer into types_, so its distance from the start is the type's index.
  const int typeIndex = static_cast<int>(def - types_.data());
  const auto added = dps_.emplace(std::string(name), DpDef{number, typeIndex});
  byNumber_.emplace(number, added.first);
  return true;
}

bool Catalog::removeDp(std::string_view name, std::string& error) {
  auto it = dps_.find(name);
  if (it == dps_.end()) {
    error = "DP " + std::string(name) + " does not exist";
    return false;
  }
  // The index entry goes first because it is found through the DP about to be erased. nextNumber_
  // stays put, so automatic numbering doesn't hand the freed number out again.
  byNumber_.erase(it->second.number);
  dps_.erase(it);
  return true;
}

const DpDef* Catalog::findDp(std::string_view name) const {
  auto it = dps_.find(name);
  return it == dps_.end() ? nullptr : &it->second;
}

const DpDef* Catalog::dpByNumber(int number) const {
  auto it = byNumber_.find(number);
  return it == byNumber_.end() ? nullptr : &it->second->second;
}

// Identifiers of another system yield null even if their numbers would fit a local DP. The element
// number is a position in the type's element list, hence the range check on both sides.
const ElementDef* Catalog::element(const DpIdentifier& id) const {
  if (id.getSystem() != systemNumber) return nullptr;
  const DpDef* dp = dpByNumber(id.getDp());
  if (!dp) return nullptr;
  const auto& elements = types_[static_cast<std::size_t>(dp->type)].elements;
  if (id.getElement() < 0 || static_cast<std::size_t>(id.getElement()) >= elements.size())
    return nullptr;
  return &elements[static_cast<std::size_t>(id.getElement())];
}

VariableType Catalog::attributeType(const DpIdentifier& id) const {
  const ElementDef* e = element(id);
  if (!e || id.getConfig() == DPCONFIG_NONE || !isLeafType(e->type)) return NO_VAR;
  // The value's type follows from the element, the time stamp is a time, and the remaining known
  // attributes are bits.
  switch (id.getAttr()) {
    case DPATTR_VALUE:
      return valueTypeOf(e->type);
    case DPATTR_STIME:
      return TIME_VAR;
    default:
      return attributeName(id.getAttr()).empty() ? NO_VAR : BIT_VAR;
  }
}

// Starts at the root, index 0, and looks up (parent, name) per level: for "pump.motor.speed" it
// finds (0, "motor"), then "speed" under that index. `id` is written only on success.
bool Catalog::resolve(std::string_view name, DpIdentifier& id) const {
  NameParts parts;
  if (!splitName(name, false, parts)) return false;
  if (!parts.system.empty() && parts.system != systemName) return false;
  const DpDef* dp = findDp(parts.dp);
  if (!dp) return false;
  const ChildIndex& children = children_[static_cast<std::size_t>(dp->type)];
  int current = 0;
  for (auto& level : parts.levels) {
    auto found = children.find(std::make_pair(current, std::move(level)));
    if (found == children.end()) return false;
    current = found->second;
  }
  id = DpIdentifier(systemNumber, dp->number, current, parts.config, parts.attr);
  return true;
}

std::string Catalog::elementPath(const TypeDef& type, int element) const {
  std::string path;
  // Climbs from the element to the root and prepends each name, giving ".motor.speed"; for the
  // root the path is empty.
  for (int e = element; e > 0; e = type.elements[static_cast<std::size_t>(e)].parent)
    path = "." + type.elements[static_cast<std::size_t>(e)].name + path;
  return path;
}

std::optional<std::string> Catalog::nameOf(const DpIdentifier& id) const {
  if (!element(id)) return std::nullopt;
  // element() has already found this DP, so at() cannot throw here.
  const auto& [dpName, dp] = *byNumber_.at(id.getDp());
  const TypeDef& type = types_[static_cast<std::size_t>(dp.type)];
  std::string name = systemName + ":" + dpName;
  // The root gets a trailing dot, as in "System1:pump.", which resolve reads back as the root.
  name += id.getElement() == 0 ? "." : elementPath(type, id.getElement());
  if (id.getConfig() != DPCONFIG_NONE) {
    const auto cfg = configName(id.getConfig());
    const auto attr = attributeName(id.getAttr());
    if (cfg.empty() || attr.empty()) return std::nullopt;
    name += ':';
    name += cfg;
    name += "..";
    name += attr;
  }
  return name;
}

bool Catalog::matchesPath(const TypeDef& type, int element,
                          const std::vector<std::string>& levels) const {
  const auto& e = type.elements[static_cast<std::size_t>(element)];
  // Depth must equal the number of levels, so "*" covers exactly one level: "pump.*" matches
  // "pump.motor" but not "pump.motor.speed".
  if (e.depth != static_cast<int>(levels.size())) return false;
  for (int cur = element; cur > 0; cur = type.elements[static_cast<std::size_t>(cur)].parent) {
    const auto& c = type.elements[static_cast<std::size_t>(cur)];
    // The root has depth 0 and no level of its own, hence depth - 1: an element at depth 2 is
    // compared with levels[1], its parent with levels[0].
    if (!globMatch(levels[static_cast<std::size_t>(c.depth - 1)], c.name)) return false;
  }
  return true;
}

// Results are appended to `out` without clearing it. A pattern with no element part, such as
// "pump*", reports just the root of each matching DP.
bool Catalog::expand(std::string_view pattern, DpElementType filter, DpIdentList& out) const {
  NameParts parts;
  if (!splitName(pattern, true, parts)) return false;
  // A pattern for another system is well formed, so it succeeds with no results.
  if (!parts.system.empty() && !globMatch(parts.system, systemName)) return true;
  // DPs are kept sorted by name, so only the range sharing the pattern's
  // literal prefix can match: a plain DP name costs one lookup, not a scan of
  // every DP of the project.
  const std::string_view prefix =
      std::string_view(parts.dp).substr(0, parts.dp.find_first_of("*?"));
  for (auto it = dps_.lower_bound(prefix); it != dps_.end() && it->first.starts_with(prefix);
       ++it) {
    const auto& [name, dp] = *it;
    // The range can be wider than the pattern: "p*1" has the prefix "p" and so also reaches
    // "pump2".
    if (!globMatch(parts.dp, name)) continue;
    const TypeDef& type = types_[static_cast<std::size_t>(dp.type)];
    for (std::size_t i = 0; i < type.elements.size(); ++i) {
      if (!matchesPath(type, static_cast<int>(i), parts.levels)) continue;
      if (filter != DPELEMENT_NOELEMENT && type.elements[i].type != filter) continue;
      out.emplace_back(systemNumber, dp.number, static_cast<int>(i), parts.config, parts.attr);
    }
  }
  return true;
}

std::string Catalog::definitionText(const TypeDef& type) {
  // Needs at least a root element, which addType guarantees for stored types. A record root is
  // left implicit; a leaf root puts its type on the first line.
  const auto& root = type.elements.front();
  std::string text = "type " + type.name;
  if (root.type != DPELEMENT_RECORD) {
    text += ' ';
    text += elementTypeName(root.type);
  }
  text += "\n";
  for (std::size_t i = 1; i < type.elements.size(); ++i) {
    const auto& e = type.elements[i];
    text += std::string(static_cast<std::size_t>(e.depth) * 2, ' ') + e.name + " " +
            std::string(elementTypeName(e.type)) + "\n";
  }
  return text;
}

}  // namespace oa
