#pragma once
// The manager: one per process, connected over TCP to the event manager.
//
// Thread contract: the whole API is called from ONE thread, the thread that
// constructed the Manager and runs dispatch(). Callbacks (doReceive,
// answerCallBack, hotLinkCallBack) run on that thread inside dispatch().
//
// Requests (dpConnect, dpGet, dpSet, ...) return at once; true means the
// request was accepted for sending (connection up, identifier known, value of
// a kind the element can take, message within 16 MiB). A refused request
// sends nothing; a wait object handed over with passWait=true is then deleted
// at once. Back-pressure: while more than 4 MiB of earlier requests wait for
// the socket, a request waits until they are below that again.
//
// Answers and hotlinks are delivered only inside dispatch(). A handler may
// make new requests and disconnect (also its own connect); a passed wait
// object whose connect ends is deleted after the handler returns.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "oa/DpIdentifier.hxx"
#include "oa/ManagerIdentifier.hxx"
#include "oa/Messages.hxx"
#include "oa/WaitForAnswer.hxx"

namespace oa::api {
class ManagerCore;
}

// Manager states (getManagerState).
enum ManagerState : int {
  STATE_NOT_INITIALIZED = 0,
  STATE_INIT = 1,
  STATE_ADJUST = 2,   // data connection up; ask for the event connection
  STATE_RUNNING = 3,  // event connection up
};

// connectToData flags.
inline constexpr unsigned DATA_CONNECT_VALUES = 1;
inline constexpr unsigned DATA_CONNECT_IDENT = 2;
inline constexpr unsigned DATA_CONNECT_OWN_SYSTEM_ONLY = 4;

class Manager {
 public:
  explicit Manager(const ManagerIdentifier& id);
  Manager(const ManagerIdentifier& id, const CommonNameService& names);
  virtual ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The one manager of this process (null before construction).
  static Manager* getManPtr();

  // Connects to the event manager and loads the DP identification; the state
  // becomes STATE_ADJUST. Retried by dispatch() while the event manager cannot
  // be reached. The result says whether the connection is up now.
  static bool connectToData(unsigned flags, const DpIdentList* configs = nullptr,
                            bool wait = false);
  // Registers as a running manager; the state becomes STATE_RUNNING.
  static bool connectToEvent(bool wait);
  static int getManagerState();
  // False once the event connection was lost (or never made).
  static bool isEvConnOpen();
  // Waits until a message arrives or the time passes, handles what arrived.
  static void dispatch(long seconds, long microseconds);
  // Ends the wait of the dispatch running now, or else of the next one,
  // early. The one call that any thread may make (for work that other
  // threads of the process queue for the manager's thread).
  static void wakeDispatch();
  // Ends the process with the code (flushes standard output first).
  [[noreturn]] static void exit(int code);

  // The event manager's identifier (requests and system messages use it).
  static ManagerIdentifier eventId;
  static ManagerIdentifier getMyManagerId();

  // Names. getId resolves a DP, element or attribute name (with an optional
  // config such as ":_online.._value" or ":_original.._stime"); the own
  // system's prefix may be left out. getName gives the canonical name:
  // "System1:pump1.state", root elements with a trailing dot, attributes with
  // their config.
  static bool getId(const char* name, DpIdentifier& id);
  static bool getName(const DpIdentifier& id, std::string& name);
  // Expands a pattern: "*" matches any run of characters within one name level,
  // "?" one character. Results in the order of the type definition (DPs by
  // name): "pump1.*" gives the direct children of pump1's root, structure nodes
  // included. With a type filter only elements of that type. False on a
  // malformed pattern; an empty result is true.
  static bool getIdSet(const char* pattern, DpIdentList& ids,
                       DpElementType typeFilter = DPELEMENT_NOELEMENT);
  static DpIdentification* getDpIdentificationPtr();

  // Requests. passWait=true hands `wait` to the platform, which deletes it.
  static bool dpConnect(const DpIdentifier& id, WaitForAnswer* wait, bool passWait);
  static bool dpConnect(const DpIdentList& ids, WaitForAnswer* wait, bool passWait);
  static bool dpDisconnect(const DpIdentifier& id, const ManagerIdentifier& target);
  static bool dpGet(const DpIdentifier& id, WaitForAnswer* wait, bool passWait);
  static bool dpSet(const DpIdentifier& id, const Variable& value, const ManagerIdentifier& target,
                    WaitForAnswer* wait, bool passWait);
  static bool dpSetTimed(const Variable& time, const DpIdentifier& id, const Variable& value,
                         const ManagerIdentifier& target, WaitForAnswer* wait, bool passWait);
  // One set message with all items, applied in order; one hotlink per message.
  static bool dpSet(const DpIdValueList& list, const ManagerIdentifier& target, WaitForAnswer* wait,
                    bool passWait);

  // What one set message carries: the bytes its items may take together (a
  // set of a single value included). A set whose items take more is refused;
  // a list can be split by setItemBytes beforehand.
  static std::size_t setMessageRoom();
  // The bytes one item (identifier and value) takes in a set message.
  static std::size_t setItemBytes(const DpIdentifier& id, const Variable& value);

  // Run-time changes of the DP identification, served by the event manager
  // and passed on to every manager. The answer has one group, with an error
  // when the change was refused.
  static bool dpCreate(const char* dpName, const char* typeName, WaitForAnswer* wait,
                       bool passWait);
  static bool dpDelete(const char* dpName, WaitForAnswer* wait, bool passWait);
  // The event manager's redundancy state: command 0 asks, 1 makes this replica
  // active, 2 passive (refused in a project that is not redundant). The
  // answer's one item is a BitVar, true when active.
  static bool dpRedundancy(int command, WaitForAnswer* wait, bool passWait);

  // Test seam: the next `count` set requests (any form) are refused.
  static void failNextSets(int count);

  // Messages for this manager. The base handles what the API itself needs.
  virtual void doReceive(DpMsg& message);
  virtual void doReceive(SysMsg& message);

 private:
  // Owned by the instance, not by a namespace-scope object: a Manager that
  // static destruction ends (a test fixture's static, say) must still find
  // its connection alive, whatever order the units are torn down in.
  std::unique_ptr<oa::api::ManagerCore> core_;
};
