#pragma once
// Reading the answer of the name server's service-information RPC: text
// lines ended by a line feed, fields separated by "|", the service name
// first and the format second. Pure functions over the answer's bytes; they
// never read past the view they are given.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The answer's text: the bytes up to the first zero byte (or all of them).
std::string_view answerText(const char* data, int size);

// The lines of a search answer, in order. Only lines ended by a line feed
// count; text after the last line feed is not taken.
std::vector<std::string> serviceListOf(std::string_view answer);

// The format of a lookup answer: the text after the first "|", cut at the
// next "|" and then at the first ","; nothing when the answer has no "|".
std::optional<std::string> formatOf(std::string_view answer);
