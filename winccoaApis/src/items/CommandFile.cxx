#include "items/CommandFile.hxx"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "base/Log.hxx"

namespace {

void refuse(const std::string& path, const char* reason) {
  logReportMs("File not sent: %s (%s)", path.c_str(), reason);
}

void singleZero(std::vector<std::uint8_t>& data, std::int32_t& size) {
  if (data.empty()) data.resize(1);
  data[0] = 0;
  size = 1;
}

// One read(2), again when a signal interrupted it; 0 at the end and on errors.
std::size_t readSome(int fd, std::uint8_t* into, std::size_t want) {
  while (true) {
    const ssize_t n = ::read(fd, into, want);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return 0;
  }
}

// Reads to the end of the file into data (with room for a zero after it):
// the size from the file's status is only a first guess, since some files
// (those of /proc) report 0 and others grow meanwhile. nullopt when the file
// holds more than `most` bytes.
std::optional<std::size_t> readToEnd(int fd, std::vector<std::uint8_t>& data, std::size_t guess,
                                     std::size_t most) {
  constexpr std::size_t kFirstRoom = 4096;
  std::size_t done = 0;
  std::size_t room = std::min(std::max(guess, kFirstRoom), most);
  while (true) {
    if (done == room) {
      if (room == most) {
        std::uint8_t beyond = 0;
        if (readSome(fd, &beyond, 1) > 0) return std::nullopt;
        return done;
      }
      room = std::min(room * 2, most);
    }
    if (data.size() < room + 1) data.resize(room + 1);
    const std::size_t n = readSome(fd, data.data() + done, room - done);
    if (n == 0) return done;
    done += n;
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
  // Refused before reading when its status already tells.
  if (const char* reason = refusalOf(status, limit)) {
    ::close(fd);
    refuse(path, reason);
    return FileRead::Refused;
  }
  const auto bytes = static_cast<std::int64_t>(status.st_size);
  const auto most = static_cast<std::size_t>(std::max<std::int64_t>(limit - 1, 0));
  const std::optional<std::size_t> got =
      readToEnd(fd, data, static_cast<std::size_t>(std::max<std::int64_t>(bytes, 0)), most);
  if (!got) {
    ::close(fd);
    singleZero(data, size);
    refuse(path, "larger than one command carries");
    return FileRead::Refused;
  }
  data[*got] = 0;
  size = static_cast<std::int32_t>(*got + 1);
  logReportMs("Reading file: %s", path.c_str());
  ::close(fd);
  return FileRead::Read;
}
