#pragma once
// Typed values of the platform. A Variable is a self-describing value; every
// message, answer and write carries values as Variables.
//
// Ownership: containers (DynVar, DpVCItem, DpIdValueList, answers) own the
// Variables they hold and copy what they are given unless a member says it
// adopts a pointer. Borrowed pointers handed to callbacks are valid only for
// the duration of that callback.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

using VariableType = std::uint32_t;

// Type values as the API reports them (Variable::isA and
// DpIdentification::getAttributeType).
inline constexpr VariableType NO_VAR = 0;
inline constexpr VariableType DYN_VAR = 0x10000;  // every DynVar, whatever it holds
inline constexpr VariableType TIME_VAR = 0x30000;
inline constexpr VariableType BIT_VAR = 0x40000;
inline constexpr VariableType INTEGER_VAR = 0x50000;
inline constexpr VariableType UINTEGER_VAR = 0x60000;
inline constexpr VariableType FLOAT_VAR = 0x70000;
inline constexpr VariableType TEXT_VAR = 0x80000;
inline constexpr VariableType BIT32_VAR = 0x90000;
inline constexpr VariableType CHAR_VAR = 0xa0000;
inline constexpr VariableType DYNTIME_VAR = 0xd0000;
inline constexpr VariableType DYNBIT_VAR = 0xe0000;
inline constexpr VariableType DYNINTEGER_VAR = 0xf0000;
inline constexpr VariableType DYNUINTEGER_VAR = 0x100000;
inline constexpr VariableType DYNFLOAT_VAR = 0x110000;
inline constexpr VariableType DYNTEXT_VAR = 0x120000;
inline constexpr VariableType DYNBIT32_VAR = 0x130000;
inline constexpr VariableType DYNCHAR_VAR = 0x140000;
inline constexpr VariableType LANGTEXT_VAR = 0x280000;
inline constexpr VariableType DYNLANGTEXT_VAR = 0x290000;
inline constexpr VariableType LONG_VAR = 0x460000;
inline constexpr VariableType DYNLONG_VAR = 0x470000;
inline constexpr VariableType ULONG_VAR = 0x490000;
inline constexpr VariableType DYNULONG_VAR = 0x4a0000;
inline constexpr VariableType BIT64_VAR = 0x4c0000;
inline constexpr VariableType DYNBIT64_VAR = 0x4d0000;

class Variable {
 public:
  virtual ~Variable() = default;
  virtual VariableType isA() const = 0;
  virtual std::unique_ptr<Variable> clone() const = 0;
  // Readable rendering, as the tool prints values (texts unquoted).
  virtual std::string formatValue() const = 0;
  virtual bool operator==(const Variable& other) const = 0;
};

// Seconds and nanoseconds since 1970-01-01 UTC.
class PVSSTime {
 public:
  PVSSTime() = default;
  PVSSTime(std::int64_t seconds, std::int64_t nanoseconds) : sec_(seconds), nsec_(nanoseconds) {}
  std::int64_t getSeconds() const { return sec_; }
  std::int64_t getNanoseconds() const { return nsec_; }
  std::int32_t getMilliseconds() const { return static_cast<std::int32_t>(nsec_ / 1000000); }
  static PVSSTime now();
  bool operator==(const PVSSTime&) const = default;

 private:
  std::int64_t sec_ = 0;
  std::int64_t nsec_ = 0;
};

class TextVar : public Variable {
 public:
  TextVar() = default;
  explicit TextVar(const char* text) : value_(text ? text : "") {}
  explicit TextVar(std::string text) : value_(std::move(text)) {}
  VariableType isA() const override { return TEXT_VAR; }
  std::unique_ptr<Variable> clone() const override;
  std::string formatValue() const override { return value_; }
  bool operator==(const Variable& other) const override;
  const char* getValue() const { return value_.c_str(); }
  const std::string& getString() const { return value_; }
  void setValue(std::string text) { value_ = std::move(text); }

 private:
  std::string value_;
};

