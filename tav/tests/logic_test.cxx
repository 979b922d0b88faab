// Pattern matching, node lists, the list class and the input budget's turns.
#include <tav/dllist.hxx>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "endpoint.hxx"
#include "input_guard.hxx"
#include "pattern.hxx"

namespace tav {
namespace {

struct PatternCase {
  const char* pattern;
  const char* name;
  bool matches;
};

// The row "a*c" against "abcbc" matters most: the first "c" leaves "bc" over, so a matcher that
// settles for the earliest fit would wrongly answer false.
TEST(Pattern, StarMatchesAnyRun) {
  const PatternCase cases[] = {
      {"*", "", true},
      {"*", "abc", true},
      {"abc", "abc", true},
      {"abc", "abd", false},
      {"a*", "abc", true},
      {"*c", "abc", true},
      {"a*c", "ac", true},
      {"a*c", "abcbc", true},
      {"a*c", "abcb", false},
      {"svc/*/x", "svc/1/x", true},
      {"svc/*/x", "svc/1/y", false},
      {"**", "z", true},
      {"", "", true},
      {"", "a", false},
      {"a*b*c", "aXbYc", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(matchPattern(c.pattern, c.name), c.matches) << c.pattern << " / " << c.name;
}

TEST(Pattern, ManyStarsStayFast) {
  // No "b" occurs in the name, so a matcher that retried every split between the stars would
  // practically never finish. There is no time limit here: such a matcher shows up as a hang.
  std::string name(5000, 'a');
  EXPECT_FALSE(matchPattern("*a*a*a*a*a*a*a*a*a*b", name));
}

TEST(Endpoint, NodeListsWithPortsAndFailover) {
  // Blanks are trimmed and the empty entry is skipped. "c:bad" and "d:0" are dropped whole rather
  // than given the default port 5505, which leaves a, b and e.
  auto list = parseNodeList(" a , b:7000,,c:bad, d:0 ,e", 5505);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].host, "a");
  EXPECT_EQ(list[0].port, 5505);
  EXPECT_EQ(list[1].host, "b");
  EXPECT_EQ(list[1].port, 7000);
  EXPECT_EQ(list[2].host, "e");
  EXPECT_EQ(parsePort("65535"), 65535);
  EXPECT_EQ(parsePort("65536"), 0);
  EXPECT_EQ(parsePort("12x"), 0);
}

struct Item : DLLItem {
  explicit Item(int v) : value(v) {}
  int value;
};

// The position of a walk lives in the list, as getNext() takes no argument, so two walks over one
// list cannot be interleaved. The cast holds only for lists made up of Item objects.
std::vector<int> walk(DLList& list) {
  std::vector<int> values;
  for (DLLItem* item = list.getHead(); item != nullptr; item = list.getNext())
    values.push_back(static_cast<Item*>(item)->value);
  return values;
}

TEST(DLList, AddWalkAndRemoveHead) {
  DLList list;
  EXPECT_EQ(list.getHead(), nullptr);
  EXPECT_EQ(list.getLast(), nullptr);
  EXPECT_EQ(list.removeHead(), nullptr);
  Item a(1), b(2), c(3);
  list.add(&a);
  list.add(&b);
  list.add(&c);
  EXPECT_EQ(walk(list), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(list.getLast(), &c);
  EXPECT_EQ(list.removeHead(), &a);
  EXPECT_EQ(walk(list), (std::vector<int>{2, 3}));
}

TEST(DLList, DirectRelinkingUnlinksHeadMiddleAndTail) {
  DLList list;
  Item a(1), b(2), c(3), d(4);
  for (Item* item : {&a, &b, &c, &d}) list.add(item);
  // Middle, head and tail are unlinked in turn, leaving a c d, then c d, then c. Both writes are
  // unconditional, so even the end items need non-null neighbours, and the list has to find its
  // head and tail through these links.
  for (Item* item : {&b, &a, &d}) {
    item->prev->next = item->next;
    item->next->prev = item->prev;
  }
  EXPECT_EQ(walk(list), (std::vector<int>{3}));
  EXPECT_EQ(list.getLast(), &c);
  EXPECT_EQ(list.removeHead(), &c);
  EXPECT_TRUE(list.isEmpty());
}

TEST(DLList, RemovingTheWalkedItemContinuesWithItsSuccessor) {
  DLList list;
  Item a(1), b(2), c(3);
  for (Item* item : {&a, &b, &c}) list.add(item);
  std::vector<int> seen;
  for (DLLItem* item = list.getHead(); item != nullptr; item = list.getNext()) {
    seen.push_back(static_cast<Item*>(item)->value);
    // The item being walked is removed before getNext(), which must then yield the successor
    // without skipping it.
    list.remove(item);
  }
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(list.isEmpty());
}

// Waiters for room are admitted first come, first served: a large one is not
// overtaken by smaller ones behind it, nobody takes past a waiter, and the
// bytes of a waiter that is gone go to the next.
TEST(InputBudget, WaitersAreAdmittedInTurnAndTheBytesOfOneGoneGoToTheNext) {
  InputBudget budget(100);
  std::vector<std::string> granted;
  auto waiter = [&](const char* name, bool alive) {
    return [&granted, name, alive] {
      granted.emplace_back(name);
      return alive;
    };
  };
  EXPECT_TRUE(budget.take(80));
  budget.wait(50, waiter("large", true));
  EXPECT_TRUE(granted.empty());
  EXPECT_FALSE(budget.take(10));  // it would overtake the large one
  budget.wait(10, waiter("gone", false));
  budget.wait(40, waiter("small", true));
  budget.give(30);  // 50 held: the large one fits
  EXPECT_EQ(granted, (std::vector<std::string>{"large"}));
  EXPECT_EQ(budget.held(), 100u);
  budget.give(40);  // the one gone gives its 10 back: the small one fits as well
  EXPECT_EQ(granted, (std::vector<std::string>{"large", "gone", "small"}));
  EXPECT_EQ(budget.held(), 100u);
  budget.force(20);  // received already: over the limit
  budget.wait(0, waiter("within", true));
  budget.give(10);
  EXPECT_EQ(granted.size(), 3u);
  budget.give(10);  // back at the limit
  EXPECT_EQ(granted.back(), "within");
  EXPECT_EQ(budget.held(), 100u);
}

}  // namespace
}  // namespace tav
