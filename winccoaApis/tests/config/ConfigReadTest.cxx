/*
 * Checks which entries readConfigEntries hands to its callback, in what order and with what
 * counts, for the four combinations of first reading or re-read and active or passive side. One
 * fixed text goes into a new temporary file for each combination, and a lambda records the calls.
 * Calls and returned counts are then compared with the table.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "config/ConfigFile.hxx"

namespace {

// Three server services, two client services, one of each other kind.
const char* const kFile =
    "[TAV Server Services]\ns1,a\ns2,b\ns3,c\n"
    "[TAV Client Services]\nc1,x,,0,1\nc2,y,,0,1\n"
    "[TAV Client Commands]\ncc,z\n"
    "[TAV Server Commands]\nsc,w\n"
    "[TAV Client RPCs]\nq,a,r1\n"
    "[TAV Server RPCs]\nq,a,r2\n";

// The defaulted comparison covers all three fields, so a wrong wait flag fails a case just as a
// wrong line does.
struct Call {
  std::string line;
  std::int32_t kind;
  bool waitOnly;
  bool operator==(const Call&) const = default;
};

struct ReadCase {
  const char* title;
  bool reread;
  bool active;
  // Indexed by kind, not by file order: the three server services stand at index 2 although they
  // come first in the text. A re-read hands each entry on twice but counts it once, so six service
  // calls give 3.
  std::array<int, kEntryKindCount> counts;
  std::vector<Call> calls;
};

TEST(ReadConfigEntries, FirstReadingRereadAndPassiveSide) {
  const std::vector<ReadCase> cases = {
      {"first reading, active",
       false,
       true,
       {2, 1, 3, 1, 1, 1},
       {{"s1,a\n", 2, false},
        {"s2,b\n", 2, false},
        {"s3,c\n", 2, false},
        {"c1,x,,0,1\n", 0, false},
        {"c2,y,,0,1\n", 0, false},
        {"cc,z\n", 1, false},
        {"sc,w\n", 3, false},
        {"q,a,r1\n", 4, false},
        {"q,a,r2\n", 5, false}}},
      {"first reading, passive: only the client kinds",
       false,
       false,
       {2, 1, 0, 0, 1, 0},
       {{"c1,x,,0,1\n", 0, false},
        {"c2,y,,0,1\n", 0, false},
        {"cc,z\n", 1, false},
        {"q,a,r1\n", 4, false}}},
      {"re-read: only the server kinds, each after a wait pass",
       true,
       true,
       {0, 0, 3, 1, 0, 1},
       {{"s1,a\n", 2, true},
        {"s1,a\n", 2, false},
        {"s2,b\n", 2, true},
        {"s2,b\n", 2, false},
        {"s3,c\n", 2, true},
        {"s3,c\n", 2, false},
        {"sc,w\n", 3, true},
        {"sc,w\n", 3, false},
        {"q,a,r2\n", 5, true},
        {"q,a,r2\n", 5, false}}},
      {"re-read on the passive side: nothing", true, false, {0, 0, 0, 0, 0, 0}, {}},
  };
  for (const auto& c : cases) {
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::tmpfile(), &std::fclose);
    std::fputs(kFile, file.get());
    // The stream was just written; it must be repositioned before it may be read.
    std::rewind(file.get());
    std::vector<Call> calls;
    const auto counts =
        readConfigEntries(file.get(), c.reread, c.active,
                          [&](const std::string& line, std::int32_t kind, bool waitOnly) {
                            calls.push_back({line, kind, waitOnly});
                          });
    EXPECT_EQ(counts, c.counts) << c.title;
    EXPECT_EQ(calls, c.calls) << c.title;
  }
}

}  // namespace
