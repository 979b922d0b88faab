/*
 * Drains the pending list in passes: each node is visited without the list lock held, then
 * unlinked and destroyed under it, until the budget is reached, a pass does nothing or the list is
 * empty.
 */
#include "shell/PendingPasses.hxx"

#include <memory>

#include "shell/TavManager.hxx"

namespace {

DLLItem* headOf(DLList& pending) {
  TavLock lock;
  return pending.getHead();
}

// The node after `node`, then `node` unlinked and destroyed.
DLLItem* removeAndAdvance(DLList& pending, PendingNode* node) {
  TavLock lock;
  // Read after the visit, so a node appended meanwhile is still reached.
  DLLItem* following = node == pending.getLast() ? nullptr : node->next;
  pending.remove(node);
  std::unique_ptr<PendingNode> gone(node);
  return following;
}

}  // namespace

int runPendingPasses(DLList& pending, int budget, const PendingVisit& visit) {
  int work = 0;
  while (true) {
    bool idle = true;
    for (DLLItem* link = headOf(pending); link != nullptr;) {
      auto* node = static_cast<PendingNode*>(link);
      if (visit(*node, work)) idle = false;
      link = removeAndAdvance(pending, node);
      if (work >= budget) return work;
    }
    TavLock lock;
    if (idle || pending.isEmpty()) return work;
  }
}
