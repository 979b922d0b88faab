#pragma once
// The byte layout of a client command: how many bytes each element gives
// (sized by the receiving server's format text) and the assembly of the
// command from the elements' sources.
//
// Thread contract: under the Tav lock (the sizing may set an element's
// typeErrorReported and print its message once). The sizing state belongs
// to one command: every command starts a fresh CommandCursor.

#include <cstdint>
#include <span>
#include <vector>

class ElementSlot;

// The most data one Tav frame carries after a command's name: a larger
// command would make the receiving side close the connection, and with it
// every other command and subscription to that server.
inline constexpr std::int64_t kMaxTavData = (std::int64_t{16} << 20) - 8192;

// The sizing's walk through a format text.
struct CommandCursor {
  explicit CommandCursor(const char* formatText) : cursor(formatText) {}
  const char* cursor;           // the next item; null when there is no format
  char letter = 0;              // the letter of the item read last
  std::int32_t repeatLeft = 0;  // further scalar elements the last item's count covers
};

// The bytes that one element of type code typeCode, whose source holds
// valueLength bytes, contributes to the command; reads format items from
// cursor. A format that does not fit the element prints its message once per
// element (slot) and gives the sizes of the command layout table: 0 bytes,
// or the source length for an array without count. Never negative.
std::int32_t commandFieldSize(std::int32_t typeCode, const char* elementName,
                              std::int32_t valueLength, CommandCursor& cursor, ElementSlot& slot);

// One element of a command being laid out.
struct CommandElement {
  std::int32_t typeCode = 0;
  const char* name = "";
  const std::uint8_t* source = nullptr;  // the value (or file contents) to send
  std::int32_t sourceSize = 0;
  ElementSlot* slot = nullptr;  // where its format message is noted
  std::int32_t fieldSize = 0;   // set by sizeCommand
};

// Sizes every element with commandFieldSize, in order, from the start of
// formatText (null: no format) and returns the total. The total may exceed
// what can be sent; callers compare it with kMaxTavData.
std::int64_t sizeCommand(const char* formatText, std::span<CommandElement> elements);

// Writes the fields back to back into out (resized to at least the total;
// it never shrinks): the first fieldSize bytes of each source, zero bytes
// where a source is shorter than its field. Nothing is read outside a
// source. Returns the total.
std::int64_t assembleCommand(std::span<const CommandElement> elements,
                             std::vector<std::uint8_t>& out);
