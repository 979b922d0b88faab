#pragma once
// Texts on the network and in plants are bytes, often Latin-1, while JSON
// needs UTF-8. The tools print every text through these, so no byte sequence
// can make an output fail.

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace toolsupport {

// The text unchanged where it is valid UTF-8; every byte that is not part of
// a valid UTF-8 sequence is read as the Latin-1 character of that value.
std::string utf8Of(std::string_view bytes);

// One-line JSON; any invalid UTF-8 left in it (a name, say) becomes U+FFFD
// instead of an exception.
std::string dumpJson(const nlohmann::json& value);

}  // namespace toolsupport
