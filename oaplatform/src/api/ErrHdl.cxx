/*
 * Formats error reports as one line on standard error, with the name of the priority and type
 * followed by the number itself. An error object is unpacked and goes through the same formatting
 * as loose arguments.
 */
#include "oa/ErrHdl.hxx"

#include <array>
#include <cstddef>
#include <iostream>
#include <string>

namespace {

// The name of a value among names indexed from `first`; `unknown` outside them.
template <std::size_t N>
const char* nameOf(const std::array<const char*, N>& names, int first, int value,
                   const char* unknown) {
  const int index = value - first;
  // A value outside the table yields the fallback text instead of reading past the array.
  // PRIO_WARNING, for example, has index 2 and gives WARNING.
  return index >= 0 && index < static_cast<int>(N) ? names[static_cast<std::size_t>(index)]
                                                   : unknown;
}

// nameOf indexes by distance from the first constant, so the build must stop if these cease to be
// consecutive.
static_assert(PRIO_SEVERE == PRIO_FATAL + 1 && PRIO_WARNING == PRIO_FATAL + 2 &&
              PRIO_INFO == PRIO_FATAL + 3);
static_assert(ERR_PARAM == ERR_IMPL + 1 && ERR_SYSTEM == ERR_IMPL + 2);

const char* priorityName(int priority) {
  static constexpr std::array<const char*, 4> kNames = {"FATAL", "SEVERE", "WARNING", "INFO"};
  return nameOf(kNames, PRIO_FATAL, priority, "PRIO?");
}

const char* typeName(int type) {
  static constexpr std::array<const char*, 3> kNames = {"IMPL", "PARAM", "SYSTEM"};
  return nameOf(kNames, ERR_IMPL, type, "TYPE?");
}

}  // namespace

void ErrHdl::error(int priority, int type, int code, const char* text1, const char* text2,
                   const char* text3) {
  std::string line = std::string("ErrHdl: ") + priorityName(priority) + "(" +
                     std::to_string(priority) + "), " + typeName(type) + "(" +
                     std::to_string(type) + "), code " + std::to_string(code);
  bool first = true;
  for (const char* text : {text1, text2, text3}) {
    // Null texts are skipped wherever they stand: null, "a", "b" prints ": a, b".
    if (!text) continue;
    line += first ? ": " : ", ";
    line += text;
    first = false;
  }
  std::cerr << line << std::endl;
}

void ErrHdl::error(const ErrClass& err) {
  error(err.getPriority(), err.getErrorType(), err.getErrorId(), err.getErrorText().c_str());
}
