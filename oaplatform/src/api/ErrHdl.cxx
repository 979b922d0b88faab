/*
 * Turns an error into one line on stderr, with priority and type given as both name and number, so
 * a code without a name can still be read. The ErrClass overload unpacks its object and goes
 * through the same formatting.
 */
#include "oa/ErrHdl.hxx"

#include <iostream>
#include <string>

namespace {

const char* priorityName(int priority) {
  switch (priority) {
    case PRIO_FATAL:
      return "FATAL";
    case PRIO_SEVERE:
      return "SEVERE";
    case PRIO_WARNING:
      return "WARNING";
    case PRIO_INFO:
      return "INFO";
    default:
      return "PRIO?";
  }
}

const char* typeName(int type) {
  switch (type) {
    case ERR_IMPL:
      return "IMPL";
    case ERR_PARAM:
      return "PARAM";
    case ERR_SYSTEM:
      return "SYSTEM";
    default:
      return "TYPE?";
  }
}

}  // namespace

void ErrHdl::error(int priority, int type, int code, const char* text1, const char* text2,
                   const char* text3) {
  std::string line = std::string("ErrHdl: ") + priorityName(priority) + "(" +
                     std::to_string(priority) + "), " + typeName(type) + "(" +
                     std::to_string(type) + "), code " + std::to_string(code);
  bool first = true;
  for (const char* text : {text1, text2, text3}) {
    // Null texts are skipped, and the first one present gets the colon: "a", null, "b" prints as
    // ": a, b".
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
