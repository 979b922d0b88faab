/*
 * Keeps the current value, source time and bit attributes of each leaf element, and works out
 * which sessions must hear of a change. Loading builds the leaves from the catalog and then sends
 * the initial values down the same path as later writes. That path converts the value, swaps the
 * stored pointer and appends the changes, which the subscriptions turn into one message per
 * session. Both halves treat an identifier without config as the value attribute, so connects and
 * changes meet under the same key.
 */
#include "event/Database.hxx"

#include <algorithm>

#include "core/Convert.hxx"
#include "core/ElementTypes.hxx"

namespace oa {
namespace {

// The position in this table is the bit number in Leaf::bits: DPATTR_USERBIT3 is bit 2, DPATTR_BAD
// is bit 5. The field is eight bits wide, so the table can grow to eight entries at most.
constexpr std::array<std::uint32_t, 6> kBitAttrs{DPATTR_USERBIT1, DPATTR_USERBIT2, DPATTR_USERBIT3,
                                                 DPATTR_USERBIT4, DPATTR_EXP_INV,  DPATTR_BAD};

// The two values every bit attribute holds.
const std::shared_ptr<const Variable>& bitValue(bool set) {
  static const std::shared_ptr<const Variable> off = std::make_shared<BitVar>(false);
  static const std::shared_ptr<const Variable> on = std::make_shared<BitVar>(true);
  return set ? on : off;
}

// Gives -1 for an attribute that is not kept as a bit; read() turns that into "unknown attribute".
int bitIndex(std::uint32_t attr) {
  for (std::size_t i = 0; i < kBitAttrs.size(); ++i)
    if (kBitAttrs[i] == attr) return static_cast<int>(i);
  return -1;
}

// Reads without config address the value.
DpIdentifier withValueAttr(DpIdentifier id) {
  if (id.getConfig() == DPCONFIG_NONE) {
    id.setConfig(DPCONFIG_ORIGINAL);
    id.setAttr(DPATTR_VALUE);
  }
  return id;
}

}  // namespace

// The catalog goes in first because addValues and write look everything up in it. On false the new
// catalog and the values written so far stay in place.
bool Database::load(Project project, const PVSSTime& now, std::string& error) {
  catalog_ = std::move(project.catalog);
  values_.clear();
  for (const auto& [name, dp] : catalog_.dps()) addValues(dp, now);
  // Only write's signature asks for these; the changes are dropped on return, so initial values
  // are not reported to a session.
  std::vector<Change> changes;
  int code = 0;
  for (const auto& initial : project.values) {
    std::string why;
    if (!write(initial.id, *initial.value, now, changes, why, code)) {
      error = why;
      return false;
    }
  }
  return true;
}

void Database::addValues(const DpDef& dp, const PVSSTime& now) {
  const TypeDef& type = catalog_.types()[static_cast<std::size_t>(dp.type)];
  // Structure nodes get a slot too, so that the element number is the index. Their slot keeps a
  // null value, which is how leaf() recognises them.
  std::vector<Leaf> leaves(type.elements.size());
  for (std::size_t i = 0; i < type.elements.size(); ++i) {
    const VariableType vt = valueTypeOf(type.elements[i].type);
    if (vt == NO_VAR) continue;
    leaves[i].value = initialValue(vt);
    leaves[i].stime = initialTime(now);
  }
  values_[dp.number] = std::move(leaves);
}

const std::shared_ptr<const Variable>& Database::initialValue(VariableType type) {
  auto& value = initialValues_[type];
  if (!value) value = defaultValue(type);
  return value;
}

// Remembers the last time only. All DPs of one load share a TimeVar; a createDp with another time
// replaces it here, while older leaves keep theirs through their own pointer.
const std::shared_ptr<const Variable>& Database::initialTime(const PVSSTime& now) {
  if (!initialTime_ || static_cast<const TimeVar&>(*initialTime_).getValue() != now)
    initialTime_ = std::make_shared<TimeVar>(now);
  return initialTime_;
}

const Database::Leaf* Database::leaf(const DpIdentifier& id) const {
  // Asking the catalog first means the index below is used only for an element it knows.
  if (!catalog_.element(id)) return nullptr;
  auto it = values_.find(id.getDp());
  if (it == values_.end()) return nullptr;
  const Leaf& l = it->second[static_cast<std::size_t>(id.getElement())];
  return l.value ? &l : nullptr;
}

Database::Leaf* Database::leaf(const DpIdentifier& id) {
  return const_cast<Leaf*>(static_cast<const Database*>(this)->leaf(id));
}

// Hands out clones, so the caller owns the result and the stored values stay unchanged and shared.
std::unique_ptr<Variable> Database::read(const DpIdentifier& raw, std::string& error) const {
  const DpIdentifier id = withValueAttr(raw);
  const Leaf* l = leaf(id);
  if (!l) {
    error = catalog_.element(id) ? "a structure node has no value" : "unknown identifier";
    return nullptr;
  }
  if (id.getAttr() == DPATTR_VALUE) return l->value->clone();
  if (id.getAttr() == DPATTR_STIME) return l->stime->clone();
  const int bit = bitIndex(id.getAttr());
  if (bit < 0) {
    error = "unknown attribute";
    return nullptr;
  }
  // With bits 34 (binary 100010), bit 1 and bit 5 read as true and the others as false.
  return bitValue((l->bits >> bit) & 1u)->clone();
}

bool Database::write(const DpIdentifier& id, const Variable& value, const PVSSTime& stime,
                     std::vector<Change>& changes, std::string& error, int& code) {
  return store(id, value, nullptr, std::make_shared<TimeVar>(stime), changes, error, code);
}

bool Database::write(const DpIdentifier& id, std::unique_ptr<Variable>& value,
                     const std::shared_ptr<const Variable>& stime, std::vector<Change>& changes,
                     std::string& error, int& code) {
  // The same object goes in twice: as the value to read and as the pointer it may be taken from.
  return store(id, *value, &value, stime, changes, error, code);
}

// Nothing in the leaf is touched until the identifier is found and the conversion has worked, so a
// refused write leaves the leaf and `changes` as they were.
bool Database::store(const DpIdentifier& raw, const Variable& value,
                     std::unique_ptr<Variable>* owned, const std::shared_ptr<const Variable>& stime,
                     std::vector<Change>& changes, std::string& error, int& code) {
  const DpIdentifier id = withValueAttr(raw);
  Leaf* l = leaf(id);
  if (!l) {
    code = catalog_.element(id) ? kErrNotLeaf : kErrUnknownId;
    error = code == kErrNotLeaf ? "a structure node has no value" : "unknown identifier";
    return false;
  }
  const VariableType target = catalog_.attributeType(id);
  std::unique_ptr<Variable> converted;
  if (owned != nullptr && convertsToItself(value, target)) {
    converted = std::move(*owned);  // `value` lives on in `converted`
  } else if (target != NO_VAR) {
    // A target of NO_VAR skips this, leaves `converted` empty and ends in the refusal below.
    converted = convertValue(value, target);
  }
  if (!converted) {
    code = kErrWrongType;
    // `value` can still be read: had it been moved, `converted` would not be empty.
    error = "a value of type " + std::string(valueTypeName(value.isA())) + " does not fit " +
            std::string(valueTypeName(target));
    return false;
  }
  const int dp = id.getDp(), el = id.getElement();
  if (id.getAttr() == DPATTR_VALUE) {
    // Replaces the pointer, not the object: when one set writes an element twice, the first change
    // still holds the first value.
    l->value = std::move(converted);
    l->stime = stime;
    changes.push_back({dp, el, DPATTR_VALUE, l->value});
    changes.push_back({dp, el, DPATTR_STIME, l->stime});
  } else if (id.getAttr() == DPATTR_STIME) {
    l->stime = std::move(converted);
    changes.push_back({dp, el, DPATTR_STIME, l->stime});
  } else {
    const int bit = bitIndex(id.getAttr());
    const bool set = static_cast<const BitVar&>(*converted).getValue();
    // With bits 5 (101), setting bit 1 gives 7 (111); clearing bit 2 of that gives 3 (011).
    l->bits = static_cast<std::uint8_t>(set ? l->bits | (1u << bit) : l->bits & ~(1u << bit));
    changes.push_back({dp, el, id.getAttr(), bitValue(set)});
  }
  return true;
}

bool Database::createDp(const std::string& name, const std::string& type, const PVSSTime& now,
                        std::string& error) {
  if (!catalog_.addDp(name, type, error)) return false;
  addValues(*catalog_.findDp(name), now);
  return true;
}

bool Database::deleteDp(const std::string& name, std::string& error) {
  const DpDef* dp = catalog_.findDp(name);
  // Read before the removal, after which `dp` may no longer be used.
  const int number = dp ? dp->number : 0;
  if (!catalog_.removeDp(name, error)) return false;
  values_.erase(number);
  return true;
}

std::uint64_t Subscriptions::keyOf(int dp, int element, std::uint32_t attr) {
  // DP 3, element 2, attribute 5 give 0x300200005. The parts stay apart while the attribute is
  // below 2^20 and the element below 4096.
  return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(dp)) << 32) ^
         (static_cast<std::uint64_t>(static_cast<std::uint32_t>(element)) << 20) ^ attr;
}

