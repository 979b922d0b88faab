// The manager API without an event manager: option handling and refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "oa/oaapi.hxx"

namespace {

// Checks what the manager API does inside one process with no event manager to talk to: the error
// line, the platform options, the refusal of requests and the value classes. Args plays the part
// of main's argv, which Resources::init edits in place, and Counted makes the deletion of wait
// objects visible as a number. Option errors end the process, so those cases run as death tests.
struct Args {
  // The pointers lead into the strings of texts, so texts must be complete before they are taken
  // and must not change size afterwards; a copied Args would still point into the one it came
  // from.
  explicit Args(std::vector<std::string> a) : texts(std::move(a)) {
    for (auto& t : texts) pointers.push_back(t.data());
    // Mirrors main, where argv[argc] is null; argc does not count this entry.
    pointers.push_back(nullptr);
    argc = static_cast<int>(texts.size());
  }
  // Reads argc as init left it, so only the arguments that were not consumed are returned.
  std::vector<std::string> rest() const { return {pointers.begin(), pointers.begin() + argc}; }
  std::vector<std::string> texts;
  std::vector<char*> pointers;
  int argc;
};

// One line on standard error naming the priority and the type, each also
// when it is none of those the platform knows.
TEST(ErrHdl, NamesThePriorityAndTheType) {
  struct Case {
    int priority, type;
    const char* line;
  };
  // Priorities 0 to 3 and types 1 to 3 have names; -1 and 4, and 0 and 4, are the nearest values
  // outside those ranges.
  const Case cases[] = {
      {PRIO_FATAL, ERR_IMPL, "ErrHdl: FATAL(0), IMPL(1), code 7: a, b\n"},
      {PRIO_SEVERE, ERR_PARAM, "ErrHdl: SEVERE(1), PARAM(2), code 7: a, b\n"},
      {PRIO_WARNING, ERR_SYSTEM, "ErrHdl: WARNING(2), SYSTEM(3), code 7: a, b\n"},
      {PRIO_INFO, 0, "ErrHdl: INFO(3), TYPE?(0), code 7: a, b\n"},
      {-1, 4, "ErrHdl: PRIO?(-1), TYPE?(4), code 7: a, b\n"},
      {4, ERR_IMPL, "ErrHdl: PRIO?(4), IMPL(1), code 7: a, b\n"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    // The null between the two notes must be skipped without leaving an empty item, hence "a, b"
    // in the expected lines.
    ErrHdl::error(c.priority, c.type, 7, "a", nullptr, "b");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
  }
}

TEST(Resources, ConsumesPlatformOptionsAndKeepsTheRest) {
  Args a({"bridge", "-num", "3", "-tav_config", "x.cfg", "-proj", "demo", "-event",
          "127.0.0.1:5000", "-own_system_only"});
  // Of ten arguments four remain: -num, -proj and -event go together with their values, while the
  // unknown options stay in their order.
  Resources::init(a.argc, a.pointers.data());
  EXPECT_EQ(a.rest(),
            (std::vector<std::string>{"bridge", "-tav_config", "x.cfg", "-own_system_only"}));
  EXPECT_EQ(Resources::getManNum(), 3);
  EXPECT_STREQ(Resources::getProjectName(), "demo");
  EXPECT_STREQ(Resources::getEventHost(), "127.0.0.1");
  EXPECT_EQ(Resources::getEventPort(), 5000);
  EXPECT_FALSE(Resources::isRedundant());
  // A manager that is not part of a redundant pair still counts as active.
  EXPECT_TRUE(Resources::isRedActive());
}

TEST(ResourcesDeathTest, MalformedPlatformOptionsEndWithStatusTwo) {
  for (const char* bad : {"-num", "-event"}) {
    Args a({"bridge", bad, "nonsense"});
    // EXPECT_EXIT runs the call in a child process, so neither the exit nor any changed option
    // state reaches the other tests.
    EXPECT_EXIT(Resources::init(a.argc, a.pointers.data()), testing::ExitedWithCode(2),
                "platform option error")
        << bad;
  }
  Args help({"bridge", "-help"});
  EXPECT_EXIT(Resources::init(help.argc, help.pointers.data()), testing::ExitedWithCode(0), "");
}

// Counts its own destruction in the caller's variable, which must therefore outlive the object.
class Counted : public WaitForAnswer {
 public:
  explicit Counted(int& deleted) : deleted_(deleted) {}
  ~Counted() override { ++deleted_; }
  void answerCallBack(DpMsgAnswer&) override {}

 private:
  int& deleted_;
};

// A wait object to hand over with passWait, which makes it the API's to delete.
WaitForAnswer* handedOver(int& deleted) {
  return new Counted(deleted);  // NOLINT(cppcoreguidelines-owning-memory): the API deletes it
}

TEST(ManagerWithoutEventManager, RefusesRequestsAndDeletesPassedWaits) {
  Manager manager(ManagerIdentifier(API_MAN, 4));
  EXPECT_EQ(Manager::getManPtr(), &manager);
  EXPECT_EQ(Manager::getManagerState(), STATE_INIT);
  EXPECT_FALSE(Manager::isEvConnOpen());
  EXPECT_EQ(Manager::getMyManagerId(), ManagerIdentifier(API_MAN, 4));
  EXPECT_EQ(Manager::eventId, ManagerIdentifier(EVENT_MAN, 0));
  const DpIdentifier id(1, 1, 1);
  int deleted = 0;
  // With true as the last argument the API owns the wait object even when it refuses the request;
  // the four refused calls here must bring the count to 4.
  EXPECT_FALSE(Manager::dpConnect(id, handedOver(deleted), true));
  EXPECT_FALSE(Manager::dpGet(id, handedOver(deleted), true));
  EXPECT_FALSE(Manager::dpSet(id, IntegerVar(1), Manager::eventId, handedOver(deleted), true));
  EXPECT_FALSE(Manager::dpSetTimed(TimeVar(), id, IntegerVar(1), Manager::eventId,
                                   handedOver(deleted), true));
  EXPECT_EQ(deleted, 4);
  // Lives on the stack and is passed with false, so the API must leave it alone: a delete would be
  // invalid, and the count has to stay at 4 until the scope ends.
  Counted kept(deleted);
  EXPECT_FALSE(Manager::dpConnect(id, &kept, false));
  EXPECT_EQ(deleted, 4);
  EXPECT_FALSE(Manager::dpDisconnect(id, Manager::eventId));
  DpIdentifier none;
  EXPECT_FALSE(Manager::getId("pump1.state", none));
  EXPECT_EQ(Manager::getDpIdentificationPtr()->getDefaultSystemName(), "System1");
  // Without an event manager dispatch just keeps the caller's pace.
  Manager::dispatch(0, 1000);
}

TEST(Variables, CopiesAndCursors) {
  DynVar dyn(DYNINTEGER_VAR);
  dyn.append(IntegerVar(1));
  dyn.append(IntegerVar(2));
  DynVar copy(dyn);
  // Compared as callers hold values (see below).
  const Variable& original = dyn;
  EXPECT_TRUE(copy == original);
  EXPECT_EQ(copy.getDeclaredType(), DYNINTEGER_VAR);
  EXPECT_EQ(copy.isA(), DYN_VAR);
  // getFirstVar puts the cursor on the first element and getNextVar moves it on; null marks the
  // end, and is also what an empty list gives at once.
  ASSERT_TRUE(copy.getFirstVar());
  EXPECT_EQ(copy.getNextVar()->formatValue(), "2");
  EXPECT_FALSE(copy.getNextVar());
  copy.clear();
  EXPECT_FALSE(copy.getFirstVar());
  EXPECT_FALSE(copy == original);
  DpIdValueList list;
  list.appendItem(DpIdentifier(1, 2, 3), dyn);
  // The copy was cleared before this, so "[1, 2]" also shows that the original has elements of its
  // own.
  EXPECT_EQ(list.items().front().getValuePtr()->formatValue(), "[1, 2]");
  LangText text;
  text.setText(1, "zwei");
  // Only language 1 was set: the default language and the unset 5 give an empty string, not null.
  EXPECT_STREQ(text.getText(), "");
  EXPECT_STREQ(text.getText(1), "zwei");
  EXPECT_STREQ(text.getText(5), "");
  // The second argument is nanoseconds: 123456789 is cut to 123 ms, and 7000000 below is 7 ms.
  EXPECT_EQ(TimeVar(PVSSTime(1709543702, 123456789)).formatValue(), "2024-03-04T09:15:02.123Z");
  EXPECT_EQ(PVSSTime(0, 7000000).getMilliseconds(), 7);
  // Compared as the base class, as callers hold values: between two different
  // classes C++20 finds two equally good operators (each one's, one reversed).
  const IntegerVar signedOne(1);
  const UIntegerVar unsignedOne(1);
  const Variable& left = signedOne;
  const Variable& right = unsignedOne;
  // Both hold 1, yet values of different classes are not equal.
  EXPECT_FALSE(left == right);
  // A character prints as its number, not as the letter.
  EXPECT_EQ(CharVar(65).formatValue(), "65");
}

}  // namespace
