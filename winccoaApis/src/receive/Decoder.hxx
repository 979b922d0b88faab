#pragma once
// The decoder of Tav data: splits one received buffer, element by element,
// by the publisher's format text and each element's type code into the value
// forms that the write pass writes (one 32-bit integer for an Int, n doubles
// for a DynFloat, texts with their terminators for a DynString, ...).
//
// decodeField is pure computation on its arguments and the decoder state; it
// never reads outside [data, data + remaining), whatever the format claims:
// a fixed field that does not fit is skipped, an array is cut to the entries
// that fit, a text without terminator ends at the end of the data.
//
// Thread contract: the one process-wide DecoderState is used under the Tav
// lock only (the library's handlers and the periodic work hold it), so two
// buffers are never decoded at the same time.

#include <cstdint>
#include <optional>
#include <vector>

#include "items/TypeError.hxx"

// The format item in force: its letter (0 for none) and how many more scalar
// elements may continue it without taking a new one. Kept from element to
// element and from buffer to buffer; firstElement clears repeatLeft.
struct DecoderState {
  char currentLetter = 0;
  std::int32_t repeatLeft = 0;
};

// The process-wide state (under the Tav lock).
DecoderState& decoderState();

struct TypeError {
  int kind;  // TypeErrorKind
  char letter;
};

// What one element took from the buffer.
struct DecodedField {
  std::int32_t consumed = 0;       // bytes of the buffer the element used
  bool hasValue = false;           // a value is in `out`
  std::int32_t count = 0;          // entries of a dynamic value
  std::optional<TypeError> error;  // the first problem met (one message per element)
};

// Decodes one element of type code `type` from `remaining` bytes at `data`
// (remaining <= 0 reads nothing). `cursor` is the position in the format
// text, null for a buffer without one; it moves past the items taken. The
// value's bytes, in the queued form of its type code, replace `out`.
DecodedField decodeField(DecoderState& state, std::int32_t type, const std::uint8_t* data,
                         std::int32_t remaining, const char*& cursor, bool firstElement,
                         std::vector<std::uint8_t>& out);
