/*
 * Works off a list of nodes that other threads may extend. Each list access takes the Tav lock,
 * but runPendingPasses calls visit without taking it. A visited node is removed whether or not it
 * did anything, while sendReadyCommands leaves nodes that cannot send yet.
 */
#include "shell/PendingWork.hxx"

#include <memory>
#include <vector>

#include "items/TavObject.hxx"
#include "shell/TavManager.hxx"

namespace {

DLLItem* headOf(DLList& pending) {
  TavLock lock;
  return pending.getHead();
}

DLLItem* nodeAfter(DLList& pending, DLLItem* node) {
  // The end is recognised by asking the list for its last node, not by a null next.
  return node == pending.getLast() ? nullptr : node->next;
}

// The node after `node`, then `node` unlinked and destroyed.
DLLItem* removeAndAdvance(DLList& pending, PendingNode* node) {
  TavLock lock;
  DLLItem* following = nodeAfter(pending, node);
  pending.remove(node);
  // Declared after the lock, so the node is destroyed before the lock is released.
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
      // Tested after the node's removal, so the last node may overshoot: with budget 100, work at
      // 90 and a cost of 30, the result is 120.
      if (work >= budget) return work;
    }
    TavLock lock;
    if (idle || pending.isEmpty()) return work;
  }
}

bool doNodeWork(PendingNode& node, int& work, const FormatLookup& lookup) {
  return node.item->runPendingWork(node.action, work, lookup);
}

void sendReadyCommands(DLList& pending) {
  // removeAndAdvance takes the lock again while it is held here, so it must be one that a thread
  // can enter twice.
  TavLock lock;
  for (DLLItem* link = pending.getHead(); link != nullptr;) {
    auto* node = static_cast<PendingNode*>(link);
    if (node->item->sendIfReady()) {
      link = removeAndAdvance(pending, node);
    } else {
      link = nodeAfter(pending, link);
    }
  }
}

void purgePendingNodes(DLList& pending, const TavObject* item) {
  if (item == nullptr) return;
  TavLock lock;
  // Collected first and removed afterwards, so the list does not change during the getHead/getNext
  // walk.
  std::vector<DLLItem*> doomed;
  for (DLLItem* node = pending.getHead(); node != nullptr; node = pending.getNext()) {
    if (static_cast<PendingNode*>(node)->item == item) doomed.push_back(node);
  }
  for (DLLItem* node : doomed) {
    pending.remove(node);
    // Pending nodes belong to the list's owner; the node goes with its link.
    std::unique_ptr<PendingNode> owned(static_cast<PendingNode*>(node));
  }
}
