// Every row of the table of element types, under every letter: the rules a
// row must keep so that what one bridge builds and sends another reads back,
// and so that the decoder always moves on. (A letters text that is not well
// formed does not compile.)
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "items/ElementType.hxx"
#include "items/Format.hxx"
#include "platform/Tav.hxx"

namespace {

// The letters of the format grammar, letters nobody uses, and no letter.
constexpr char kLetters[] = {'\0', 'C', 'S', 'I', 'F', 'X', 'D', 'L', 'Z', '*', ' '};

// The letter of a built format item ("I:1" -> 'I'), 0 for none.
char builtLetter(const ElementType& row) { return row.formatItem[0]; }

// Whether the decoder takes the letter without a message.
bool received(const ElementType& row, char letter) {
  return letter != '\0' && std::strchr(row.receiveLetters, letter) != nullptr;
}

TEST(ElementTypeTable, RowsAreInCodeOrderWithNamesOfTheirOwn) {
  std::set<std::string> names;
  for (std::int32_t code = 0; code < elementTypeCount(); ++code) {
    const ElementType* row = elementType(code);
    ASSERT_NE(row, nullptr) << code;
    EXPECT_STREQ(typeName(code), row->name);
    EXPECT_TRUE(names.insert(row->name).second) << row->name;
    if (row->elementType >= 0) {
      EXPECT_EQ(codeForElementType(row->elementType), code) << row->name;
    }
    EXPECT_EQ(codeForAttributeType(row->attributeType), code) << row->name;
  }
  EXPECT_EQ(elementType(-1), nullptr);
  EXPECT_EQ(elementType(elementTypeCount()), nullptr);
}

// The decoder divides what is left by an entry's width, the sender lays out
// entries one by one: no letter may give an array entries of no width.
TEST(ElementTypeTable, ArrayEntriesHaveAWidthUnderEveryLetter) {
  for (std::int32_t code = 0; code < elementTypeCount(); ++code) {
    const ElementType& row = *elementType(code);
    if (row.group != TypeGroup::Array) continue;
    for (char letter : kLetters) {
      EXPECT_GT(row.reads.of(letter).width, 0) << row.name << " '" << letter << "'";
      EXPECT_GT(row.sendWidths.of(letter), 0) << row.name << " '" << letter << "'";
      if (row.commandWidths.lists(letter)) {
        EXPECT_GT(row.commandWidths.of(letter), 0) << row.name << " '" << letter << "'";
      }
    }
  }
}

// Where a row names a format letter's width, it is the width of one unit of
// that letter on the wire (the Tav library's one list of them); what a row
// gives every other letter ('*') is the type's own.
TEST(ElementTypeTable, ListedLettersHaveTheirUnitWidth) {
  for (std::int32_t code = 0; code < elementTypeCount(); ++code) {
    const ElementType& row = *elementType(code);
    for (char letter : kLetters) {
      const auto unit = static_cast<std::int32_t>(tav_format_unit_width(letter));
      const std::string where = std::string(row.name) + " '" + letter + "'";
      if (row.sendWidths.lists(letter)) {
        EXPECT_EQ(row.sendWidths.of(letter), unit) << where;
      }
      if (row.commandWidths.lists(letter)) {
        EXPECT_EQ(row.commandWidths.of(letter), unit) << where;
      }
      if (row.reads.table.lists(letter) && row.reads.of(letter).kind != 't') {
        EXPECT_EQ(row.reads.of(letter).width, unit) << where;
      }
    }
  }
}

// A letter given as text is parsed into the queued form, a floating-point
// field can only be queued as one, and only a letter the decoder refuses
// passes its field over. (Texts are read whole, without reads.)
TEST(ElementTypeTable, ReadsFitTheQueuedForm) {
  for (std::int32_t code = 0; code < elementTypeCount(); ++code) {
    const ElementType& row = *elementType(code);
    if (row.group != TypeGroup::Scalar && row.group != TypeGroup::Array) continue;
    for (char letter : kLetters) {
      const WireRead read = row.reads.of(letter);
      const std::string where = std::string(row.name) + " '" + letter + "'";
      if (read.kind == 't') {
        EXPECT_TRUE(row.queued == QueuedForm::I32 || row.queued == QueuedForm::I64 ||
                    row.queued == QueuedForm::F64)
            << where;
        EXPECT_EQ(row.group, TypeGroup::Scalar) << where;
      }
      if (read.kind == 'r') {
        EXPECT_EQ(row.queued, QueuedForm::F64) << where;
      }
      if (read.kind == '-') {
        EXPECT_FALSE(received(row, letter)) << where;
      }
    }
  }
}

// The format a bridge builds from its own element types is one that its
// commands and its decoder take without a message, and under it a value
// takes the same bytes whether published, sent as a command or read.
TEST(ElementTypeTable, TheBuiltFormatIsTakenAlikeOnEverySide) {
  for (std::int32_t code = 0; code < elementTypeCount(); ++code) {
    const ElementType& row = *elementType(code);
    const char letter = builtLetter(row);
    if (letter == '\0') {
      EXPECT_EQ(row.group, TypeGroup::None) << row.name;
      continue;
    }
    EXPECT_TRUE(row.commandWidths.lists(letter)) << row.name;
    EXPECT_TRUE(received(row, letter)) << row.name;
    if (row.group == TypeGroup::Text) continue;
    const std::int32_t width = row.sendWidths.of(letter);
    EXPECT_EQ(row.commandWidths.of(letter), width) << row.name;
    EXPECT_EQ(row.reads.of(letter).width, width) << row.name;
  }
}

// What is received is written: every carried type has its write.
TEST(ElementTypeTable, EveryCarriedTypeIsWritten) {
  for (std::int32_t code = 0; code < elementTypeCount(); ++code) {
    const ElementType& row = *elementType(code);
    EXPECT_EQ(row.write != nullptr, row.group != TypeGroup::None) << row.name;
    EXPECT_EQ(row.queued != QueuedForm::None, row.group != TypeGroup::None) << row.name;
  }
}

}  // namespace
