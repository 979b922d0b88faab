#pragma once
// Texts on the network and in plants are bytes, often Latin-1, while JSON
// needs UTF-8. The tools print every text through these, so no byte sequence
// can make an output fail.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace toolsupport {

// The text unchanged where it is valid UTF-8; every byte that is not part of
// a valid UTF-8 sequence is read as the Latin-1 character of that value.
std::string utf8Of(std::string_view bytes);

// Whether the bytes are valid UTF-8 throughout (utf8Of leaves them as they are).
bool isUtf8(std::string_view bytes);

// The bytes as lower-case hex digits, two a byte, and back; fromHex gives
// nullopt with a one-line reason for an odd count or a character that is no
// hex digit.
std::string hexOf(std::string_view bytes);
std::optional<std::string> fromHex(std::string_view hex, std::string& error);

// object[key] = the text as utf8Of prints it and, where its bytes are not
// UTF-8 (so the printed text is not the name any more), object[key + "_hex"]
// = its exact bytes in hex, which a tool's --hex-name takes back.
void putText(nlohmann::json& object, const std::string& key, std::string_view bytes);

// A text given to a tool (a JSON argument typed in a Latin-1 terminal, say)
// may hold bytes that are not UTF-8. markBytes carries each such byte through
// a JSON parser as the private-use character U+F700 + byte; unmarkBytes turns
// those characters back into their bytes, so the data hold what was typed.
std::string markBytes(std::string_view bytes);
std::string unmarkBytes(std::string_view text);

// One-line JSON; any invalid UTF-8 left in it (a name, say) becomes U+FFFD
// instead of an exception.
std::string dumpJson(const nlohmann::json& value);

}  // namespace toolsupport
