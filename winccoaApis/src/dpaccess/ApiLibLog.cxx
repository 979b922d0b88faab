#include "dpaccess/ApiLibLog.hxx"

#include <cstdio>
#include <cstring>
#include <ctime>

TimeText localTimeText() {
  // ctime_r: the main thread and the Tav threads log at the same time, so
  // ctime's one static buffer is no option.
  TimeText text{};
  std::time_t now = std::time(nullptr);
  if (ctime_r(&now, text.data()) == nullptr) text[0] = '\0';
  std::size_t length = std::strlen(text.data());
  if (length > 0) text[length - 1] = '\0';  // the line end ctime appends
  return text;
}

void printApiLibPrefix() { std::printf("ApiLib - %s\n\t", localTimeText().data()); }
