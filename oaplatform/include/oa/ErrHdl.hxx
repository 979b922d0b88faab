#pragma once
#include "oa/Messages.hxx"

// Error priorities and types the bridge passes through.
inline constexpr int PRIO_FATAL = 0;
inline constexpr int PRIO_SEVERE = 1;
inline constexpr int PRIO_WARNING = 2;
inline constexpr int PRIO_INFO = 3;
inline constexpr int ERR_IMPL = 1;
inline constexpr int ERR_PARAM = 2;
inline constexpr int ERR_SYSTEM = 3;

class ErrHdl {
 public:
  // One line on standard error: priority, type, code and the texts.
  static void error(int priority, int type, int code, const char* text1 = nullptr,
                    const char* text2 = nullptr, const char* text3 = nullptr);
  static void error(const ErrClass& err);
};
