#include "dpaccess/ApiLibLog.hxx"

#include <cstdio>
#include <cstring>
#include <ctime>

void printApiLibPrefix() {
  char text[128] = {};
  std::time_t now = std::time(nullptr);
  if (ctime_r(&now, text) == nullptr) text[0] = '\0';
  std::size_t length = std::strlen(text);
  if (length > 0) text[length - 1] = '\0';
  std::printf("ApiLib - %s\n\t", text);
}
