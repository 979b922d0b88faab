// The value classes of the manager API.
#include "oa/Variable.hxx"

#include <charconv>
#include <chrono>

#include "core/TimeText.hxx"
#include "oa/Messages.hxx"

// Splits one nanosecond count since 1970 into whole seconds and remainder. For a clock before 1970
// both parts would be negative, which formatIsoTime evens out.
PVSSTime PVSSTime::now() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return PVSSTime(ns / 1000000000, ns % 1000000000);
}

std::unique_ptr<Variable> TextVar::clone() const { return std::make_unique<TextVar>(*this); }

// The type test must come first, since it is what makes the cast valid; the other comparisons here
// follow the same pattern.
bool TextVar::operator==(const Variable& other) const {
  return other.isA() == TEXT_VAR && static_cast<const TextVar&>(other).value_ == value_;
}

namespace {

template <typename T>
std::string formatNumber(T v) {
  char buf[64];
  // to_chars ignores the locale and writes the shortest text that reads back as the same double,
  // so 0.1 stays "0.1". It adds no terminator, hence the string is built up to res.ptr.
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, res.ptr);
}

}  // namespace

template <typename T, VariableType Type>
std::string ScalarVar<T, Type>::formatValue() const {
  if constexpr (std::is_same_v<T, bool>) {
    return value_ ? "true" : "false";
  } else if constexpr (std::is_same_v<T, std::uint8_t>) {
    // Printed as a number: 65 gives "65", not "A".
    return formatNumber(static_cast<unsigned>(value_));
  } else {
    return formatNumber(value_);
  }
}

// The body of formatValue is visible only here, so each scalar type in use needs its instantiation
// in this list. The same C++ type may appear twice, as std::uint32_t does, because the
// VariableType makes the classes distinct.
template class ScalarVar<bool, BIT_VAR>;
template class ScalarVar<std::uint8_t, CHAR_VAR>;
template class ScalarVar<std::int32_t, INTEGER_VAR>;
template class ScalarVar<std::uint32_t, UINTEGER_VAR>;
template class ScalarVar<double, FLOAT_VAR>;
template class ScalarVar<std::uint32_t, BIT32_VAR>;
template class ScalarVar<std::uint64_t, BIT64_VAR>;
template class ScalarVar<std::int64_t, LONG_VAR>;
template class ScalarVar<std::uint64_t, ULONG_VAR>;

// A default TimeVar holds the current time, not 1970.
TimeVar::TimeVar() : value_(PVSSTime::now()) {}

std::string TimeVar::formatValue() const { return oa::formatIsoTime(value_); }

bool TimeVar::operator==(const Variable& other) const {
  return other.isA() == TIME_VAR && static_cast<const TimeVar&>(other).value_ == value_;
}

// An unset language gives "" and not null. The pointer refers to the stored string, so it must not
// be kept across a setText.
const char* LangText::getText(std::size_t language) const {
  return language < texts_.size() ? texts_[language].c_str() : "";
}

void LangText::setText(std::size_t language, std::string text) {
  // Fills gaps with empty texts: setting language 2 in an empty LangText leaves 0 and 1 as "".
  if (texts_.size() <= language) texts_.resize(language + 1);
  texts_[language] = std::move(text);
}

bool LangTextVar::operator==(const Variable& other) const {
  return other.isA() == LANGTEXT_VAR && static_cast<const LangTextVar&>(other).value_ == value_;
}

// Deep copy: each item is cloned, so the lists share no Variable.
DynVar::DynVar(const DynVar& other) : Variable(other), type_(other.type_) {
  items_.reserve(other.items_.size());
  for (const auto& item : other.items_) items_.push_back(item->clone());
}

DynVar& DynVar::operator=(const DynVar& other) {
  if (this != &other) {
    // The copy is finished before anything here changes, so a failing clone leaves this list as it
    // was.
    DynVar copy(other);
    type_ = copy.type_;
    items_ = std::move(copy.items_);
    // The old iteration position means nothing for the new items.
    cursor_ = 0;
  }
  return *this;
}

std::string DynVar::formatValue() const {
  std::string out = "[";
  for (std::size_t i = 0; i < items_.size(); ++i) {
    if (i) out += ", ";
    out += items_[i]->formatValue();
  }
  return out + "]";
}

// Compares length and then items in order; type_ takes no part.
bool DynVar::operator==(const Variable& other) const {
  if (other.isA() != DYN_VAR) return false;
  const auto& o = static_cast<const DynVar&>(other);
  if (o.items_.size() != items_.size()) return false;
  for (std::size_t i = 0; i < items_.size(); ++i)
    if (!(*items_[i] == *o.items_[i])) return false;
  return true;
}

// Starts a loop that getNextVar continues. The position is kept in the list itself, so two loops
// over one list disturb each other. The list still owns the returned items.
Variable* DynVar::getFirstVar() {
  cursor_ = 0;
  return getNextVar();
}

Variable* DynVar::getNextVar() {
  // Stays at the end and keeps returning null until getFirstVar starts over.
  if (cursor_ >= items_.size()) return nullptr;
  return items_[cursor_++].get();
}

DpVCItem& DpVCItem::operator=(const DpVCItem& other) {
  if (this != &other) {
    id_ = other.id_;
    // Cloned so that the two items never share a value; other.value_ must not be null.
    value_ = other.value_->clone();
  }
  return *this;
}
