// Arbitrary bytes as an access file: the parser either gives rules or one
// error naming a line; the rules it gives answer any question.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "access_rules.hxx"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string error;
  std::optional<tav::AccessRules> rules = tav::AccessRules::parse(text, error);
  if (!rules) {
    if (error.rfind("line ", 0) != 0) __builtin_trap();
    return 0;
  }
  // The input's last word as identity and as name: questions the rules may
  // well have an answer for.
  std::string_view word = text.substr(text.find_last_of(" \t\n") + 1);
  for (tav::Right right : {tav::Right::Register, tav::Right::Command, tav::Right::Rpc,
                           tav::Right::Subscribe, tav::Right::Kill})
    rules->allows(right, word, word);
  return 0;
}
