#pragma once
#include "oa/Messages.hxx"

// Answer object of a request. A request made with the final flag true hands
// the object to the platform, which deletes it once the request is answered
// (for a connect: when it is disconnected or the manager ends). With the flag
// false the caller keeps ownership and must keep it alive while connected.
// Callbacks run on the main thread inside Manager::dispatch.
class WaitForAnswer {
 public:
  virtual ~WaitForAnswer() = default;
  // The answer to the request: for a connect the current values, for a get
  // the values read. A group whose getErrorPtr() is set failed.
  virtual void answerCallBack(DpMsgAnswer& answer) = 0;
};

// A wait object that also receives the hotlinks of its connect instead of
// Manager::doReceive(DpMsg&). Plain WaitForAnswer connects deliver their
// hotlinks to doReceive.
class HotLinkWaitForAnswer : public WaitForAnswer {
 public:
  // One call per set message that changed connected elements.
  virtual void hotLinkCallBack(DpHLGroup& group) = 0;
  // The whole hotlink message; the default passes each group on.
  virtual void hotLinkCallBack(DpMsgHotLink& message) {
    for (auto& g : message.groups()) hotLinkCallBack(g);
  }
};
