/*
 * Wraps plain C++ values in newly allocated platform Variables, which pass to the caller as
 * unique_ptr. The scalar overloads construct their Variable directly, while the dyn overloads all
 * run through one template, buildDyn, which calls the entry overload of the kind for one array
 * value after the other. The overload alone decides the platform type, so kinds with the same C++
 * representation stay apart only through their wrapper or tag. No state is kept between calls.
 */
#include "dpaccess/ValueBuild.hxx"

namespace {

// One dyn entry of each kind.
std::unique_ptr<Variable> entry(DynText, const char* v) { return std::make_unique<TextVar>(v); }
// Any non-zero byte gives true here, whereas the scalar BitValue overload looks at bit 0 only: a
// byte of 2 is true as a dyn entry and false as a scalar.
std::unique_ptr<Variable> entry(DynBit, std::uint8_t v) { return std::make_unique<BitVar>(v != 0); }
std::unique_ptr<Variable> entry(DynChar, std::uint8_t v) { return std::make_unique<CharVar>(v); }
std::unique_ptr<Variable> entry(DynInt, std::int32_t v) { return std::make_unique<IntegerVar>(v); }
std::unique_ptr<Variable> entry(DynUInt, std::uint32_t v) {
  return std::make_unique<UIntegerVar>(v);
}
std::unique_ptr<Variable> entry(DynFloat, float v) { return std::make_unique<FloatVar>(v); }
std::unique_ptr<Variable> entry(DynDouble, double v) { return std::make_unique<FloatVar>(v); }
std::unique_ptr<Variable> entry(DynBit32, std::uint32_t v) { return std::make_unique<Bit32Var>(v); }
std::unique_ptr<Variable> entry(DynBit64, std::uint64_t v) { return std::make_unique<Bit64Var>(v); }
std::unique_ptr<Variable> entry(DynLong, std::int64_t v) { return std::make_unique<LongVar>(v); }
std::unique_ptr<Variable> entry(DynULong, std::uint64_t v) { return std::make_unique<ULongVar>(v); }
std::unique_ptr<Variable> entry(DynTime, std::int64_t v) {
  return std::make_unique<TimeVar>(PVSSTime(v, 0));
}

// The argument is handed on to entry only for its type: DynBit and DynChar both carry bytes, but
// their tags 1 and 2 select BitVar and CharVar.
template <typename T, int Tag>
std::unique_ptr<Variable> buildDyn(DynArg<T, Tag> arg, bool emptyRule) {
  auto dyn = std::make_unique<DynVar>(DYN_VAR);
  // A null array counts as empty whatever its count says, so the loop below never reads through
  // it; a negative count takes the same way out.
  std::int32_t count = arg.values == nullptr ? 0 : arg.count;
  if (count <= 0) {
    // The appended entry gives the empty dyn its element kind on platforms
    // that take it from the first entry.
    if (emptyRule) {
      dyn->append(entry(arg, T{}));
      dyn->clear();
    }
    return dyn;
  }
  for (std::int32_t i = 0; i < count; ++i) dyn->append(entry(arg, arg.values[i]));
  return dyn;
}

}  // namespace

std::unique_ptr<Variable> toVariable(const char* text) { return std::make_unique<TextVar>(text); }
// Only bit 0 counts: 3 gives true, 2 gives false.
std::unique_ptr<Variable> toVariable(BitValue value) {
  return std::make_unique<BitVar>((value.byte & 1) != 0);
}
// Differs from the overload above for even non-zero bytes: 2 gives true here.
std::unique_ptr<Variable> bitFromAnyByte(BitValue value) {
  return std::make_unique<BitVar>(value.byte != 0);
}
std::unique_ptr<Variable> toVariable(CharValue value) {
  return std::make_unique<CharVar>(value.byte);
}
std::unique_ptr<Variable> toVariable(std::int32_t value) {
  return std::make_unique<IntegerVar>(value);
}
std::unique_ptr<Variable> toVariable(std::uint32_t value) {
  return std::make_unique<UIntegerVar>(value);
}
std::unique_ptr<Variable> toVariable(float value) { return std::make_unique<FloatVar>(value); }
std::unique_ptr<Variable> toVariable(double value) { return std::make_unique<FloatVar>(value); }
std::unique_ptr<Variable> toVariable(Bit32Value value) {
  return std::make_unique<Bit32Var>(value.bits);
}
std::unique_ptr<Variable> toVariable(Bit64Value value) {
  return std::make_unique<Bit64Var>(value.bits);
}
std::unique_ptr<Variable> toVariable(std::int64_t value) {
  return std::make_unique<LongVar>(value);
}
std::unique_ptr<Variable> toVariable(std::uint64_t value) {
  return std::make_unique<ULongVar>(value);
}
std::unique_ptr<Variable> toVariable(TimeValue value) {
  return std::make_unique<TimeVar>(PVSSTime(value.seconds, 0));
}
std::unique_ptr<Variable> toVariable(CurrentTime) { return std::make_unique<TimeVar>(); }

// These plain overloads make the file-local template reachable from outside. A new dyn kind needs
// its tag, an entry overload and a forwarder here with its declaration.
std::unique_ptr<Variable> toVariable(DynText v, bool e) { return buildDyn(v, e); }
std::unique_ptr<Variable> toVariable(DynBit v, bool e) { return buildDyn(v, e); }
std::unique_ptr<Variable> toVariable(DynChar v, bool e) { return buildDyn(v, e); }
std::unique_ptr<Variable> toVariable(DynInt v, bool e) { return buildDyn(v, e); }
std::unique_ptr<Variable> toVariable(DynUInt v, bool e) { return buildDyn(v, e); }
std::unique_ptr<Variable> toVariable(DynFloat v, bool e) { return buildDyn(v, e); }
std::unique_ptr<Variable> toVariable(DynDouble v, bool e) { return buildDyn(v, e); }
std::unique_ptr<Variable> toVariable(DynBit32 v, bool e) { return buildDyn(v, e); }
std::unique_ptr<Variable> toVariable(DynBit64 v, bool e) { return buildDyn(v, e); }
std::unique_ptr<Variable> toVariable(DynLong v, bool e) { return buildDyn(v, e); }
std::unique_ptr<Variable> toVariable(DynULong v, bool e) { return buildDyn(v, e); }
std::unique_ptr<Variable> toVariable(DynTime v, bool e) { return buildDyn(v, e); }
