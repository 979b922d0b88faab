// DP list expansion against a running event manager that serves
// expansion.proj.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <testsupport/process.hxx>

#include "../items/PlatformSession.hxx"
#include "config/DpExpansion.hxx"
#include "items/Format.hxx"
#include "platform/Oa.hxx"
#include "platform/Tav.hxx"

namespace {

using namespace std::chrono_literals;

// The event manager process and the API manager are static and serve the whole suite. The tests
// only expand lists against the project, so they do not depend on each other's order.
class ExpansionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    event = platformsession::start("winccoaApis/tests/config/expansion.proj", "expansion_test", 7);
    // Returns from the set-up when the process did not start, so that no manager is built and no
    // connection is tried without it.
    ASSERT_TRUE(event);
    manager = std::make_unique<Manager>(ManagerIdentifier(API_MAN, 7));
    ASSERT_TRUE(platformsession::connectToData());
  }

  // Ends the suite's hold on the process only; the manager object stays until the static objects
  // are destroyed at program end.
  static void TearDownTestSuite() { event.reset(); }

  static std::unique_ptr<testsupport::Process> event;
  static std::unique_ptr<Manager> manager;
};

std::unique_ptr<testsupport::Process> ExpansionTest::event;
std::unique_ptr<Manager> ExpansionTest::manager;

// What one list gave. names[i] and types[i] describe the same element, so both vectors must have
// the same length and order.
struct Expanded {
  // The number returned by countDpElements, kept apart from names.size() so that a test can check
  // one against the other.
  std::int32_t count = 0;
  std::vector<std::string> names;
  std::vector<std::int32_t> types;
  bool unsupported = false;
  // Standard output of the counting call alone; the output of the resolution is not captured.
  std::string log;
};

// The reports without their prefix lines, which carry the time.
std::string withoutTimes(const std::string& log) {
  std::string kept;
  std::size_t start = 0;
  while (start < log.size()) {
    std::size_t end = log.find('\n', start);
    // One past the line feed, or the end of the text for a last line without one. It is thus
    // greater than start on each pass, which makes the loop end.
    end = end == std::string::npos ? log.size() : end + 1;
    // The prefix has exactly 10 characters, the length compared. Of "PVSS00tav(7) ...\n\t*** DP x
    // ...\n" only the second line is kept.
    if (log.compare(start, 10, "PVSS00tav(") != 0) kept.append(log, start, end - start);
    start = end;
  }
  return kept;
}

// Expands the list twice, first by counting and then resolving, afterwards in one call of
// expandDpElements, and expects the same count, types, names, flag and reports from both ways.
// Each test that calls it therefore checks this agreement too; the result returned is that of the
// two separate calls.
Expanded expand(const std::string& list) {
  Expanded result;
  // Held until the function returns, so it covers all three calls.
  TavLock lock;
  testing::internal::CaptureStdout();
  result.count = countDpElements(list.c_str());
  // Text still in the stdio buffer has to reach the captured stream before the capture is read
  // back.
  std::fflush(stdout);
  result.log = testing::internal::GetCapturedStdout();
  std::vector<char> names;
  result.unsupported = resolveDpElements(list.c_str(), result.types, names);
  // The set-up's one walk gives what the count and the resolution give.
  std::vector<std::int32_t> onceTypes;
  std::vector<char> onceNames;
  bool onceUnsupported = false;
  testing::internal::CaptureStdout();
  const std::int32_t onceCount =
      expandDpElements(list.c_str(), onceTypes, onceNames, onceUnsupported);
  std::fflush(stdout);
  EXPECT_EQ(withoutTimes(testing::internal::GetCapturedStdout()), withoutTimes(result.log)) << list;
  EXPECT_EQ(onceCount, result.count) << list;
  EXPECT_EQ(onceTypes, result.types) << list;
  EXPECT_EQ(onceNames, names) << list;
  EXPECT_EQ(onceUnsupported, result.unsupported) << list;
  std::size_t start = 0;
  // The names lie one after the other, each closed by a null character. For "a\0bc\0" the null at
  // index 1 gives "a" and moves start to 2, and the null at index 4 gives "bc". Characters after
  // the last null would not become a name.
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] != '\0') continue;
    result.names.emplace_back(names.data() + start, i - start);
    start = i + 1;
  }
  return result;
}