// Scalar value classes share one shape; T is the stored C++ type.
template <typename T, VariableType Type>
class ScalarVar : public Variable {
 public:
  ScalarVar() = default;
  explicit ScalarVar(T v) : value_(v) {}
  VariableType isA() const override { return Type; }
  std::unique_ptr<Variable> clone() const override { return std::make_unique<ScalarVar>(*this); }
  std::string formatValue() const override;
  bool operator==(const Variable& other) const override {
    return other.isA() == Type && static_cast<const ScalarVar&>(other).value_ == value_;
  }
  T getValue() const { return value_; }
  void setValue(T v) { value_ = v; }

 private:
  T value_{};
};

using BitVar = ScalarVar<bool, BIT_VAR>;
using CharVar = ScalarVar<std::uint8_t, CHAR_VAR>;
using IntegerVar = ScalarVar<std::int32_t, INTEGER_VAR>;
using UIntegerVar = ScalarVar<std::uint32_t, UINTEGER_VAR>;
using FloatVar = ScalarVar<double, FLOAT_VAR>;
using Bit32Var = ScalarVar<std::uint32_t, BIT32_VAR>;
using Bit64Var = ScalarVar<std::uint64_t, BIT64_VAR>;
using LongVar = ScalarVar<std::int64_t, LONG_VAR>;
using ULongVar = ScalarVar<std::uint64_t, ULONG_VAR>;

class TimeVar : public Variable {
 public:
  TimeVar();  // the current time
  explicit TimeVar(const PVSSTime& t) : value_(t) {}
  VariableType isA() const override { return TIME_VAR; }
  std::unique_ptr<Variable> clone() const override { return std::make_unique<TimeVar>(*this); }
  std::string formatValue() const override;  // ISO 8601 UTC with milliseconds
  bool operator==(const Variable& other) const override;
  const PVSSTime& getValue() const { return value_; }
  void setValue(const PVSSTime& t) { value_ = t; }

 private:
  PVSSTime value_;
};

// A multi-language text: one text per language of the project. The stand-in
// has one active language (index 0), which getText returns.
class LangText {
 public:
  LangText() = default;
  explicit LangText(std::string text) { texts_.push_back(std::move(text)); }
  const char* getText() const { return texts_.empty() ? "" : texts_.front().c_str(); }
  const char* getText(std::size_t language) const;
  void setText(std::size_t language, std::string text);
  std::size_t languageCount() const { return texts_.size(); }
  bool operator==(const LangText&) const = default;

 private:
  std::vector<std::string> texts_;
};

class LangTextVar : public Variable {
 public:
  LangTextVar() = default;
  explicit LangTextVar(LangText t) : value_(std::move(t)) {}
  VariableType isA() const override { return LANGTEXT_VAR; }
  std::unique_ptr<Variable> clone() const override { return std::make_unique<LangTextVar>(*this); }
  std::string formatValue() const override { return value_.getText(); }
  bool operator==(const Variable& other) const override;
  const LangText& getValue() const { return value_; }
  void setValue(LangText t) { value_ = std::move(t); }

 private:
  LangText value_;
};

// An array of Variables. isA() is DYN_VAR for every DynVar; the type given at
// construction (DYN_VAR or a specific DYN..._VAR) is kept as the declared type.
// getFirstVar/getNextVar share one cursor per DynVar.
class DynVar : public Variable {
 public:
  explicit DynVar(VariableType type = DYN_VAR) : type_(type) {}
  DynVar(const DynVar& other);
  DynVar& operator=(const DynVar& other);
  VariableType isA() const override { return DYN_VAR; }
  VariableType getDeclaredType() const { return type_; }
  std::unique_ptr<Variable> clone() const override { return std::make_unique<DynVar>(*this); }
  std::string formatValue() const override;  // [a, b, c]
  bool operator==(const Variable& other) const override;
  void append(const Variable& v) { items_.push_back(v.clone()); }
  void append(std::unique_ptr<Variable> v) { items_.push_back(std::move(v)); }
  void clear() {
    items_.clear();
    cursor_ = 0;
  }
  std::size_t getArrayLength() const { return items_.size(); }
  Variable* getFirstVar();  // null when empty
  Variable* getNextVar();   // null past the end
  Variable* getAt(std::size_t i) const { return i < items_.size() ? items_[i].get() : nullptr; }

 private:
  VariableType type_;
  std::vector<std::unique_ptr<Variable>> items_;
  std::size_t cursor_ = 0;
};
