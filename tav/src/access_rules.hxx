// Who may do what with which names: the rules of an access file.
//
//   # comment (a word beginning with "#" starts one, to the end of the line)
//   register  IDENTITY PATTERN...   register server and names (the name server)
//   kill      IDENTITY PATTERN...   ask the name server to stop a server
//   command   IDENTITY PATTERN...   send a command to a name this server offers
//   rpc       IDENTITY PATTERN...   call an RPC this server answers
//   subscribe IDENTITY PATTERN...   subscribe to a service this server publishes
//
// IDENTITY is the common name of a peer's certificate, or "*" for every
// authenticated peer; PATTERN is a name pattern of the name server ("*" any
// run of characters). What no line allows is denied, and a peer without an
// identity (a plain link) is allowed nothing.
#ifndef TAV_SRC_ACCESS_RULES_HXX
#define TAV_SRC_ACCESS_RULES_HXX

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace tav {

enum class Right { Register, Command, Rpc, Subscribe, Kill };
const char* rightName(Right right);

class AccessRules {
 public:
  // A file larger than this is refused: an access file is a few hundred
  // lines written by hand.
  static constexpr std::size_t kMaxFileBytes = 1u << 20;

  // The rules of text, or nullopt with "line N: WHAT" in error.
  static std::optional<AccessRules> parse(std::string_view text, std::string& error);
  // The rules of the file at path, or nullopt with "PATH line N: WHAT" (or
  // why it cannot be read) in error.
  static std::optional<AccessRules> load(const std::string& path, std::string& error);

  bool allows(Right right, std::string_view identity, std::string_view name) const;
  std::size_t size() const { return rules_.size(); }

 private:
  struct Rule {
    Right right;
    std::string identity;  // "*": any authenticated peer
    std::vector<std::string> patterns;
  };
  std::vector<Rule> rules_;
};

// The reason a refused peer is told and logged.
std::string refusalReason(Right right, std::string_view identity);

// Remembers which (right, identity, name) refusals were logged, so that each
// is logged once; beyond kMaxRemembered different ones, no further ones are
// logged (the first of those says so), so that a peer trying names cannot
// grow the set without bound.
class RefusalLog {
 public:
  static constexpr std::size_t kMaxRemembered = 4096;
  // The line to log for this refusal, or empty when it was logged before.
  std::string note(Right right, std::string_view identity, std::string_view name,
                   std::string_view peer);

 private:
  std::set<std::tuple<Right, std::string, std::string>> logged_;
  bool fullTold_ = false;
};

}  // namespace tav

#endif
