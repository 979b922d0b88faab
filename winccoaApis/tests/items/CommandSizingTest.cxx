// Sizing and assembly of client commands by the receiving server's format.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "items/CommandSizing.hxx"
#include "items/ElementSlot.hxx"
#include "items/Format.hxx"

namespace {

// One element of a command as the sizing sees it: no bytes, only how many its source holds.
struct Element {
  std::int32_t code;
  std::int32_t length;  // source length
};

struct SizingCase {
  const char* what;
  const char* format;  // null: none
  std::vector<Element> elements;
  std::vector<std::int32_t> sizes;
  std::vector<int> reported;  // typeErrorReported per element
};

// Sizes the elements as one command and returns the sizes; the slots keep
// what was reported.
std::vector<std::int32_t> sizeAll(const char* format, const std::vector<Element>& elements,
                                  std::vector<std::unique_ptr<ElementSlot>>& slots) {
  std::vector<CommandElement> fields;
  for (const auto& e : elements) {
    // Each slot is a heap object of its own, so the raw pointer kept in its field stays valid
    // while the vector grows.
    slots.push_back(std::make_unique<ElementSlot>());
    CommandElement field;
    field.typeCode = e.code;
    field.name = "System1:dp.el";
    field.sourceSize = e.length;
    field.slot = slots.back().get();
    fields.push_back(field);
  }
  // Refused types print a message, which is not of interest here. gtest allows one stdout capturer
  // at a time, so each capture has to be ended before the next begins.
  testing::internal::CaptureStdout();
  sizeCommand(format, fields);
  testing::internal::GetCapturedStdout();
  std::vector<std::int32_t> sizes;
  for (const auto& f : fields) sizes.push_back(f.fieldSize);
  return sizes;
}

// A size follows from the type and the format item together. When an Int and a DynInt share I:3,
// the Int takes one entry and the two left give the DynInt 2 * 4 = 8 of its 40 bytes. A DynFloat
// under D:2 gets 2 * 8 = 16 though its source has 8, and 2147483647 entries of 8 bytes stop at
// 2147483647, the largest 32-bit signed value.
TEST(CommandFieldSize, EveryCodeAndLetter) {
  // Where a size is 0, a refused letter or type is reported, but a missing, empty or used-up
  // format is not.
  const std::vector<SizingCase> cases = {
      {"three Ints share I:3, then a Float",
       "I:3;F:1",
       {{TYPE_INT, 4}, {TYPE_INT, 4}, {TYPE_INT, 4}, {TYPE_FLOAT, 4}},
       {4, 4, 4, 4},
       {0, 0, 0, 0}},
      {"Int under S sends two bytes", "S:1", {{TYPE_INT, 4}}, {2}, {0}},
      {"Int under X", "X:1", {{TYPE_INT, 4}}, {8}, {0}},
      {"Int under C is refused", "C:1", {{TYPE_INT, 4}}, {0}, {1}},
      {"Int under F is refused", "F:1", {{TYPE_INT, 4}}, {0}, {1}},
      {"L reads as I", "L:1", {{TYPE_UINT, 4}}, {4}, {0}},
      {"Time, Long, ULong like Int",
       "I:1;X:1;S:1",
       {{TYPE_TIME, 4}, {TYPE_LONG, 8}, {TYPE_ULONG, 8}},
       {4, 8, 2},
       {0, 0, 0}},
      {"Char under C", "C:1", {{TYPE_CHAR, 1}}, {1}, {0}},
      {"Char under I still sends its byte", "I:1", {{TYPE_CHAR, 1}}, {1}, {1}},
      {"Bool under C, S, I",
       "C:1;S:1;I:1",
       {{TYPE_BOOL, 4}, {TYPE_BOOL, 4}, {TYPE_BOOL, 4}},
       {1, 2, 4},
       {0, 0, 0}},
      {"Bool under X is refused", "X:1", {{TYPE_BOOL, 4}}, {0}, {1}},
      {"Bitfield under I only",
       "I:1;S:1",
       {{TYPE_BITFIELD, 4}, {TYPE_BITFIELD, 4}},
       {4, 0},
       {0, 1}},
      {"Bitfield64 under I and X",
       "I:1;X:1;C:1",
       {{TYPE_BITFIELD64, 8}, {TYPE_BITFIELD64, 8}, {TYPE_BITFIELD64, 8}},
       {4, 8, 0},
       {0, 0, 1}},
      {"a Float stored as 32 bits sends 8 under D", "D:1", {{TYPE_FLOAT, 4}}, {8}, {0}},
      {"Float under I is refused", "I:1", {{TYPE_FLOAT, 4}}, {0}, {1}},
      {"String takes the count", "C:10", {{TYPE_STRING, 4}}, {10}, {0}},
      {"String without count sends its source", "C", {{TYPE_STRING, 6}}, {6}, {0}},
      {"String under I still sends", "I", {{TYPE_STRING, 6}}, {6}, {1}},
      {"String does not use the repeat count",
       "I:2;C:3",
       {{TYPE_INT, 4}, {TYPE_STRING, 9}, {TYPE_INT, 4}},
       {4, 3, 0},
       {0, 0, 1}},
      {"DynString without count looks ahead", "C:0;I:1", {{TYPE_DYN_STRING, 7}}, {7}, {1}},
      {"DynString with count", "C:5", {{TYPE_DYN_STRING, 7}}, {5}, {0}},
      {"Int then DynInt takes all its entries",
       "I:1;I",
       {{TYPE_INT, 4}, {TYPE_DYN_INT, 20}},
       {4, 20},
       {0, 0}},
      {"DynInt under I:0 before another item",
       "I:0;I:1",
       {{TYPE_DYN_INT, 12}, {TYPE_INT, 4}},
       {12, 4},
       {1, 0}},
      {"a count-less item ends at its ';': the next is reported as for I:0",
       "I;I:1",
       {{TYPE_DYN_INT, 12}, {TYPE_INT, 4}},
       {12, 4},
       {1, 0}},
      {"DynInt with count", "I:3", {{TYPE_DYN_INT, 20}}, {12}, {0}},
      {"DynInt under X still counts 4 bytes", "X:2", {{TYPE_DYN_INT, 8}}, {8}, {1}},
      {"DynInt continues a repeated item",
       "I:3",
       {{TYPE_INT, 4}, {TYPE_DYN_INT, 40}},
       {4, 8},
       {0, 0}},
      {"DynUInt, DynTime, BynBitfield by four",
       "I:2;I:1;I:3",
       {{TYPE_DYN_UINT, 4}, {TYPE_DYN_TIME, 4}, {TYPE_DYN_BITFIELD, 4}},
       {8, 4, 12},
       {0, 0, 0}},
      {"DynChar takes the count whatever the letter", "I:5", {{TYPE_DYN_CHAR, 2}}, {5}, {1}},
      {"DynBool under C, S, I",
       "C:2;S:2;I:2",
       {{TYPE_DYN_BOOL, 8}, {TYPE_DYN_BOOL, 8}, {TYPE_DYN_BOOL, 8}},
       {2, 4, 8},
       {0, 0, 0}},
      {"DynBool under F is refused", "F:2", {{TYPE_DYN_BOOL, 8}}, {0}, {1}},
      {"DynFloat under F and D",
       "F:2;D:2",
       {{TYPE_DYN_FLOAT, 8}, {TYPE_DYN_FLOAT, 8}},
       {8, 16},
       {0, 0}},
      {"DynFloat without count sends its source whatever the letter",
       "I",
       {{TYPE_DYN_FLOAT, 12}},
       {12},
       {1}},
      {"DynLong, DynULong, BynBitfield64 under I and X",
       "I:2;X:2;S:2",
       {{TYPE_DYN_LONG, 16}, {TYPE_DYN_ULONG, 16}, {TYPE_DYN_BITFIELD64, 16}},
       {8, 16, 0},
       {0, 0, 1}},
      {"LangString has no layout", "C", {{TYPE_LANG_STRING, 5}}, {0}, {1}},
      {"a code outside the table", "I:1", {{40, 4}}, {0}, {1}},
      {"no format sends nothing", nullptr, {{TYPE_INT, 4}, {TYPE_STRING, 3}}, {0, 0}, {0, 0}},
      {"an exhausted format sends nothing more",
       "I:1",
       {{TYPE_INT, 4}, {TYPE_INT, 4}},
       {4, 0},
       {0, 0}},
      {"an empty format", "", {{TYPE_INT, 4}}, {0}, {0}},
      {"a count far beyond the data", "C:2147483647", {{TYPE_STRING, 3}}, {2147483647}, {0}},
      {"an entry count past 32 bits saturates",
       "X:2147483647",
       {{TYPE_DYN_LONG, 8}},
       {2147483647},
       {0}},
  };
  for (const auto& c : cases) {
    // New for each case, because a slot keeps typeErrorReported once it is set and would carry it
    // into the next row.
    std::vector<std::unique_ptr<ElementSlot>> slots;
    EXPECT_EQ(sizeAll(c.format, c.elements, slots), c.sizes) << c.what;
    std::vector<int> reported;
    for (const auto& s : slots) reported.push_back(s->typeErrorReported);
    EXPECT_EQ(reported, c.reported) << c.what;
  }
}

// If the second command went on where the first stopped, it would find one repetition left, and
// its second Int would get 0 as under an exhausted format.
TEST(CommandFieldSize, EveryCommandStartsWithAFreshRepeatCount) {
  // I:3 on two Ints leaves one repetition over; the next command starts
  // from the format's start again.
  for (int command = 0; command < 2; ++command) {
    std::vector<std::unique_ptr<ElementSlot>> slots;
    EXPECT_EQ(sizeAll("I:3", {{TYPE_INT, 4}, {TYPE_INT, 4}}, slots),
              (std::vector<std::int32_t>{4, 4}));
  }
  ElementSlot slot;
  CommandCursor cursor("I:3");
  EXPECT_EQ(commandFieldSize(TYPE_INT, "a", 4, cursor, slot), 4);
  EXPECT_EQ(cursor.repeatLeft, 2);
}

// The slot remembers that its error was reported, so an element that is wrong in every command
// prints one message in all.
TEST(CommandFieldSize, MessagesNameTheElementOncePerElement) {
  struct Case {
    const char* format;
    std::int32_t code;
    const char* message;
  };
  // A DynInt under C:0;F:1 has both a wrong letter and an item behind it; its letter is what gets
  // reported. An unprintable letter is expected as escaped text, backslash and hex digits, not as
  // the raw byte.
  const std::vector<Case> cases = {
      {"C:1", TYPE_INT, "System1:dp.el: Wrong type, expected Int received 'C'\n"},
      {"I:0;I:1", TYPE_DYN_INT, "System1:dp.el: Dynamic item must be at the end (DynInt)\n"},
      // A count-less item ends at its ";", so the next one follows it.
      {"F;I:1", TYPE_DYN_FLOAT, "System1:dp.el: Dynamic item must be at the end (DynFloat)\n"},
      // DynFloat looks ahead before it tests its letter.
      {"I:0;F:1", TYPE_DYN_FLOAT, "System1:dp.el: Dynamic item must be at the end (DynFloat)\n"},
      {"C:0;F:1", TYPE_DYN_INT, "System1:dp.el: Wrong type, expected DynInt received 'C'\n"},
      {"C", TYPE_LANG_STRING, "System1:dp.el: PVSS Data Type Not Implemented (LangString)\n"},
      {"\x01:1", TYPE_INT, "System1:dp.el: Wrong type, expected Int received '\\x01'\n"},
  };
  for (const auto& c : cases) {
    ElementSlot slot;
    testing::internal::CaptureStdout();
    for (int command = 0; command < 3; ++command) {
      // A new cursor makes all three commands meet the same item and fail alike, so only the slot
      // can hold back the second and third message.
      CommandCursor cursor(c.format);
      commandFieldSize(c.code, "System1:dp.el", 8, cursor, slot);
    }
    const std::string out = testing::internal::GetCapturedStdout();
    if (c.message[0] == '\0') {
      EXPECT_EQ(out, "") << c.format;
      continue;
    }
    // The header has to open the output, with the message indented on a following line; a second
    // header past position 0 would mean that a later command printed again.
    EXPECT_EQ(out.find("PVSS00tav("), 0u) << out;
    EXPECT_NE(out.find(std::string("\n\t") + c.message), std::string::npos) << out;
    EXPECT_EQ(out.find("PVSS00tav(", 1), std::string::npos) << "reported twice: " << out;
  }
}

// The field sizes are set by hand, so this covers the copying apart from the sizing: 8 + 2 + 3 =
// 13 bytes.
TEST(AssembleCommand, FieldsBackToBackPaddedWithZerosNeverBeyondASource) {
  const std::vector<std::uint8_t> a = {1, 2, 3, 4};
  const std::vector<std::uint8_t> b = {9, 9, 9, 9, 9, 9};
  std::vector<CommandElement> fields(3);
  fields[0].source = a.data();
  fields[0].sourceSize = 4;
  fields[0].fieldSize = 8;  // a 32-bit value under D: four zero bytes follow
  fields[1].source = b.data();
  fields[1].sourceSize = 6;
  fields[1].fieldSize = 2;  // cut
  fields[2].source = nullptr;
  fields[2].sourceSize = 0;
  fields[2].fieldSize = 3;  // nothing to read: zeros
  // Longer than the command and filled with 0xee, so that padding left unwritten would show as
  // 0xee instead of zero.
  std::vector<std::uint8_t> out(40, 0xee);
  EXPECT_EQ(assembleCommand(fields, out), 13);
  // Four source bytes and four zeros, two of the six nines, then three zeros for the null source.
  // Bytes behind the returned total are not compared.
  EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.begin() + 13),
            (std::vector<std::uint8_t>{1, 2, 3, 4, 0, 0, 0, 0, 9, 9, 0, 0, 0}));
  // A caller must therefore take the command's length from the returned total and not from the
  // buffer's size.
  EXPECT_EQ(out.size(), 40u) << "the buffer never shrinks";
}

}  // namespace
