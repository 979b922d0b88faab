/*
 * Writes the log line for an element whose data or format does not fit its type, and keeps that
 * element quiet afterwards. The slot's flag is tested and set before printing, so a caller may
 * report on every decode and learn from the result whether a line came out.
 */
#include "items/TypeError.hxx"

#include <cctype>
#include <cstdio>

#include "items/ElementSlot.hxx"
#include "items/Format.hxx"
#include "shell/Log.hxx"

bool reportTypeError(ElementSlot& slot, const char* elementName, std::int32_t typeCode, char letter,
                     int kind) {
  if (slot.typeErrorReported != 0) return false;
  slot.typeErrorReported = 1;
  // A null name prints as empty, since passing null to %s is undefined.
  const char* name = elementName ? elementName : "";
  const char* type = typeName(typeCode);
  printLogPrefix();
  switch (kind) {
    case TYPE_ERROR_WRONG_TYPE:
      // The letter comes from a format text of the entry or the name
      // server: shown as it is only when printable.
      if (letter == '\0') {
        // Printing letter 0 with %c would put a zero byte in the log.
        std::printf("%s: Wrong type, expected %s received ''\n", name, type);
      } else if (std::isprint(static_cast<unsigned char>(letter))) {
        std::printf("%s: Wrong type, expected %s received '%c'\n", name, type, letter);
      } else {
        // An unprintable letter such as 7 appears as '\x07'; the cast stops a negative char from
        // widening to more digits.
        std::printf("%s: Wrong type, expected %s received '\\x%02x'\n", name, type,
                    static_cast<unsigned char>(letter));
      }
      break;
    case TYPE_ERROR_DYNAMIC_NOT_AT_END:
      std::printf("%s: Dynamic item must be at the end (%s)\n", name, type);
      break;
    case TYPE_ERROR_NOT_IMPLEMENTED:
      std::printf("%s: PVSS Data Type Not Implemented (%s)\n", name, type);
      break;
    default:
      std::printf("%s: PVSS Size/Type Mismatch (%s)\n", name, type);
      break;
  }
  return true;
}