// The leaves in the order of the walk, a nested structure at its place between its neighbours.
// Each of the eight has its type at the same index in kPumpTypes, so a change to one list needs
// the same change in the other.
const std::vector<std::string> kPumpLeaves = {"state",         "speed",     "label",
                                              "limits.lo",     "limits.hi", "limits.deep.x",
                                              "limits.deep.y", "history"};
const std::vector<std::int32_t> kPumpTypes = {TYPE_INT,   TYPE_FLOAT, TYPE_STRING,  TYPE_FLOAT,
                                              TYPE_FLOAT, TYPE_INT,   TYPE_DYN_INT, TYPE_DYN_FLOAT};

// Expanded names carry the system name even where the list has none: "pump1" gives
// "System1:pump1.state" first.
std::vector<std::string> pumpNames(const std::string& dp) {
  std::vector<std::string> names;
  for (const auto& leaf : kPumpLeaves) names.push_back("System1:" + dp + "." + leaf);
  return names;
}

// The first vector is taken by value, so the shared constants passed in stay unchanged.
template <typename T>
std::vector<T> joined(std::vector<T> a, const std::vector<T>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct ListCase {
  const char* title;
  std::string list;
  // Its length is also the count expected from countDpElements.
  std::vector<std::string> names;
  std::vector<std::int32_t> types;
};

// A DP whose root is itself a leaf keeps the dot at its end, "System1:c1.". An attribute counts as
// one element with the type of the attribute, not of its element: _stime of the integer
// pump1.state is a time. Repeated parts are not merged, so "c1;pump2.state;c1" gives three
// elements.
TEST_F(ExpansionTest, ListsExpandInOrder) {
  const std::vector<ListCase> cases = {
      {"a DP expands to its leaves, nested structures included", "pump1", pumpNames("pump1"),
       kPumpTypes},
      {"a structure element expands to its leaves",
       "pump1.limits",
       {"System1:pump1.limits.lo", "System1:pump1.limits.hi", "System1:pump1.limits.deep.x",
        "System1:pump1.limits.deep.y"},
       {TYPE_FLOAT, TYPE_FLOAT, TYPE_INT, TYPE_DYN_INT}},
      {"a leaf element is one element", "pump1.state", {"System1:pump1.state"}, {TYPE_INT}},
      {"with its system name", "System1:pump2.speed", {"System1:pump2.speed"}, {TYPE_FLOAT}},
      {"a DP whose root is a leaf", "c1", {"System1:c1."}, {TYPE_INT}},
      {"an attribute is one element of its value type",
       "System1:pump1.state:_original.._stime",
       {"System1:pump1.state:_original.._stime"},
       {TYPE_TIME}},
      {"an attribute of the element's own type",
       "pump1.label:_original.._value",
       {"System1:pump1.label:_original.._value"},
       {TYPE_STRING}},
      {"parts in order, repeats kept",
       "c1;pump2.state;c1",
       {"System1:c1.", "System1:pump2.state", "System1:c1."},
       {TYPE_INT, TYPE_INT, TYPE_INT}},
      {"several DPs", "pump1;pump2", joined(pumpNames("pump1"), pumpNames("pump2")),
       joined(kPumpTypes, kPumpTypes)},
      {"every carried element type",
       "w1",
       {"System1:w1.a", "System1:w1.b", "System1:w1.c", "System1:w1.d", "System1:w1.e",
        "System1:w1.f", "System1:w1.g", "System1:w1.h", "System1:w1.i", "System1:w1.j",
        "System1:w1.k", "System1:w1.l", "System1:w1.m", "System1:w1.n", "System1:w1.o",
        "System1:w1.p", "System1:w1.q"},
       {TYPE_LONG, TYPE_ULONG, TYPE_BITFIELD64, TYPE_DYN_STRING, TYPE_DYN_BOOL, TYPE_TIME,
        TYPE_CHAR, TYPE_UINT, TYPE_BITFIELD, TYPE_DYN_CHAR, TYPE_DYN_UINT, TYPE_DYN_TIME,
        TYPE_DYN_LONG, TYPE_DYN_ULONG, TYPE_DYN_BITFIELD64, TYPE_DYN_BITFIELD, TYPE_BOOL}},
  };
  for (const auto& c : cases) {
    const Expanded e = expand(c.list);
    EXPECT_EQ(e.count, static_cast<std::int32_t>(c.names.size())) << c.title;
    EXPECT_EQ(e.names, c.names) << c.title;
    EXPECT_EQ(e.types, c.types) << c.title;
    EXPECT_FALSE(e.unsupported) << c.title;
    // A list whose parts all exist must print nothing at all while it is counted.
    EXPECT_EQ(e.log, "") << c.title;
  }
}

TEST_F(ExpansionTest, MissingPartsAreReportedByCountingAndContributeNothing) {
  const Expanded only = expand("nosuchdp");
  EXPECT_EQ(only.count, 0);
  EXPECT_TRUE(only.names.empty());
  EXPECT_NE(only.log.find("PVSS00tav("), std::string::npos);
  EXPECT_NE(only.log.find("\t*** DP nosuchdp Does Not Exist\n"), std::string::npos);

  // Four parts, of which only c1 exists. The empty text between the two semicolons is a part of
  // its own and is reported with an empty name.
  const Expanded partial = expand("nosuch1;c1;;pump1.nothing");
  EXPECT_EQ(partial.count, 1);
  EXPECT_EQ(partial.names, std::vector<std::string>{"System1:c1."});
  EXPECT_NE(partial.log.find("*** DP nosuch1 Does Not Exist"), std::string::npos);
  EXPECT_NE(partial.log.find("*** DP  Does Not Exist"), std::string::npos);  // the empty part
  EXPECT_NE(partial.log.find("*** DP pump1.nothing Does Not Exist"), std::string::npos);
}

TEST_F(ExpansionTest, APartWithATrailingDotIsQueriedAsWritten) {
  // The platform answers the query "pump1." with the root node itself; it is
  // not walked again but stays one structure element (which no item carries).
  const Expanded e = expand("pump1.");
  EXPECT_EQ(e.names, std::vector<std::string>{"System1:pump1."});
  // Differs from TYPE_UNSUPPORTED, which is why the flag checked next stays false.
  EXPECT_EQ(e.types, std::vector<std::int32_t>{TYPE_STRUCTURE});
  EXPECT_FALSE(e.unsupported);
}

TEST_F(ExpansionTest, AnUnsupportedElementStopsItsQueryAndFlagsTheList) {
  const Expanded e = expand("c1;lt1;pump1.state");
  // The flag holds for the list as a whole, while the elements found are still returned.
  EXPECT_TRUE(e.unsupported);
  // lt1: value, then the multi-language title stops the query (after is
  // not walked); the next part is walked again.
  EXPECT_EQ(e.names, (std::vector<std::string>{"System1:c1.", "System1:lt1.value",
                                               "System1:lt1.title", "System1:pump1.state"}));
  // The element that stopped the query keeps its place with TYPE_UNSUPPORTED, so that types and
  // names stay in step for pump1.state after it.
  EXPECT_EQ(e.types, (std::vector<std::int32_t>{TYPE_INT, TYPE_INT, TYPE_UNSUPPORTED, TYPE_INT}));
}

}  // namespace
