#include "redu/SplitModeListener.hxx"

#include <string>

#include "base/Log.hxx"
#include "redu/ReduManager.hxx"

namespace {

constexpr int kReduErrorCode = 54;

// 1 when the value reads as the integer 1, else 0.
int asFlag(const Variable* value) {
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

}  // namespace

SplitModeListener::SplitModeListener(const char* dpName, ReduHandler* owner)
    : reduDpName(dpName), handler(owner) {
  resolve(".SplitMode", splitModeId);
  resolve(".SplitActive", splitActiveId);
  if (!Manager::dpConnect(DpIdentList{splitModeId, splitActiveId}, this, false)) {
    ErrHdl::error(PRIO_SEVERE, ERR_IMPL, kReduErrorCode, "Redundant Manager", "run",
                  "Impossible to connect to split mode dp");
  }
}

void SplitModeListener::resolve(const char* element, DpIdentifier& id) {
  std::string name = std::string(reduDpName) + element + ":_online.._value";
  if (Manager::getId(name.c_str(), id)) return;
  std::string text = "Datapoint " + name + " not found";
  ErrHdl::error(PRIO_SEVERE, ERR_IMPL, kReduErrorCode, "Redundant Manager", "run", text.c_str());
}

void SplitModeListener::take(const DpIdentifier& id, const Variable* value) {
  int flag = asFlag(value);
  if (id == splitModeId) splitMode = flag;
  if (id == splitActiveId) splitActive = flag;
}

void SplitModeListener::answerCallBack(DpMsgAnswer& answer) {
  for (auto& group : answer.groups()) {
    if (group.getErrorPtr() != nullptr) {
      logLine("Error in callback!");
      ErrHdl::error(*group.getErrorPtr());
    } else if (answer.isA() == DP_MSG_ANSWER) {
      for (const auto& item : group.items()) take(item.getDpIdentifier(), item.getValuePtr());
    }
  }
  handler->evaluateState();
}

void SplitModeListener::hotLinkCallBack(DpHLGroup& group) {
  for (const auto& item : group.items()) take(item.getDpIdentifier(), item.getValuePtr());
  handler->evaluateState();
}
