// What a name on the network may be. Names travel in answers that readers
// split at line feeds and "|" ("name|format|kind"), in zero-ended texts and in
// log lines, so a name with such a byte could forge or hide entries: servers,
// services, commands and RPCs are refused with one of these reasons both by
// the registering library and by the name server.
#ifndef TAV_SRC_NAMES_HXX
#define TAV_SRC_NAMES_HXX

#include <string>
#include <string_view>

namespace tav {

// Empty when name may be registered, else why not ("the name is empty",
// "... is longer than 4096 bytes", "... contains a line feed"): empty, longer
// than the wire's text limit, or holding a control character (line feed and
// zero byte among them) or "|". subject names it in the reason.
std::string nameProblem(std::string_view name, std::string_view subject = "the name");
// The same for a format text, which may be empty.
std::string formatProblem(std::string_view format);
// text for a log line: control characters and bytes beyond the limit shown
// as escapes, so that one line stays one line.
std::string printable(std::string_view text);

}  // namespace tav

#endif
