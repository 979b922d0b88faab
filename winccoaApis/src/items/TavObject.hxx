#pragma once
// A bridged item: one Tav name (service, command or one half of an RPC)
// bound to an ordered list of DP elements. This is what every kind has in
// common; each kind is a class of its own over it (items/ClientCommand,
// items/ServerService, receive/ClientService, receive/ServerCommand), made
// by the one factory of the entry set-up (config/ItemFactory).
//
// Thread contract: every field and member is used under the Tav lock. The
// platform side (set-up, value deliveries, periodic work, deletion) runs on
// the main thread and takes the lock; the Tav library calls infoHandler,
// commandHandler and timerHandler on its dispatcher thread with the lock held.
// Set-up and destruction make platform calls and so run on the main thread.
//
// Ownership: the item owns its element slots with their DPElem and queues,
// and its texts; each kind owns its Tav object. It does not own `owner` or
// an RPC partner; both items of an RPC pair are deleted together by their
// registry entry.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "dpaccess/DP.hxx"
#include "items/ElementSlot.hxx"
#include "items/ItemOwner.hxx"

class ClientCommand;

// What an item did since set-up, for diagnostics (the bridge's own service
// and whoever reads it). Kept under the Tav lock like every other field.
struct ItemCounters {
  std::uint64_t updates = 0;     // Tav deliveries taken in, or publishes and sends made
  std::uint64_t writes = 0;      // values written into DP elements
  std::uint64_t drops = 0;       // values dropped over a queue bound
  std::uint64_t typeErrors = 0;  // Tav data that did not fit an element's type
  std::int64_t lastUpdate = 0;   // seconds since 1970 of the latest update, 0 for none
  // A client service's link lost after data had come and then back: what its
  // server published in between never reached the bridge and is not counted
  // in `drops` (the library reports the lost server link once).
  std::uint64_t relinks = 0;
  std::int64_t lastLossMs = 0;  // epoch milliseconds of the latest such loss, 0 for none
  // Server commands and RPC requests the access file (TAV_ACCESS_FILE) does
  // not allow their sender: never written into a DP.
  std::uint64_t refused = 0;
};

// The kind an item was made as (the configuration's kinds 0 to 3); what an
// item does is its class's, never a test of this number.
enum ItemKind : std::int32_t {
  ITEM_CLIENT_SERVICE = 0,
  ITEM_CLIENT_COMMAND = 1,
  ITEM_SERVER_SERVICE = 2,
  ITEM_SERVER_COMMAND = 3,
};

// Runs the name-server lookup of a client command's format (main thread,
// without the Tav lock: it waits for the name server).
using FormatLookup = std::function<void(ClientCommand& item)>;

class TavObject : public DP {
 public:
  ~TavObject() override;
  TavObject(const TavObject&) = delete;
  TavObject& operator=(const TavObject&) = delete;

  // Common set-up: names, element count, type codes, one slot with its DPElem
  // per element. names holds `count` zero-ended names back to back in
  // namesSize bytes; a name missing from it is taken as "".
  void setupElements(const char* name, std::int32_t count, const char* names,
                     std::int32_t namesSize, const std::int32_t* types);

  // The item's format text into out (replaced); true when it holds a variable
  // (count-less) item.
  bool buildFormat(std::string& out) const;

  // Publishes, sends or writes the stored values, as the kind does. 1 when
  // no stored value is left, 0 when the item must be called again. Under
  // the Tav lock, main thread.
  virtual std::int32_t publishPending() = 0;

  // The work a pending node of this item asks for (kAction...), as the
  // periodic step visits the node: adds its cost to work and returns true
  // when it did anything. Main thread, without the Tav lock (it takes it; a
  // format lookup runs outside it).
  bool runPendingWork(int action, int& work, const FormatLookup& lookup);
  // At the end of a hotlink message: true when the item sent its pending
  // values at once (its node is then done). Under the Tav lock.
  virtual bool sendIfReady() { return false; }

  // What the item's link to the Tav network is now, for diagnostics.
  virtual const char* linkText() const = 0;
  // Clients of the item's own service, when it serves one.
  virtual std::optional<int> servedClients() const { return std::nullopt; }

  const ItemKind kind;
  std::vector<char> elementNames;  // elementCount zero-ended names back to back
  std::string serviceName;
  std::vector<std::int32_t> elementTypes;
  SlotArray elements;
  std::int32_t elementCount = 0;
  std::optional<std::string> format;  // nullopt: none (an empty entry field counts as none)
  std::int32_t valuesPending = 0;
  ItemCounters counters;

 protected:
  // Resolves dpText as the item's DP (dpName "" when it names no single DP);
  // connects nothing. manager may be null only where no platform call is
  // made. The bridge manager is both manager and owner; without an owner (a
  // tool or a test that drives the item itself) the item queues no pending
  // work and counts as active and receiving.
  TavObject(const char* dpText, DPManager* manager, ItemOwner* owner, ItemKind kind);

  // The format of the entry (null or empty: none).
  void setFormat(const char* formatText);
  // A format lookup this item waits for, run before its node's action;
  // true when one ran (it costs a unit).
  virtual bool lookUpFormat(const FormatLookup& lookup);
  // The node's action under the Tav lock: by default the publish of
  // action 1 while values are pending, at the cost of the element count.
  virtual bool runAction(int action, int& work);
  void markBurst();
  void queueWork(int action);
  // False on a passive redundancy side (no owner: always active).
  bool sideIsActive() const;
  // False on a side that drops received data (no owner: always receiving).
  bool receiving() const;

  ItemOwner* owner;  // not owned; may be null (see the constructor)
};
