/*
 * Checks how access rule text becomes allow or deny answers, and which refusals get reported. Rule
 * text goes through AccessRules::parse, or through load when it comes from a file, and the outcome
 * is either a rule set to query with allows or an error string naming the offending line. Queries
 * pass a right, an identity and a name, and whatever no rule covers is refused. RefusalLog is
 * tested separately, since its answers depend on the calls made before.
 */
#include "access_rules.hxx"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace tav {
namespace {

// Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
// After a failed parse the caller goes on with an empty rule set.
AccessRules parsed(const std::string& text) {
  std::string error;
  std::optional<AccessRules> rules = AccessRules::parse(text, error);
  EXPECT_TRUE(rules.has_value()) << error;
  return rules.value_or(AccessRules{});
}

TEST(AccessRulesTest, MalformedLinesNameTheirLineAndWhy) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"write op plant/*", "line 1: unknown right \"write\""},
      {"# rules\n\ncommand op", "line 3: \"command\" needs an identity and a pattern"},
      {"subscribe", "line 1: \"subscribe\" needs an identity and a pattern"},
      {"register S1 S1\nkill op a|b", "line 2: the pattern contains \"|\""},
      {"Command op x", "line 1: unknown right \"Command\""},
      {"command op x\r\nrpc\tx", "line 2: \"rpc\" needs an identity and a pattern"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(AccessRules::parse(c.text, error).has_value()) << c.text;
    // rfind with position 0 matches only at the start, so the message may continue after the
    // expected text.
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.text << " gave: " << error;
  }
  // A zero byte or another control character is no part of any name.
  for (const std::string& text : {std::string("rpc op a\0b", 10), std::string("rpc o\x01p a")}) {
    std::string error;
    EXPECT_FALSE(AccessRules::parse(text, error).has_value());
    // The explicit length 10 keeps the zero byte in the first text. The prefix stops at "the "
    // because the bad byte sits in the pattern there, but in the identity in the second text.
    EXPECT_EQ(error.rfind("line 1: the ", 0), 0u) << error;
  }
}

TEST(AccessRulesTest, WhatNoLineAllowsIsDenied) {
  AccessRules rules = parsed(
      "# operators command the plant, everyone authenticated reads it\n"
      "command  operator   plant/*/Set  plant/Reset   # two patterns\n"
      "subscribe *  plant/*\n"
      "rpc operator plant/Query\n"
      "register bridge1 bridge1 plant/*\n"
      "kill admin *\n");
  struct Case {
    Right right;
    const char* identity;
    const char* name;
    bool allowed;
  };
  const Case cases[] = {
      {Right::Command, "operator", "plant/pump1/Set", true},
      {Right::Command, "operator", "plant/Reset", true},
      {Right::Command, "operator", "plant/pump1/Get", false},
      {Right::Command, "viewer", "plant/pump1/Set", false},
      {Right::Subscribe, "viewer", "plant/pump1/Value", true},
      {Right::Subscribe, "viewer", "other/Value", false},
      {Right::Subscribe, "", "plant/pump1/Value", false},  // a plain link: no identity
      {Right::Command, "", "plant/Reset", false},
      {Right::Rpc, "operator", "plant/Query", true},
      {Right::Rpc, "operator", "plant/Reset", false},  // a command right is no RPC right
      {Right::Register, "bridge1", "bridge1", true},
      {Right::Register, "bridge1", "plant/x", true},
      {Right::Register, "bridge2", "plant/x", false},
      {Right::Kill, "admin", "bridge1", true},
      {Right::Kill, "operator", "bridge1", false},
      {Right::Kill, "*", "bridge1", false},  // "*" is a rule's word, no identity
  };
  for (const Case& c : cases)
    EXPECT_EQ(rules.allows(c.right, c.identity, c.name), c.allowed)
        << rightName(c.right) << " " << c.identity << " " << c.name;
}

TEST(AccessRulesTest, AnEmptyFileAllowsNothing) {
  AccessRules rules = parsed("\n# nothing\n   \n");
  EXPECT_EQ(rules.size(), 0u);
  EXPECT_FALSE(rules.allows(Right::Subscribe, "op", "x"));
}

TEST(AccessRulesTest, LoadNamesTheFileInItsErrors) {
  std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("access_test_" + std::to_string(::getpid()));
  // The temporary stream closes at the end of this statement, so the text is on disk before load
  // reads it.
  std::ofstream(path) << "subscribe * a\nsubscribe * \n";
  std::string error;
  EXPECT_FALSE(AccessRules::load(path.string(), error).has_value());
  EXPECT_EQ(error, "access file " + path.string() +
                       " line 2: \"subscribe\" needs an identity and a pattern");
  std::filesystem::remove(path);
  EXPECT_FALSE(AccessRules::load(path.string(), error).has_value());
  EXPECT_EQ(error, "cannot read access file " + path.string());
}

TEST(AccessRulesTest, EachRefusalIsLoggedOnceWithinABound) {
  RefusalLog log;
  EXPECT_NE(log.note(Right::Command, "op", "a", "p@h"), "");
  EXPECT_EQ(log.note(Right::Command, "op", "a", "p@h"), "");
  EXPECT_NE(log.note(Right::Command, "op2", "a", "p@h"), "");
  EXPECT_NE(log.note(Right::Subscribe, "op", "a", "p@h"), "");
  // Each number is a new name, so each pass is a new refusal until the closing notice comes. The
  // assertion ends the loop if the notice is still missing at kMaxRemembered.
  for (std::size_t i = 0;
       log.note(Right::Rpc, "op", std::to_string(i), "p@h").find("no further") == std::string::npos;
       ++i)
    ASSERT_LT(i, RefusalLog::kMaxRemembered);
  // After the notice even a refusal not seen before yields an empty text.
  EXPECT_EQ(log.note(Right::Rpc, "op", "new", "p@h"), "");
}

}  // namespace
}  // namespace tav
