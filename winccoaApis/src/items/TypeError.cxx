/*
 * Turns an element's format mismatch into one line of text and hands it out at most once per
 * element slot. The slot's flag is tested and set first, then the text is built and goes either to
 * the installed capture sink or to the log.
 */
#include "items/TypeError.hxx"

#include <cctype>
#include <cstdio>
#include <utility>

#include "base/Log.hxx"
#include "items/ElementSlot.hxx"
#include "items/Format.hxx"

namespace {

// An empty std::function stands for "no capture", which is what reportTypeError tests.
TypeErrorCapture::Sink& capturing() {
  static TypeErrorCapture::Sink sink;
  return sink;
}

// The letter comes from a format text of the entry or the name server: shown
// as it is only when printable.
std::string letterText(char letter) {
  if (letter == '\0') return "";
  if (std::isprint(static_cast<unsigned char>(letter))) return std::string(1, letter);
  char text[8] = "";
  // The cast keeps a negative char from being sign-extended: byte 0xe9 gives the four characters
  // \xe9, within text[8].
  std::snprintf(text, sizeof text, "\\x%02x", static_cast<unsigned char>(letter));
  return text;
}

}  // namespace

std::string typeErrorText(const char* elementName, std::int32_t typeCode, char letter, int kind) {
  const std::string name = elementName ? elementName : "";
  const std::string type = typeName(typeCode);
  switch (kind) {
    case TYPE_ERROR_WRONG_TYPE:
      return name + ": Wrong type, expected " + type + " received '" + letterText(letter) + "'";
    case TYPE_ERROR_DYNAMIC_NOT_AT_END:
      return name + ": Dynamic item must be at the end (" + type + ")";
    case TYPE_ERROR_NOT_IMPLEMENTED:
      return name + ": PVSS Data Type Not Implemented (" + type + ")";
    default:
      return name + ": PVSS Size/Type Mismatch (" + type + ")";
  }
}

bool reportTypeError(ElementSlot& slot, const char* elementName, std::int32_t typeCode, char letter,
                     int kind) {
  if (slot.typeErrorReported != 0) return false;
  // Set ahead of both ways out, so a captured message uses up the element's one report too.
  slot.typeErrorReported = 1;
  const std::string text = typeErrorText(elementName, typeCode, letter, kind);
  if (capturing()) {
    capturing()(text);
    return true;
  }
  logReport("%s", text.c_str());
  return true;
}

TypeErrorCapture::TypeErrorCapture(Sink sink) { capturing() = std::move(sink); }

TypeErrorCapture::~TypeErrorCapture() { capturing() = nullptr; }
