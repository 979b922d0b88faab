#include "items/CommandFile.hxx"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "shell/Globals.hxx"

namespace {

// The log prefix with the milliseconds of the current time after the ctime
// text, so that successive reads can be told apart.
void printMillisecondPrefix() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  char text[64] = "";
  ctime_r(&seconds, text);
  text[std::strcspn(text, "\n")] = '\0';
  std::printf("PVSS00tav(%d) - %s.%d\n\t", managerNumber.load(), text, static_cast<int>(millis));
}

void refuse(const std::string& path, const char* reason) {
  printMillisecondPrefix();
  std::printf("File not sent: %s (%s)\n", path.c_str(), reason);
}

void singleZero(std::vector<std::uint8_t>& data, std::int32_t& size) {
  if (data.empty()) data.resize(1);
  data[0] = 0;
  size = 1;
}

// Reads up to `want` bytes; a file that shrank meanwhile leaves zeros.
void readAll(int fd, std::uint8_t* into, std::size_t want) {
  std::size_t done = 0;
  while (done < want) {
    const ssize_t n = ::read(fd, into + done, want - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
}

// Why a file of this status is not sent, or null when it is.
const char* refusalOf(const struct stat& status, std::int64_t limit) {
  if (!S_ISREG(status.st_mode)) return "not a regular file";
  if (static_cast<std::int64_t>(status.st_size) + 1 > limit) {
    return "larger than one command carries";
  }
  return nullptr;
}

}  // namespace

FileRead classifyCommandFile(const std::string& path, std::int64_t limit, const char*& reason) {
  struct stat status {};
  reason = nullptr;
  if (::stat(path.c_str(), &status) != 0) return FileRead::CannotOpen;
  reason = refusalOf(status, limit);
  return reason != nullptr ? FileRead::Refused : FileRead::Read;
}

FileRead readCommandFile(const std::string& path, std::vector<std::uint8_t>& data,
                         std::int32_t& size, std::int64_t limit) {
  singleZero(data, size);
  // Asked before opening: opening a device or a pipe may block or act.
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return FileRead::CannotOpen;
  if (!S_ISREG(status.st_mode)) {
    refuse(path, "not a regular file");
    return FileRead::Refused;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return FileRead::CannotOpen;
  // The file may have been replaced between the two looks.
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(fd);
    refuse(path, "not a regular file");
    return FileRead::Refused;
  }
  if (const char* reason = refusalOf(status, limit)) {
    ::close(fd);
    refuse(path, reason);
    return FileRead::Refused;
  }
  const std::int64_t bytes = static_cast<std::int64_t>(status.st_size);
  const auto total = static_cast<std::size_t>(bytes) + 1;
  if (data.size() < total) data.resize(total);
  std::fill(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(total), 0);
  readAll(fd, data.data(), static_cast<std::size_t>(bytes));
  size = static_cast<std::int32_t>(total);
  printMillisecondPrefix();
  std::printf("Reading file: %s\n", path.c_str());
  ::close(fd);
  return FileRead::Read;
}
