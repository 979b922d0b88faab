#pragma once
// Redundancy state of this manager: a small state machine fed by the
// platform's redundancy system messages (and, in a redundant project, by the
// split-mode DP elements), queried wherever server items may exist or data
// may be received.
//
// The supervision sits on the datapoint access layer like the rest of the
// bridge: ReduManager hears the system messages through the process's
// ApiManager, and the split-mode listener is a DP connected through its
// callback table.
//
// Thread contract: everything runs on the main thread, except isReceiving(),
// which the Tav dispatcher thread may call once the state is known (state and
// replicaActive are atomic for that read: redundancy messages change them on
// the main thread meanwhile).

#include <atomic>
#include <memory>

#include "platform/Oa.hxx"

class ApiManager;

enum ReduState : int {
  Undefined = -1,
  ReduPassive = 0,
  ReduActive = 1,
  SplitPassive = 2,
  SplitActive = 3,
};

// "UNDEFINED", "REDU PASSIVE", "REDU ACTIVE", "SPLIT PASSIVE", "SPLIT ACTIVE".
const char* reduStateText(int state);

class ReduCallback {
 public:
  virtual ~ReduCallback() = default;
  // After every logged change of the state, on the main thread.
  virtual void reduStateChanged(int oldState, int newState) = 0;
};

class SplitModeListener;

class ReduHandler {
 public:
  explicit ReduHandler(ReduCallback* callback);
  virtual ~ReduHandler();
  ReduHandler(const ReduHandler&) = delete;
  ReduHandler& operator=(const ReduHandler&) = delete;

  // True for ReduActive and SplitActive; evaluates first while the replica
  // state is still unknown.
  bool isActive();
  // True for ReduActive, SplitPassive and SplitActive.
  bool isReceiving();
  // Recomputes the state; logs and notifies a change (not the first one).
  void evaluateState();
  // The redundancy system message check (type 12 from the event manager).
  void checkSystemMessage(const SysMsg& message);

  std::atomic<int> state{Undefined};
  std::atomic<int> replicaActive{-1};
  // Present only in a redundant project (created by initializeRedu).
  std::unique_ptr<SplitModeListener> splitListener;
  ReduCallback* callback;

 private:
  int stateFromSplitMode() const;
  void reportMissingSplitListener() const;
};

// The supervision of one manager: the handler, fed with the system messages
// of manager's dispatch and, once initializeRedu has run, with the split-mode
// elements, notifying callback of each change.
class ReduManager {
 public:
  // Both outlive the supervision.
  ReduManager(ApiManager& manager, ReduCallback* callback);
  ~ReduManager();
  ReduManager(const ReduManager&) = delete;
  ReduManager& operator=(const ReduManager&) = delete;

  // Starts the redundancy supervision; call first in initialize.
  void initializeRedu();
  // The system message check, after the platform's own handling.
  void doReceive(const SysMsg& message);
  // At the end of a hotlink message: one evaluation when it changed a
  // split-mode element, as the platform delivers them together. It runs in
  // the hotlink dispatch with the Tav lock held, and so does the switch-over
  // it may start: its pause and wait passes need nothing of the library that
  // the lock holds back (the configuration DP's wait passes run there too).
  void afterHotLinks();

  std::unique_ptr<ReduHandler> reduHandler;

 private:
  ApiManager& manager_;
};
