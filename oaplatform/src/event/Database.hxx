#pragma once
// What the event manager holds: the project's identification, the current
// value, source time and bit attributes of every leaf element, and which
// manager connected what. Plain code; the server drives it from its one
// thread.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/Catalog.hxx"
#include "core/ProjectFile.hxx"
#include "core/Protocol.hxx"
#include "oa/Variable.hxx"

namespace oa {

// Error codes of answer groups from the event manager.
inline constexpr int kErrUnknownId = 1;  // the identifier names nothing
inline constexpr int kErrWrongType = 2;  // the value does not fit the element
inline constexpr int kErrNotLeaf = 3;    // a structure node has no value
inline constexpr int kErrCatalog = 4;    // create/delete refused

// One changed attribute of one element, as a set produced it.
struct Change {
  int dp = 0, element = 0;
  std::uint32_t attr = 0;
  std::shared_ptr<const Variable> value;  // shared with the database, never changed
};

class Database {
 public:
  // Takes the project's identification and initial values; false with a
  // reason when an initial value does not fit its element.
  bool load(Project project, const PVSSTime& now, std::string& error);
  const Catalog& catalog() const { return catalog_; }

  // The value of the attribute `id` names (config none reads the value).
  std::unique_ptr<Variable> read(const DpIdentifier& id, std::string& error) const;
  // Writes one attribute; a value write also sets the source time. Appends
  // what changed to `changes`. False with a reason, changing nothing, when the
  // identifier names no leaf or the value does not convert.
  bool write(const DpIdentifier& id, const Variable& value, const PVSSTime& stime,
             std::vector<Change>& changes, std::string& error, int& code);
  // The same with the source time as a stored value (the writes of one set
  // message share one), taking the value itself when it needs no conversion
  // (`value` is null then) instead of storing a converted copy.
  bool write(const DpIdentifier& id, std::unique_ptr<Variable>& value,
             const std::shared_ptr<const Variable>& stime, std::vector<Change>& changes,
             std::string& error, int& code);

  bool createDp(const std::string& name, const std::string& type, const PVSSTime& now,
                std::string& error);
  bool deleteDp(const std::string& name, std::string& error);

 private:
  // Stored values are immutable and shared with the changes that report
  // them; elements that were never set share one value per type, and the
  // six bit attributes are one bit each: a project of a million elements
  // costs a few dozen bytes an element, not a few hundred.
  struct Leaf {
    std::shared_ptr<const Variable> value;
    std::shared_ptr<const Variable> stime;
    std::uint8_t bits = 0;  // bit i: attribute kBitAttrs[i] is true
  };
  void addValues(const DpDef& dp, const PVSSTime& now);
  const std::shared_ptr<const Variable>& initialValue(VariableType type);
  const std::shared_ptr<const Variable>& initialTime(const PVSSTime& now);
  // The writes above; `owned` (may be null) holds `value` and gives it up
  // when the value can be stored as it is.
  bool store(const DpIdentifier& id, const Variable& value, std::unique_ptr<Variable>* owned,
             const std::shared_ptr<const Variable>& stime, std::vector<Change>& changes,
             std::string& error, int& code);
  Leaf* leaf(const DpIdentifier& id);
  const Leaf* leaf(const DpIdentifier& id) const;

  Catalog catalog_;
  std::unordered_map<int, std::vector<Leaf>> values_;  // by DP number, then element
  std::map<VariableType, std::shared_ptr<const Variable>> initialValues_;
  std::shared_ptr<const Variable> initialTime_;
};

// Which session connected which element attribute, and the hotlinks that a
// set message produces for each session.
class Subscriptions {
 public:
  void add(int session, const wire::Connect& connect);
  // Removes `id` from the connect `connId` of the session.
  void remove(int session, std::uint32_t connId, const DpIdentifier& id);
  void removeSession(int session);
  void removeDp(int dp);
  // The hotlink message of every session that connected something in
  // `changes`. Its items borrow the changes' values: encode it while
  // `changes` lives.
  std::map<int, wire::HotLinkRef> hotLinks(const std::vector<Change>& changes) const;

 private:
  struct Subscriber {
    int session;
    std::uint32_t connId;
    bool routed;
    DpIdentifier id;
  };
  static std::uint64_t keyOf(int dp, int element, std::uint32_t attr);
  static std::uint64_t keyOf(const DpIdentifier& id);
  // The group of connect connId in the message, added when it has none.
  static wire::RoutedRef& routedGroup(wire::HotLinkRef& hotLink, std::uint32_t connId);
  std::unordered_map<std::uint64_t, std::vector<Subscriber>> byKey_;
};

}  // namespace oa
