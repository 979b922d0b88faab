// The budget and pass rules of the periodic step's pending work, and the
// work each node asks of its item.
#include <gtest/gtest.h>

#include <memory>

#include "items/ClientCommand.hxx"
#include "items/ServerService.hxx"
#include "receive/ClientService.hxx"
#include "shell/PendingWork.hxx"
#include "shell/TavManager.hxx"

namespace {

// Owns the nodes still listed when a test ends and frees them; the items they point to belong to
// the test.
struct List {
  DLList pending;
  ~List() {
    while (DLLItem* node = pending.removeHead())
      std::unique_ptr<PendingNode> gone(static_cast<PendingNode*>(node));
  }
  void add(int action, TavObject* item = nullptr) {
    // release hands the node to the list, whose links are raw pointers.
    pending.add(std::make_unique<PendingNode>(item, action).release());
  }
  int size() {
    int n = 0;
    // getNext takes no position, so the list itself remembers where the walk is; do not call
    // size() from within another walk of the same list.
    for (DLLItem* i = pending.getHead(); i != nullptr; i = pending.getNext()) ++n;
    return n;
  }
};

// At one unit per node the first turn stops when the counter reaches 500, and the 100 nodes left
// wait in the list for the next turn.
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

// The budget is checked before a node is worked on, not against what it will cost: the second node
// starts at 300, below 500, and ends at 600. The other two stay listed.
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

// The node added during the first visit is handled within the same call, so the work adds up to 1
// + 1 = 2.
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

// Items without a manager: their work makes no platform call.
template <typename Kind>
std::unique_ptr<Kind> item(int elements) {
  auto object = std::make_unique<Kind>("", nullptr, nullptr);
  // Set directly because the element count is what a node's work is charged by.
  object->elementCount = elements;
  return object;
}

// Stands in for the real format query: it clears the flag and asks nobody.
const FormatLookup kNoLookup = [](ClientCommand& i) { i.formatLookupPending = 0; };

// One turn with the real node work, where the tests above supply their own.
int turn(List& list) {
  return runPendingPasses(list.pending, kPendingBudget, [](PendingNode& node, int& work) {
    return doNodeWork(node, work, kNoLookup);
  });
}

TEST(PendingNodeWork, SixHundredItemsWithValuesPublishFiveHundredThenTheRest) {
  List list;
  std::vector<std::unique_ptr<ServerService>> items;
  for (int i = 0; i < 600; ++i) {
    items.push_back(item<ServerService>(1));
    items.back()->valuesPending = 1;
    list.add(kActionPublish, items.back().get());
  }
  EXPECT_EQ(turn(list), 500);
  int published = 0;
  // A cleared valuesPending flag is the sign that the item was published.
  for (auto& i : items) published += i->valuesPending == 0;
  EXPECT_EQ(published, 500);
  EXPECT_EQ(turn(list), 100);
  for (auto& i : items) EXPECT_EQ(i->valuesPending, 0);
}

// Both nodes go in one turn although the first already has no effect, so a node without work does
// not cut the pass short.
TEST(PendingNodeWork, ItemWithNeitherFlagIsRemovedWithoutEffect) {
  List list;
  auto quiet = item<ClientService>(3);
  list.add(kActionPublish, quiet.get());
  list.add(kActionWriteQuality, quiet.get());
  EXPECT_EQ(turn(list), 0);
  EXPECT_EQ(list.size(), 0);
}

TEST(PendingNodeWork, QualityWriteCostsTheElementCountAndClearsTheFlag) {
  List list;
  auto received = item<ClientService>(4);
  received->attributesPending = 1;
  list.add(kActionWriteQuality, received.get());
  EXPECT_EQ(turn(list), 4);
  EXPECT_EQ(received->attributesPending, 0);
}

// The command has two elements but the lookup is charged as 1, independent of the element count.
TEST(PendingNodeWork, FormatLookupCostsOneUnit) {
  List list;
  auto command = item<ClientCommand>(2);
  command->formatLookupPending = 1;
  int lookups = 0;
  list.add(kActionLookupFormat, command.get());
  int work = runPendingPasses(list.pending, kPendingBudget, [&](PendingNode& node, int& w) {
    return doNodeWork(node, w, [&](ClientCommand& i) {
      ++lookups;
      i.formatLookupPending = 0;
    });
  });
  EXPECT_EQ(work, 1);
  EXPECT_EQ(lookups, 1);
}

// Just the command with both a format and values is sent and its node taken out. The one without a
// format stays listed, and so does the server service, which has both but is no client command.
TEST(ReadyCommands, SentAtOnceOnlyWithFormatAndValues) {
  List list;
  auto ready = item<ClientCommand>(1);
  ready->format = "I:1";
  ready->valuesPending = 1;
  auto noFormat = item<ClientCommand>(1);
  noFormat->valuesPending = 1;
  auto service = item<ServerService>(1);
  service->format = "I:1";
  service->valuesPending = 1;
  list.add(kActionPublish, noFormat.get());
  list.add(kActionPublish, ready.get());
  list.add(kActionPublish, service.get());
  sendReadyCommands(list.pending);
  EXPECT_EQ(ready->valuesPending, 0);
  EXPECT_EQ(noFormat->valuesPending, 1);
  EXPECT_EQ(service->valuesPending, 1);
  EXPECT_EQ(list.size(), 2);
}

}  // namespace
