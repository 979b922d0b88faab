#include "config/ConfigDp.hxx"

#include "shell/TavManager.hxx"

namespace {
// The first exit and search values arrive with the connect: left over in the
// DP from an earlier run, they are not acted on.
bool skipFirstExit = true;
bool skipFirstSearch = true;
}  // namespace

int readIntegerValue(const Variable* value) {
  if (value == nullptr) return 0;
  switch (value->isA()) {
    case INTEGER_VAR:
      return static_cast<const IntegerVar*>(value)->getValue();
    case UINTEGER_VAR:
      return static_cast<int>(static_cast<const UIntegerVar*>(value)->getValue());
    case BIT_VAR:
      return static_cast<const BitVar*>(value)->getValue() ? 1 : 0;
    case CHAR_VAR:
      return static_cast<const CharVar*>(value)->getValue();
    case LONG_VAR:
      return static_cast<int>(static_cast<const LongVar*>(value)->getValue());
    case FLOAT_VAR:
      return static_cast<int>(static_cast<const FloatVar*>(value)->getValue());
    default:
      return 0;
  }
}

ConfigDp::ConfigDp(const char* name, TavManager* ownerManager)
    : DP(name, ownerManager), owner(ownerManager) {}

std::string ConfigDp::localName() const {
  std::size_t colon = dpName.find(':');
  return colon == std::string::npos ? dpName : dpName.substr(colon + 1);
}

void ConfigDp::connectElements() {
  for (const char* element : kConfigDpElements) connectDPValue1(element);
}

void ConfigDp::valueChanged(DPCallback& record) {
  TavLock lock;
  const std::string& element = record.element;
  if (element == ".ApiParams.dispatchRate") {
    takeDispatchRate(record.value);
  } else if (element == ".ApiParams.aliveRate") {
    takeAliveRate(record.value);
  } else if (element == ".ApiParams.exit") {
    takeExit(record.value);
  } else if (element == ".DnsInfo.searchString") {
    takeSearch(record.value);
  }
  // The six entry lists are applied by the configuration handling.
}

void ConfigDp::takeDispatchRate(const Variable* value) {
  int rate = readIntegerValue(value);
  if (rate != 0) owner->dispatchRate = rate;
}

void ConfigDp::takeAliveRate(const Variable* value) {
  int rate = readIntegerValue(value);
  owner->aliveRate = rate == 0 ? 10 : rate;
}

void ConfigDp::takeExit(const Variable* value) {
  if (skipFirstExit) {
    skipFirstExit = false;
    return;
  }
  int code = readIntegerValue(value);
  if (code != 0) owner->exitCode = code;
}

void ConfigDp::takeSearch(const Variable* value) {
  if (skipFirstSearch) {
    skipFirstSearch = false;
    return;
  }
  if (value != nullptr && value->isA() == TEXT_VAR) {
    searchText = static_cast<const TextVar*>(value)->getString();
  }
}
