#pragma once
// File mode of client commands: the last String element names a file whose
// contents go out as its field.
//
// Opening the named file is the feature, but it runs on the main loop and
// must neither block it nor exhaust memory: only regular files are read (a
// device, a pipe or a socket may never end or may block on opening), and
// only when their contents fit one command. Anything else is refused with
// one log line and sent like a file that cannot be opened: one zero byte.
//
// Thread contract: main thread, under the Tav lock (it fills item state).

#include <cstdint>
#include <string>
#include <vector>

enum class FileRead {
  Read,        // contents and a trailing zero
  CannotOpen,  // one zero byte, nothing printed
  Refused,     // one zero byte and one log line
};

// Reads the file at path into data (grows, never shrinks) and sets size to
// the bytes that count: the file's size from its status plus one zero byte,
// or 1 for a single zero byte. Files whose size + 1 exceeds limit are
// refused. Prints the "Reading file: " line (with milliseconds in its
// prefix) when it reads.
FileRead readCommandFile(const std::string& path, std::vector<std::uint8_t>& data,
                         std::int32_t& size, std::int64_t limit);

// What readCommandFile would do with the file at path now, from its status
// alone (nothing is opened): CannotOpen, Refused with the reason of its log
// line in reason, or Read. Any thread.
FileRead classifyCommandFile(const std::string& path, std::int64_t limit, const char*& reason);
