#pragma once
// The state behind the static Manager API: the connection, the replica of
// the DP identification, open requests and connects. One per process, used
// from the manager's one thread only.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "api/Connection.hxx"
#include "core/Catalog.hxx"
#include "core/Protocol.hxx"
#include "oa/Manager.hxx"

namespace oa::api {

// Redundancy and connection settings shared with Resources.
struct Settings {
  int manNum = 1;
  std::string project;
  std::string eventHost = "localhost";
  int eventPort = 4998;
  bool redundant = false;
  int replica = 1;
  bool active = true;
};
Settings& settings();

class ManagerCore : public DpIdentification {
 public:
  ManagerCore(Manager& manager, const ManagerIdentifier& id);
  ~ManagerCore() override;

  // DpIdentification
  bool getElementType(const DpIdentifier& id, DpElementType& type) const override;
  bool getAttributeType(const DpIdentifier& id, std::uint32_t& type) const override;
  int getDefaultSystem() const override { return catalog_.systemNumber; }
  std::string getDefaultSystemName() const override { return catalog_.systemName; }
  std::vector<std::string> getTypeNames() const override;
  std::string getTypeDefinition(const std::string& type) const override;

  const Catalog& catalog() const { return catalog_; }
  const ManagerIdentifier& myId() const { return myId_; }
  int state() const { return state_; }
  bool evConnOpen() const { return evConnOpen_; }

  bool connectToData(bool wait);
  bool connectToEvent();
  void dispatch(std::chrono::microseconds timeout);

  bool connect(const DpIdentList& ids, WaitForAnswer* wait, bool passWait);
  bool disconnect(const DpIdentifier& id);
  bool get(const DpIdentList& ids, WaitForAnswer* wait, bool passWait);
  bool set(wire::Set message, WaitForAnswer* wait, bool passWait);
  bool create(const std::string& dp, const std::string& type, WaitForAnswer* wait, bool passWait);
  bool remove(const std::string& dp, WaitForAnswer* wait, bool passWait);
  bool redu(wire::ReduCommand command, WaitForAnswer* wait, bool passWait);
  void failNextSets(int count) { failSets_ = count; }

 private:
  struct Request {
    WaitForAnswer* wait;
    bool owned;
  };
  struct Connect {
    WaitForAnswer* wait;
    bool owned;
    bool routed;
    std::size_t live;  // identifiers of the connect not disconnected yet
    // The connect's identifiers until the first disconnect builds holders_.
    DpIdentList ids;
  };
  struct IdHash {
    std::size_t operator()(const DpIdentifier& id) const;
  };

  bool tryConnect();
  void lost();
  bool handleFrame(const wire::Frame& frame);
  bool onAnswer(const std::string& payload);
  bool onHotLink(const std::string& payload);
  bool onIdent(const std::string& payload);
  bool onSystem(const std::string& payload);
  bool isLeaf(const DpIdentifier& id) const;
  // Whether a request for these identifiers can go out: the event connection
  // is open and the list names leaves only (and not none).
  bool leavesOnline(const DpIdentList& ids) const;
  // Sends a frame the event manager takes; false (the link handled as lost
  // where sending failed) when it could not go.
  bool sendFrame(const std::string& frame);
  void buildHolders();
  bool acceptsValue(const DpIdentifier& id, const Variable& value) const;
  bool refuse(WaitForAnswer* wait, bool passWait);
  bool request(const std::string& frame, std::uint32_t reqId, WaitForAnswer* wait, bool passWait);
  void retire(WaitForAnswer* wait, bool owned);

  Manager& manager_;
  ManagerIdentifier myId_;
  int state_ = STATE_INIT;
  bool wantData_ = false;
  bool everConnected_ = false;
  bool evConnOpen_ = false;
  std::chrono::steady_clock::time_point nextAttempt_{};
  Connection conn_;
  Catalog catalog_;
  std::uint32_t nextId_ = 1;
  std::map<std::uint32_t, Request> requests_;
  std::map<std::uint32_t, Connect> connects_;
  // Which connects hold an identifier: a disconnect ends the oldest one
  // without walking every connect (a plant has hundreds of thousands). Built
  // by the first disconnect: until then each connect keeps its identifiers
  // in a list, a third of what the index costs, and a manager that connects
  // a plant and never disconnects pays only that.
  std::unordered_multimap<DpIdentifier, std::uint32_t, IdHash> holders_;
  bool indexed_ = false;
  // Owned wait objects whose connect ended during a callback; deleted at the
  // end of dispatch so that no callback runs on a deleted object.
  std::vector<std::unique_ptr<WaitForAnswer>> retired_;
  int failSets_ = 0;
};

}  // namespace oa::api
