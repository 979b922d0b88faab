// The Variables the typed setters build from plain values.
#include <gtest/gtest.h>

#include "dpaccess/ValueBuild.hxx"

namespace {

// Views the built Variable as its concrete class. The cast is unchecked, so V must be the class
// that was really built. The reference lasts only as long as the pointer; a temporary passed here
// lives to the end of the full expression, so the value is read at once.
template <typename V>
const V& as(const std::unique_ptr<Variable>& v) {
  return static_cast<const V&>(*v);
}

TEST(ScalarVariables, EachKindItsClass) {
  EXPECT_EQ(as<TextVar>(toVariable("abc")).getString(), "abc");
  EXPECT_EQ(as<TextVar>(toVariable(static_cast<const char*>(nullptr))).getString(), "");
  EXPECT_EQ(as<CharVar>(toVariable(CharValue{200})).getValue(), 200);
  EXPECT_EQ(as<IntegerVar>(toVariable(std::int32_t{-3})).getValue(), -3);
  // 4000000000 is above 2147483647, so a detour through a signed 32-bit number would show.
  EXPECT_EQ(as<UIntegerVar>(toVariable(std::uint32_t{4000000000u})).getValue(), 4000000000u);
  EXPECT_EQ(toVariable(1.5f)->isA(), FLOAT_VAR);
  EXPECT_DOUBLE_EQ(as<FloatVar>(toVariable(1.5f)).getValue(), 1.5);
  EXPECT_DOUBLE_EQ(as<FloatVar>(toVariable(2.25)).getValue(), 2.25);
  EXPECT_EQ(as<Bit32Var>(toVariable(Bit32Value{0x80000001u})).getValue(), 0x80000001u);
  EXPECT_EQ(as<Bit64Var>(toVariable(Bit64Value{1ull << 63})).getValue(), 1ull << 63);
  // Minus one shifted by 40 is -1099511627776, which does not fit 32 bits, so a narrowing on the
  // way is caught.
  EXPECT_EQ(as<LongVar>(toVariable(std::int64_t{-1} << 40)).getValue(), std::int64_t{-1} << 40);
  EXPECT_EQ(as<ULongVar>(toVariable(std::uint64_t{1} << 60)).getValue(), std::uint64_t{1} << 60);
  EXPECT_EQ(as<TimeVar>(toVariable(TimeValue{1700000000})).getValue(), PVSSTime(1700000000, 0));
}

// The scalar setter looks at the lowest bit: 2 is binary 10 and gives false, 3 is binary 11 and
// gives true. bitFromAnyByte tests for nonzero instead, so the same 2 gives true there.
TEST(ScalarVariables, BitTakesBitZeroButAttributeFormAnyByte) {
  EXPECT_FALSE(as<BitVar>(toVariable(BitValue{2})).getValue());
  EXPECT_TRUE(as<BitVar>(toVariable(BitValue{3})).getValue());
  EXPECT_TRUE(as<BitVar>(bitFromAnyByte(BitValue{2})).getValue());
  EXPECT_FALSE(as<BitVar>(bitFromAnyByte(BitValue{0})).getValue());
}

TEST(ScalarVariables, CurrentTimeIsNow) {
  auto before = PVSSTime::now().getSeconds();
  auto t = as<TimeVar>(toVariable(CurrentTime{})).getValue().getSeconds();
  EXPECT_GE(t, before);
  EXPECT_LE(t, PVSSTime::now().getSeconds());
}

TEST(DynVariables, EntriesInOrderOfTheirKind) {
  const char* texts[] = {"a", "b"};
  auto dt = toVariable(DynText{texts, 2});
  ASSERT_EQ(dt->isA(), DYN_VAR);
  auto& d = static_cast<DynVar&>(*dt);
  EXPECT_EQ(d.getDeclaredType(), DYN_VAR);
  ASSERT_EQ(d.getArrayLength(), 2u);
  EXPECT_EQ(static_cast<TextVar*>(d.getAt(1))->getString(), "b");

  // Entries follow the nonzero rule, unlike the scalar: the 2 at index 1 reads as true.
  std::uint8_t bits[] = {0, 2, 1};
  auto db = toVariable(DynBit{bits, 3});
  auto& b = static_cast<DynVar&>(*db);
  EXPECT_FALSE(static_cast<BitVar*>(b.getAt(0))->getValue());
  EXPECT_TRUE(static_cast<BitVar*>(b.getAt(1))->getValue());

  std::int64_t times[] = {5};
  auto tm = toVariable(DynTime{times, 1});
  EXPECT_EQ(static_cast<TimeVar*>(static_cast<DynVar&>(*tm).getAt(0))->getValue(), PVSSTime(5, 0));

  float floats[] = {0.5f};
  auto df = toVariable(DynFloat{floats, 1});
  EXPECT_EQ(static_cast<DynVar&>(*df).getAt(0)->isA(), FLOAT_VAR);
  std::uint32_t b32[] = {7};
  EXPECT_EQ(static_cast<DynVar&>(*toVariable(DynBit32{b32, 1})).getAt(0)->isA(), BIT32_VAR);
  EXPECT_EQ(static_cast<DynVar&>(*toVariable(DynUInt{b32, 1})).getAt(0)->isA(), UINTEGER_VAR);
}

TEST(DynVariables, CountZeroGivesAnEmptyDynWithOrWithoutTheRule) {
  // The array holds one entry, so a length of 0 can only come from the count.
  std::int32_t none[] = {1};
  for (bool rule : {true, false}) {
    auto v = toVariable(DynInt{none, 0}, rule);
    ASSERT_EQ(v->isA(), DYN_VAR);
    EXPECT_EQ(static_cast<DynVar&>(*v).getArrayLength(), 0u);
  }
  // A null array gives no entries although its count says 3; the null array with count -1 below
  // ends the same way.
  auto n = toVariable(DynText{nullptr, 3});
  EXPECT_EQ(static_cast<DynVar&>(*n).getArrayLength(), 0u);
  auto neg = toVariable(DynLong{nullptr, -1});
  EXPECT_EQ(static_cast<DynVar&>(*neg).getArrayLength(), 0u);
}

}  // namespace
