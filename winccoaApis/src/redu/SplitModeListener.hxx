#pragma once
// Follows the split mode of a redundant project: the two elements
// ".SplitMode" and ".SplitActive" of this replica's redundancy DP, connected
// through the manager's callback table like any other DP. The first values
// come in one answer and give one evaluation of the redundancy state; later
// changes give one at the end of their hotlink message (ReduManager).
//
// Thread contract: main thread (answers and hotlinks come in the platform
// dispatch, with the Tav lock held). Ownership: owned by its ReduHandler; it
// lives as long as the manager, and its connects as long as it.

#include "dpaccess/DP.hxx"

class ApiManager;
class ReduHandler;

class SplitModeListener : public DP {
 public:
  // Connects the two elements of reduDpName ("_ReduManager" or
  // "_ReduManager_2"); problems go to the platform's error handler and leave
  // the values unknown.
  SplitModeListener(const char* reduDpName, ReduHandler* handler, ApiManager* manager);

  // The connect answer (the first value of each element) and the hotlinks.
  void valueChanged(DPCallback& record) override;
  // True once after a hotlink changed an element.
  bool takeChange();

  const char* reduDpName;
  ReduHandler* handler;
  int splitMode = -1;    // -1 not known yet, 1 on, 0 off
  int splitActive = -1;  // -1 not known yet, 1 this side is the active side of the split

 private:
  bool connect(const char* element);

  // First values still to come; the state is evaluated once they are in.
  // An element whose first value has come (or will never come) is seen.
  int awaitingFirst_ = 0;
  bool modeSeen_ = false;
  bool activeSeen_ = false;
  bool changed_ = false;
};
