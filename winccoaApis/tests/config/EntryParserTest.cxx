/*
 * Runs tables of configuration entries through parseEntry and compares what comes back: the fields
 * of an accepted entry, the error text of a refused one and the notes on oddly written numbers.
 * The two helpers entryLine and readDecimalField are checked directly in the same table style.
 * Each test builds its cases locally and loops over them, so the cases share nothing but the two
 * long constant names. The title or text of a case is added to its failure message, since a failed
 * check in a loop does not tell by itself which case it belongs to.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/ConfigEntry.hxx"
#include "config/EntryParser.hxx"

namespace {

// What a valid entry parses to; fields a kind does not read keep their
// defaults.
struct Expect {
  std::string dpList;
  std::string name;
  std::string defaultText = "";
  std::int32_t updateTime = 0;
  std::int32_t stampMode = 0;
  // The one number whose default is not 0. A client service text that stops before this field, as
  // "pump1,svc,txt,5,2" does, must give 1.
  std::int32_t deliverOnSubscribe = 1;
  std::int32_t sendOption = 0;
  // No value means that the entry has no format. The parser must not return an empty string
  // instead: a field of blanks only also has to give no value.
  std::optional<std::string> format = std::nullopt;
  std::string dpList2 = "";
  // Filled for RPC kinds only. The third field of "req1;req2, ans1, calc" gives two names,
  // "calc/RpcIn" in name and "calc/RpcOut" here, while "ans1" goes to dpList2.
  std::string serviceName = "";
};

struct ValidCase {
  const char* title;
  std::string text;
  std::int32_t kind;
  Expect expect;
};

// Both texts sit exactly on a limit: they are accepted as they are, and the invalid cases add one
// character to have them refused. The limits fit together: an RPC name of 124 characters with
// "/RpcOut" (7) makes 131, the longest plain name.
const std::string kLong131(131, 'n');
const std::string kLong124(124, 'r');

// Numbers are read up to the first character that does not fit: "  7xyz  " gives 7 and "+4q" gives
// 4. An empty number field keeps its default, and 99999999999 becomes 2147483647. A format is cut
// at a blank but not at a comma, so " I:1, F:1" gives "I:1,". Blanks inside DP lists and names are
// dropped, not treated as ends.
TEST(ParseEntry, ValidEntries) {
  const std::vector<ValidCase> cases = {
      {"client service, all fields",
       "pump1, svc/a, none, 10, 1, 0\n",
       ENTRY_CLIENT_SERVICE,
       {.dpList = "pump1",
        .name = "svc/a",
        .defaultText = "none",
        .updateTime = 10,
        .stampMode = 1,
        .deliverOnSubscribe = 0}},
      {"client service, no deliver-on-subscribe",
       "pump1,svc,txt,5,2",
       ENTRY_CLIENT_SERVICE,
       {.dpList = "pump1", .name = "svc", .defaultText = "txt", .updateTime = 5, .stampMode = 2}},
      {"client service, numbers like %d",
       "pump1,svc,,  7xyz  ,-3 ,+4q",
       ENTRY_CLIENT_SERVICE,
       {.dpList = "pump1",
        .name = "svc",
        .updateTime = 7,
        .stampMode = -3,
        .deliverOnSubscribe = 4}},
      {"client service, empty numbers keep defaults",
       "pump1,svc,,,\n",
       ENTRY_CLIENT_SERVICE,
       {.dpList = "pump1", .name = "svc"}},
      {"client service, huge number saturates",
       "a,s,,99999999999,1",
       ENTRY_CLIENT_SERVICE,
       {.dpList = "a", .name = "s", .updateTime = 2147483647, .stampMode = 1}},
      {"blanks removed in lists and names",
       " pump 1 ; pump\t2 , my service ,I:1\n",
       ENTRY_SERVER_SERVICE,
       {.dpList = "pump1;pump2", .name = "myservice", .format = "I:1"}},
      {"server service format",
       "dp1, my service, I:1;F:1\n",
       ENTRY_SERVER_SERVICE,
       {.dpList = "dp1", .name = "myservice", .format = "I:1;F:1"}},
      {"a format ends at a blank, not a comma",
       "dp1,svc, I:1, F:1\n",
       ENTRY_SERVER_SERVICE,
       {.dpList = "dp1", .name = "svc", .format = "I:1,"}},
      {"an empty format is none",
       "dp1,svc,   \n",
       ENTRY_SERVER_COMMAND,
       {.dpList = "dp1", .name = "svc"}},
      {"server command without format",
       "dp1,cmd\n",
       ENTRY_SERVER_COMMAND,
       {.dpList = "dp1", .name = "cmd"}},
      {"client command with list and name only",
       "dp1,cmd\n",
       ENTRY_CLIENT_COMMAND,
       {.dpList = "dp1", .name = "cmd"}},
      {"client command option and format",
       "dp1,cmd, 5, C:4;I:1\n",
       ENTRY_CLIENT_COMMAND,
       {.dpList = "dp1", .name = "cmd", .sendOption = 5, .format = "C:4;I:1"}},
      {"client command file mode",
       "dp1,cmd,-1",
       ENTRY_CLIENT_COMMAND,
       {.dpList = "dp1", .name = "cmd", .sendOption = -1}},
      {"tag skipped up to the first comma",
       "  #tag 1, dp1, svc, I:1",
       ENTRY_SERVER_SERVICE,
       {.dpList = "dp1", .name = "svc", .format = "I:1"}},
      {"CR LF is a line end",
       "dp1,svc,I:1\r\n",
       ENTRY_SERVER_SERVICE,
       {.dpList = "dp1", .name = "svc", .format = "I:1"}},
      {"nothing after the line end is read",
       "dp1,svc\nI:1",
       ENTRY_SERVER_SERVICE,
       {.dpList = "dp1", .name = "svc"}},
      {"name of 131 characters",
       "dp1," + kLong131,
       ENTRY_SERVER_SERVICE,
       {.dpList = "dp1", .name = kLong131}},
      {"client RPC",
       "req1;req2, ans1, calc\n",
       ENTRY_CLIENT_RPC,
       {.dpList = "req1;req2",
        .name = "calc/RpcIn",
        .dpList2 = "ans1",
        .serviceName = "calc/RpcOut"}},
      {"server RPC name of 124 characters",
       "a,b," + kLong124,
       ENTRY_SERVER_RPC,
       {.dpList = "a",
        .name = kLong124 + "/RpcIn",
        .dpList2 = "b",
        .serviceName = kLong124 + "/RpcOut"}},
      {"an empty DP list is left to expansion",
       ",svc",
       ENTRY_SERVER_SERVICE,
       {.dpList = "", .name = "svc"}},
  };
  // All ten fields are compared for each kind, so a kind that wrote to a field it does not read
  // would fail here against the default in Expect.
  for (const auto& c : cases) {
    std::string error;
    const auto entry = parseEntry(c.text, c.kind, error);
    // Has to be an ASSERT, because the lines below dereference the entry. A refused entry
    // therefore ends the whole test, and the cases after it do not run.
    ASSERT_TRUE(entry) << c.title << ": " << error;
    EXPECT_EQ(entry->dpList, c.expect.dpList) << c.title;
    EXPECT_EQ(entry->name, c.expect.name) << c.title;
    EXPECT_EQ(entry->defaultText, c.expect.defaultText) << c.title;
    EXPECT_EQ(entry->updateTime, c.expect.updateTime) << c.title;
    EXPECT_EQ(entry->stampMode, c.expect.stampMode) << c.title;
    EXPECT_EQ(entry->deliverOnSubscribe, c.expect.deliverOnSubscribe) << c.title;
    EXPECT_EQ(entry->sendOption, c.expect.sendOption) << c.title;
    // Compares two optionals, so a missing format and an empty one count as different.
    EXPECT_EQ(entry->format, c.expect.format) << c.title;
    EXPECT_EQ(entry->dpList2, c.expect.dpList2) << c.title;
    EXPECT_EQ(entry->serviceName, c.expect.serviceName) << c.title;
  }
}

struct InvalidCase {
  const char* title;
  std::string text;
  std::int32_t kind;
  // Only a fragment, so the wording around it may change, but the word that tells the failing
  // field or limit must stay in the message.
  const char* reason;  // part of the error text
};

// The order of the checks shows in the reasons: "dp1\n,svc" has a comma, but the line ends before
// it, so the name is what is missing. A client service text is refused at the first field it
// lacks: "dp1,svc,txt" fails on the update time, not on the stamp mode. Kinds -1 and 6 are refused
// for the kind although "a,b" would do for a server service.
TEST(ParseEntry, InvalidEntriesCreateNothing) {
  const std::vector<InvalidCase> cases = {
      {"tag without comma", "#tag dp1 svc\n", ENTRY_SERVER_SERVICE, "tag"},
      {"DP list to the end", "dp1", ENTRY_SERVER_SERVICE, "no name"},
      {"DP list to the line end", "dp1\n,svc", ENTRY_SERVER_SERVICE, "no name"},
      {"empty name", "dp1, \n", ENTRY_SERVER_SERVICE, "no name"},
      {"name over 131", "dp1," + kLong131 + "x", ENTRY_SERVER_SERVICE, "longer than 131"},
      {"format over 131", "dp1,s," + std::string(132, 'C'), ENTRY_SERVER_COMMAND, "format"},
      {"client command format over 131", "dp1,s,0," + std::string(132, 'C'), ENTRY_CLIENT_COMMAND,
       "format"},
      {"client service without default text", "dp1,svc\n", ENTRY_CLIENT_SERVICE, "default"},
      {"client service without update time", "dp1,svc,txt\n", ENTRY_CLIENT_SERVICE, "update"},
      {"client service without stamp mode", "dp1,svc,txt,10\n", ENTRY_CLIENT_SERVICE, "stamp"},
      {"default text over 131", "dp1,svc," + kLong131 + "y,1,1", ENTRY_CLIENT_SERVICE,
       "default text"},
      {"RPC without RPC name", "a,b\n", ENTRY_CLIENT_RPC, "RPC name"},
      {"RPC with empty RPC name", "a,b, ,", ENTRY_SERVER_RPC, "RPC name"},
      {"RPC name over 124", "a,b," + kLong124 + "z", ENTRY_SERVER_RPC, "longer than 124"},
      {"unknown kind", "a,b", 6, "kind"},
      {"negative kind", "a,b", -1, "kind"},
      {"empty text", "", ENTRY_SERVER_SERVICE, "no name"},
  };
  for (const auto& c : cases) {
    // New for each case, so that a reason left by an earlier case cannot satisfy the search below.
    std::string error;
    EXPECT_FALSE(parseEntry(c.text, c.kind, error)) << c.title;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.title << ": " << error;
  }
}

struct LineCase {
  std::string text;
  std::string line;
};

// A CR is dropped only directly before the line feed; in "dp1\r,svc" it stays part of the text. A
// text that starts with a line feed gives an empty line.
TEST(EntryLine, EndsAtTheFirstLineFeed) {
  const std::vector<LineCase> cases = {
      {"dp1,svc", "dp1,svc"},           {"dp1,svc\n", "dp1,svc"},   {"dp1,svc\r\n", "dp1,svc"},
      {"dp1\nPVSS00tav(9) - x", "dp1"}, {"dp1\r,svc", "dp1\r,svc"}, {"\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(entryLine(c.text), c.line) << c.text;
}

struct DecimalCase {
  const char* text;
  // No value stands for a field without digits, such as "x1" or a lone "-", and differs from a
  // field that reads as 0.
  std::optional<std::int32_t> value;
};

TEST(ReadDecimal, LikePercentD) {
  // The smallest value is written as -2147483647 - 1 because 2147483648 does not fit an int, and
  // the minus sign is applied only after the literal has its type.
  const std::vector<DecimalCase> cases = {
      {"12", 12},
      {"  \t-7,", -7},
      {"+3x", 3},
      {"", std::nullopt},
      {"x1", std::nullopt},
      {"-", std::nullopt},
      {"2147483647", 2147483647},
      {"2147483648", 2147483647},
      {"-2147483648", -2147483647 - 1},
      {"-99999999999", -2147483647 - 1},
  };
  for (const auto& c : cases) EXPECT_EQ(readDecimalField(c.text), c.value) << c.text;
}

}  // namespace

namespace {

// Number fields that "%d" reads other than as written are noted; the entry
// keeps the value read (or the default).
struct NumberNoteCase {
  const char* text;
  std::int32_t kind;
  // In the order of the fields in the text; empty when each number reads as written.
  std::vector<std::string> notes;
};

// Signs, leading zeros and empty fields are no reason for a note: "007", "+1" and "-0" pass
// silently. A field without digits is noted with the default of that very field, so "ten" as
// update time reports 0 but "yes" as deliver-on-subscribe reports 1. A number with trailing text
// is noted with the part that was read, 10 for "10s".
TEST(ParseEntry, NumbersNotReadAsWrittenAreNoted) {
  const std::vector<NumberNoteCase> cases = {
      {"pump1, svc, none, 10, 1, 0", ENTRY_CLIENT_SERVICE, {}},
      {"pump1, svc, none, , 007, +1", ENTRY_CLIENT_SERVICE, {}},
      {"pump1, svc, none, -0, -2147483648", ENTRY_CLIENT_SERVICE, {}},
      {"pump1, svc, none, ten, 1",
       ENTRY_CLIENT_SERVICE,
       {"update time \"ten\" is no number: 0 is taken"}},
      {"pump1, svc, none, 10s, 1x, 2",
       ENTRY_CLIENT_SERVICE,
       {"update time \"10s\" is not read as written: 10 is taken",
        "stamp mode \"1x\" is not read as written: 1 is taken"}},
      {"pump1, svc, none, 0, 1, yes",
       ENTRY_CLIENT_SERVICE,
       {"deliver-on-subscribe \"yes\" is no number: 1 is taken"}},
      {"pump1, svc, none, 99999999999, 1",
       ENTRY_CLIENT_SERVICE,
       {"update time \"99999999999\" is not read as written: 2147483647 is taken"}},
      {"pump1, cmd, file, I:1",
       ENTRY_CLIENT_COMMAND,
       {"send option \"file\" is no number: 0 is taken"}},
      {"pump1, cmd, -1", ENTRY_CLIENT_COMMAND, {}},
  };
  for (const auto& c : cases) {
    std::string error;
    const auto entry = parseEntry(c.text, c.kind, error);
    ASSERT_TRUE(entry) << c.text << ": " << error;
    // Compares the whole list, so an extra note fails as well as a missing one.
    EXPECT_EQ(entry->numberNotes, c.notes) << c.text;
  }
}

}  // namespace
