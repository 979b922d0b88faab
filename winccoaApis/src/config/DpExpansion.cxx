#include "config/DpExpansion.hxx"

#include <algorithm>
#include <string_view>

#include "base/Log.hxx"
#include "items/Format.hxx"

namespace {

// Structures nest only a few levels in practice; the bound keeps a platform
// that reported a node among its own children from recursing forever.
constexpr int kMaxStructureDepth = 32;

int colonCount(std::string_view text) {
  return static_cast<int>(std::count(text.begin(), text.end(), ':'));
}

// One walk of a DP list. Counting reports missing parts; resolving records
// the elements. Both take the same path so that their results agree.
class ListWalk {
 public:
  // Counting reports each part that does not resolve to onMissing (when not
  // null); resolving fills types and names (when not null).
  ListWalk(std::vector<std::int32_t>* types, std::vector<char>* names,
           const MissingPartReport* onMissing)
      : types_(types), names_(names), onMissing_(onMissing) {}

  void walkList(std::string_view list) {
    std::size_t start = 0;
    while (true) {
      const std::size_t semicolon = list.find(';', start);
      const std::size_t end = semicolon == std::string_view::npos ? list.size() : semicolon;
      walkPart(std::string(list.substr(start, end - start)), 0);
      if (semicolon == std::string_view::npos) break;
      start = semicolon + 1;
    }
  }

  std::int32_t count = 0;
  bool unsupported = false;

 private:
  bool resolving() const { return types_ != nullptr; }

  void walkPart(const std::string& part, int depth) {
    DpIdentifier id;
    if (!Manager::getId(part.c_str(), id)) {
      if (onMissing_ != nullptr) (*onMissing_)(part);
      return;
    }
    std::string canonical;
    Manager::getName(id, canonical);
    const bool asWritten = (!part.empty() && part.back() == '.') || colonCount(canonical) >= 2;
    const std::string query = asWritten ? part : part + ".*";
    DpIdentList ids;
    if (!Manager::getIdSet(query.c_str(), ids)) return;
    if (ids.empty()) {
      addSingle(part);
      return;
    }
    for (const DpIdentifier& child : ids) {
      if (!walkIdentifier(child, canonical, depth)) break;
    }
  }

  // False when the rest of the query must not be walked. A structure node
  // that the query of the part returned for the part itself (a part written
  // with a trailing ".") is not walked again: it stays one element.
  bool walkIdentifier(const DpIdentifier& id, const std::string& partName, int depth) {
    std::string name;
    if (!Manager::getName(id, name)) return true;
    const std::int32_t code = elementTypeCode(id, name);
    if (code == TYPE_STRUCTURE && name != partName && depth < kMaxStructureDepth) {
      walkPart(name, depth + 1);
      return true;
    }
    return addElement(name, code);
  }

  void addSingle(const std::string& part) {
    DpIdentifier id;
    std::string name;
    if (!Manager::getId(part.c_str(), id) || !Manager::getName(id, name)) return;
    addElement(name, elementTypeCode(id, name));
  }

  // False when the element stops its query (unsupported).
  bool addElement(const std::string& name, std::int32_t code) {
    ++count;
    if (resolving()) {
      // A longer name would not fit the name slot an element has.
      if (name.size() > kMaxElementNameLength) code = TYPE_UNSUPPORTED;
      names_->insert(names_->end(), name.begin(), name.end());
      names_->push_back('\0');
      types_->push_back(code);
    }
    if (code != TYPE_UNSUPPORTED) return true;
    unsupported = true;
    return false;
  }

  std::vector<std::int32_t>* types_;
  std::vector<char>* names_;
  const MissingPartReport* onMissing_;
};

void printMissing(const std::string& part) { logReport("*** %s", missingPartText(part).c_str()); }

}  // namespace

std::string missingPartText(const std::string& part) { return "DP " + part + " Does Not Exist"; }

std::int32_t countDpElements(const char* dpList) {
  const MissingPartReport report = printMissing;
  ListWalk walk(nullptr, nullptr, &report);
  walk.walkList(dpList ? dpList : "");
  return walk.count;
}

bool resolveDpElements(const char* dpList, std::vector<std::int32_t>& types,
                       std::vector<char>& names) {
  ListWalk walk(&types, &names, nullptr);
  walk.walkList(dpList ? dpList : "");
  return walk.unsupported;
}

std::int32_t expandDpElements(const char* dpList, std::vector<std::int32_t>& types,
                              std::vector<char>& names, bool& unsupported) {
  return expandDpElements(dpList, types, names, unsupported, printMissing);
}

std::int32_t expandDpElements(const char* dpList, std::vector<std::int32_t>& types,
                              std::vector<char>& names, bool& unsupported,
                              const MissingPartReport& onMissing) {
  ListWalk walk(&types, &names, &onMissing);
  walk.walkList(dpList ? dpList : "");
  unsupported = walk.unsupported;
  return walk.count;
}

std::int32_t elementTypeCode(const DpIdentifier& id, const std::string& canonicalName) {
  const DpIdentification* identification = Manager::getDpIdentificationPtr();
  if (identification == nullptr) return TYPE_UNSUPPORTED;
  const std::size_t first = canonicalName.find(':');
  const bool attribute =
      first != std::string::npos && canonicalName.find(':', first + 1) != std::string::npos;
  if (attribute) {
    std::uint32_t variableType = 0;
    identification->getAttributeType(id, variableType);
    return codeForAttributeType(variableType);
  }
  DpElementType elementType = DPELEMENT_NOELEMENT;
  identification->getElementType(id, elementType);
  return codeForElementType(elementType);
}
