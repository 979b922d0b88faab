/*
 * Turns the two split-mode elements into flags that ReduHandler reads when it works out its state.
 * The constructor connects both, and valueChanged stores each value that arrives. The last awaited
 * first value triggers the evaluation directly, whereas later ones only set a mark that takeChange
 * hands over and clears.
 */
#include "redu/SplitModeListener.hxx"

#include <string>
#include <string_view>

#include "dpaccess/ApiManager.hxx"
#include "redu/ReduManager.hxx"

namespace {

constexpr int kReduErrorCode = 54;
constexpr const char* kSplitMode = ".SplitMode";
constexpr const char* kSplitActive = ".SplitActive";

// 1 when the value reads as the integer 1, else 0.
int asFlag(const Variable* value) {
  // A missing value reads as 0, which means off and not unknown; so does an integer such as 2.
  if (value == nullptr) return 0;
  switch (value->isA()) {
    case BIT_VAR:
      return static_cast<const BitVar*>(value)->getValue() ? 1 : 0;
    case INTEGER_VAR:
      return static_cast<const IntegerVar*>(value)->getValue() == 1 ? 1 : 0;
    case UINTEGER_VAR:
      return static_cast<const UIntegerVar*>(value)->getValue() == 1 ? 1 : 0;
    case CHAR_VAR:
      return static_cast<const CharVar*>(value)->getValue() == 1 ? 1 : 0;
    default:
      return 0;
  }
}

void reportError(const char* text) {
  ErrHdl::error(PRIO_SEVERE, ERR_IMPL, kReduErrorCode, "Redundant Manager", "run", text);
}

}  // namespace

SplitModeListener::SplitModeListener(const char* reduDp, ReduHandler* owner, ApiManager* api)
    : DP(reduDp, api), reduDpName(reduDp), handler(owner) {
  // Both first values in one answer, as the platform gives them for one
  // request: the state is evaluated once with both.
  ConnectBatch batch(api);
  const bool modeConnected = connect(kSplitMode);
  const bool activeConnected = connect(kSplitActive);
  if (!modeConnected && !activeConnected) reportError("Impossible to connect to split mode dp");
}

bool SplitModeListener::connect(const char* element) {
  if (connectDPValue1(element)) {
    // Counted only once the connect call has returned, so the answer must not arrive inside that
    // call, or the count would fall below zero.
    ++awaitingFirst_;
    return true;
  }
  // The element's value stays unknown for good: nothing to wait for.
  (std::string_view(element) == kSplitMode ? modeSeen_ : activeSeen_) = true;
  const std::string text =
      std::string("Datapoint ") + reduDpName + element + kOnline + " not found";
  reportError(text.c_str());
  return false;
}

void SplitModeListener::valueChanged(DPCallback& record) {
  const bool mode = record.element() == kSplitMode;
  (mode ? splitMode : splitActive) = asFlag(record.value);
  bool& seen = mode ? modeSeen_ : activeSeen_;
  if (seen) {
    changed_ = true;
    return;
  }
  seen = true;
  // With both elements connected the count goes from 2 to 1 to 0, and the second answer evaluates.
  // If one connect failed, the other's answer does so alone.
  if (--awaitingFirst_ == 0) handler->evaluateState();
}

bool SplitModeListener::takeChange() {
  const bool changed = changed_;
  changed_ = false;
  return changed;
}
