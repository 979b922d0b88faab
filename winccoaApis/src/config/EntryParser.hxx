#pragma once
// The configuration entry syntax: fields separated by ",", read by kind.
// Pure text processing: no platform call, any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Limits of the stored fields (characters).
inline constexpr std::size_t kMaxNameLength = 131;
inline constexpr std::size_t kMaxRpcNameLength = 124;

struct ParsedEntry {
  std::string dpList;       // field 1, blanks removed
  std::string name;         // the Tav name (kinds 0-3; RPC: rpcName + "/RpcIn")
  std::string dpList2;      // RPC kinds: the second DP list
  std::string rpcName;      // RPC kinds
  std::string serviceName;  // RPC kinds: rpcName + "/RpcOut"
  // Client service.
  std::string defaultText;
  std::int32_t updateTime = 0;
  std::int32_t stampMode = 0;
  std::int32_t deliverOnSubscribe = 1;
  // Client command.
  std::int32_t sendOption = 0;
  // Client command, server service, server command; nullopt when absent or
  // empty.
  std::optional<std::string> format;
  // Number fields that "%d" does not read as written (no digits, or text
  // after them), each as a one-line note; the entry takes the value read or
  // the default all the same.
  std::vector<std::string> numberNotes;
};

// Parses the entry text of the kind (0..5). The text ends at its first line
// feed (a carriage return right before it belongs to the line end) or at its
// end; nothing beyond is read. Returns nullopt with a one-line reason in
// `error` when the entry ends early (a tag without ",", a DP list without a
// following field, a missing name, missing client-service fields), when a
// field is over its limit or the kind is unknown. No partial result is ever
// returned.
std::optional<ParsedEntry> parseEntry(std::string_view text, std::int32_t kind, std::string& error);

// The part of an entry text that is read: up to its first line feed, a
// carriage return right before it belonging to the line end.
std::string_view entryLine(std::string_view text);

// Reads a decimal integer like "%d": leading spaces and tabs skipped, an
// optional sign and digits; the value saturates at the 32-bit range. nullopt
// when no digit follows.
std::optional<std::int32_t> readDecimalField(std::string_view text);
