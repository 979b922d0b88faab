#pragma once
// Follows the split mode of a redundant project: the two elements
// ".SplitMode" and ".SplitActive" of this replica's redundancy DP, connected
// with a kept hotlink answer object. Every change re-evaluates the
// redundancy state.
//
// Thread contract: main thread (answers and hotlinks come in the platform
// dispatch). Ownership: owned by its ReduHandler; the platform keeps a
// pointer to it for the connection (passed without ownership), so it lives
// as long as the manager.

#include "platform/Oa.hxx"

class ReduHandler;

class SplitModeListener : public HotLinkWaitForAnswer {
 public:
  // Resolves and connects the two elements of reduDpName ("_ReduManager" or
  // "_ReduManager_2"); problems go to the platform's error handler and leave
  // the values unknown.
  SplitModeListener(const char* reduDpName, ReduHandler* handler);
  ~SplitModeListener() override = default;

  void answerCallBack(DpMsgAnswer& answer) override;
  void hotLinkCallBack(DpHLGroup& group) override;
  using HotLinkWaitForAnswer::hotLinkCallBack;

  const char* reduDpName;
  ReduHandler* handler;
  int splitMode = -1;    // -1 not known yet, 1 on, 0 off
  int splitActive = -1;  // -1 not known yet, 1 this side is the active side of the split
  DpIdentifier splitModeId;
  DpIdentifier splitActiveId;

 private:
  void resolve(const char* element, DpIdentifier& id);
  void take(const DpIdentifier& id, const Variable* value);
};