std::uint64_t Subscriptions::keyOf(const DpIdentifier& raw) {
  const DpIdentifier id = withValueAttr(raw);
  return keyOf(id.getDp(), id.getElement(), id.getAttr());
}

void Subscriptions::add(int session, const wire::Connect& connect) {
  for (const auto& id : connect.ids)
    byKey_[keyOf(id)].push_back(Subscriber{session, connect.connId, connect.routed, id});
}

// The key ignores whether the config was given, but the comparison does not: `id` must be equal to
// the one connected. One call removes one entry, so a name listed twice takes two.
void Subscriptions::remove(int session, std::uint32_t connId, const DpIdentifier& id) {
  auto it = byKey_.find(keyOf(id));
  if (it == byKey_.end()) return;
  auto& subs = it->second;
  auto found = std::find_if(subs.begin(), subs.end(), [&](const Subscriber& s) {
    return s.session == session && s.connId == connId && s.id == id;
  });
  if (found != subs.end()) subs.erase(found);
  if (subs.empty()) byKey_.erase(it);
}

// There is no index by session, so this walks the whole table. Lists that become empty go too, and
// erase supplies the next iterator.
void Subscriptions::removeSession(int session) {
  for (auto it = byKey_.begin(); it != byKey_.end();) {
    std::erase_if(it->second, [&](const Subscriber& s) { return s.session == session; });
    it = it->second.empty() ? byKey_.erase(it) : std::next(it);
  }
}

