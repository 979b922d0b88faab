// The budget and pass rules of the periodic step's pending work.
#include <gtest/gtest.h>

#include <memory>

#include "shell/PendingPasses.hxx"
#include "shell/TavManager.hxx"

namespace {

// Owns its nodes: the destructor deletes those a test leaves behind, as the budget tests do.
struct List {
  DLList pending;
  ~List() {
    while (DLLItem* node = pending.removeHead()) delete static_cast<PendingNode*>(node);
  }
  void add(int action) { pending.add(new PendingNode(nullptr, action)); }
  int size() {
    // getNext() takes no argument, so the position is kept in the list itself; do not call size()
    // while another walk over the list is under way.
    int n = 0;
    for (DLLItem* i = pending.getHead(); i != nullptr; i = pending.getNext()) ++n;
    return n;
  }
};

// Each node costs 1, so the first turn stops when the counter reaches 500 and leaves 100 for the
// second.
TEST(PendingPasses, SixHundredOneElementItemsTakeTwoTurns) {
  List list;
  for (int i = 0; i < 600; ++i) list.add(kActionPublish);
  auto oneUnit = [](PendingNode&, int& work) {
    work += 1;
    return true;
  };
  EXPECT_EQ(runPendingPasses(list.pending, kPendingBudget, oneUnit), 500);
  EXPECT_EQ(list.size(), 100);
  EXPECT_EQ(runPendingPasses(list.pending, kPendingBudget, oneUnit), 100);
  EXPECT_EQ(list.size(), 0);
}

// The budget is checked between nodes, not within one: after 300 a second node may start and
// brings the counter to 600, which ends the turn with two nodes left.
TEST(PendingPasses, TheLastItemMayTakeTheCounterPastTheBudget) {
  List list;
  for (int i = 0; i < 4; ++i) list.add(kActionPublish);
  auto big = [](PendingNode&, int& work) {
    work += 300;
    return true;
  };
  EXPECT_EQ(runPendingPasses(list.pending, kPendingBudget, big), 600);
  EXPECT_EQ(list.size(), 2);
}

// A visitor that returns false has done nothing; the node still goes, and with no work done there
// is no further pass.
TEST(PendingPasses, NodeWithoutEffectIsRemovedAndEndsTheTurn) {
  List list;
  list.add(kActionWriteQuality);
  int visits = 0;
  auto nothing = [&](PendingNode&, int&) {
    ++visits;
    return false;
  };
  EXPECT_EQ(runPendingPasses(list.pending, kPendingBudget, nothing), 0);
  EXPECT_EQ(visits, 1);
  EXPECT_EQ(list.size(), 0);
}

// The second node arrives while the first is being handled, yet the same turn still handles it,
// because the pass before it did some work.
TEST(PendingPasses, NodesAddedDuringABusyPassGetAnotherPass) {
  List list;
  list.add(kActionPublish);
  int visits = 0;
  auto addsOnce = [&](PendingNode&, int& work) {
    if (++visits == 1) list.add(kActionPublish);  // as a Tav thread would meanwhile
    work += 1;
    return true;
  };
  EXPECT_EQ(runPendingPasses(list.pending, kPendingBudget, addsOnce), 2);
  EXPECT_EQ(visits, 2);
  EXPECT_EQ(list.size(), 0);
}

}  // namespace
