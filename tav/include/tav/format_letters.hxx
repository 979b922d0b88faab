#pragma once
// The letters of a Tav format text and the width of one unit of each on the
// wire: the one list that every reader and writer of formats takes them from
// (the library's users, the tool and the console through tav_format, the
// bridge's configuration check through its platform door). Header-only and
// plain computation, so a check or a decoder needs nothing else of the
// library to read it.
//
//   C 1 byte, S 16-bit, I (and L, read as I) 32-bit, X 64-bit integers,
//   F 32-bit, D 64-bit floating point.

#include <cstddef>

// Bytes of one unit of `letter`; 0 for a character that is no format letter.
constexpr std::size_t tav_format_unit_width(char letter) noexcept {
  switch (letter) {
    case 'C':
      return 1;
    case 'S':
      return 2;
    case 'I':
    case 'L':
    case 'F':
      return 4;
    case 'X':
    case 'D':
      return 8;
    default:
      return 0;
  }
}