void Subscriptions::removeDp(int dp) {
  for (auto it = byKey_.begin(); it != byKey_.end();) {
    std::erase_if(it->second, [&](const Subscriber& s) { return s.id.getDp() == dp; });
    it = it->second.empty() ? byKey_.erase(it) : std::next(it);
  }
}

std::map<int, wire::HotLinkRef> Subscriptions::hotLinks(const std::vector<Change>& changes) const {
  std::map<int, wire::HotLinkRef> out;
  // Plain connects of one session are merged: each connected name once per
  // change. One list for the whole call, emptied for each change.
  std::vector<std::pair<int, DpIdentifier>> plainSent;
  for (const auto& change : changes) {
    auto it = byKey_.find(keyOf(change.dp, change.element, change.attr));
    if (it == byKey_.end()) continue;
    const std::vector<Subscriber>& subscribers = it->second;
    plainSent.clear();
    int session = 0;
    wire::HotLinkRef* hl = nullptr;  // the message of `session`
    for (const auto& s : subscribers) {
      // Neighbouring entries of one session reuse `hl` and save the map lookup. Later insertions
      // do not move entries of a std::map, so the pointer holds.
      if (hl == nullptr || s.session != session) {
        session = s.session;
        hl = &out[session];
      }
      if (s.routed) {
        // Routed items are not merged: a name in two routed connects appears in the group of each.
        routedGroup(*hl, s.connId).items.push_back({s.id, change.value.get()});
        continue;
      }
      // A lone subscriber of the element has nothing to merge with.
      if (subscribers.size() > 1) {
        // If session 4 has the same name in two plain connects, the second entry finds its key
        // here and the name is sent once.
        const std::pair<int, DpIdentifier> key{s.session, s.id};
        if (std::find(plainSent.begin(), plainSent.end(), key) != plainSent.end()) continue;
        plainSent.push_back(key);
      }
      hl->plain.push_back({s.id, change.value.get()});
    }
  }
  return out;
}

wire::RoutedRef& Subscriptions::routedGroup(wire::HotLinkRef& hotLink, std::uint32_t connId) {
  // The changes of one set mostly come connect by connect: the last group
  // is the one most often.
  if (!hotLink.routed.empty() && hotLink.routed.back().connId == connId)
    return hotLink.routed.back();
  auto group = std::find_if(hotLink.routed.begin(), hotLink.routed.end(),
                            [&](const wire::RoutedRef& r) { return r.connId == connId; });
  if (group != hotLink.routed.end()) return *group;
  // The reference holds only until another group is added, which may move the vector; the caller
  // uses it at once.
  return hotLink.routed.emplace_back(wire::RoutedRef{connId, {}});
}

}  // namespace oa
