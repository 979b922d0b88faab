#pragma once
// The format messages of an element: data or a format that does not fit the
// element's type. Each element reports at most one of them in its lifetime,
// so a wrong format on a busy item costs one log line per element, not one
// per value. Used by the decoder of received data and by the command sizing.
//
// Thread contract: under the Tav lock (the slot's flag is item state).

#include <cstdint>
#include <functional>
#include <string>

class ElementSlot;

enum TypeErrorKind : int {
  TYPE_ERROR_WRONG_TYPE = 0,          // a letter the type does not take
  TYPE_ERROR_DYNAMIC_NOT_AT_END = 1,  // a count-less item that is not the last
  TYPE_ERROR_NOT_IMPLEMENTED = 2,     // a type code without a layout
  TYPE_ERROR_SIZE_TYPE_MISMATCH = 3,  // format items left after the last element
};

// Prints the message of `kind` for the element once (after the log prefix)
// and sets the slot's typeErrorReported; does nothing when it is set already.
// A letter 0 (no format item at all) is shown as an empty quote, so no zero
// byte reaches the log. True when a message was printed (or captured).
bool reportTypeError(ElementSlot& slot, const char* elementName, std::int32_t typeCode, char letter,
                     int kind);

// The text of that message, without the log prefix and the line end.
std::string typeErrorText(const char* elementName, std::int32_t typeCode, char letter, int kind);

// While one lives, reportTypeError hands its texts to `sink` instead of the
// log: a check of the configuration runs the sizing that sends commands and
// collects what it would print. One at a time, on the thread that reports.
class TypeErrorCapture {
 public:
  using Sink = std::function<void(const std::string& text)>;
  explicit TypeErrorCapture(Sink sink);
  ~TypeErrorCapture();
  TypeErrorCapture(const TypeErrorCapture&) = delete;
  TypeErrorCapture& operator=(const TypeErrorCapture&) = delete;
};
