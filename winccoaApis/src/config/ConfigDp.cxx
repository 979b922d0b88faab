#include "config/ConfigDp.hxx"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "config/ConfigEntry.hxx"
#include "config/ConfigFile.hxx"
#include "config/Registry.hxx"
#include "config/Summary.hxx"
#include "dpaccess/ApiManager.hxx"
#include "redu/SwitchOverTiming.hxx"

namespace {
// The first exit and search values arrive with the connect: left over in the
// DP from an earlier run, they are not acted on.
bool skipFirstExit = true;
bool skipFirstSearch = true;

// The entry kind of a list element, or -1 for any other element.
int listKind(const std::string& element) {
  static const char* const kLists[kEntryKindCount] = {
      ".clientServices", ".clientCommands", ".serverServices",
      ".serverCommands", ".clientRPCs",     ".serverRPCs",
  };
  for (int kind = 0; kind < kEntryKindCount; ++kind) {
    if (element == kLists[kind]) return kind;
  }
  return -1;
}

// An integer parameter past the int range (or a float that is not a number)
// is an operator's slip: it saturates instead of wrapping or, for a float,
// being undefined.
int saturated(double number) {
  if (std::isnan(number)) return 0;
  if (number <= std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
  if (number >= std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  return static_cast<int>(number);
}

int saturated(std::int64_t number) {
  return static_cast<int>(std::clamp<std::int64_t>(number, std::numeric_limits<int>::min(),
                                                   std::numeric_limits<int>::max()));
}

int saturated(std::uint64_t number) {
  return number > static_cast<std::uint64_t>(std::numeric_limits<int>::max())
             ? std::numeric_limits<int>::max()
             : static_cast<int>(number);
}

}  // namespace

std::optional<std::vector<std::string>> readTextList(const Variable* value) {
  if (value == nullptr || value->isA() != DYN_VAR) return std::nullopt;
  const auto& dyn = static_cast<const DynVar&>(*value);
  std::vector<std::string> texts;
  texts.reserve(dyn.getArrayLength());
  for (std::size_t i = 0; i < dyn.getArrayLength(); ++i) {
    const Variable* entry = dyn.getAt(i);
    texts.push_back(entry != nullptr && entry->isA() == TEXT_VAR
                        ? static_cast<const TextVar*>(entry)->getString()
                        : std::string());
  }
  return texts;
}

int readIntegerValue(const Variable* value) {
  if (value == nullptr) return 0;
  switch (value->isA()) {
    case INTEGER_VAR:
      return static_cast<const IntegerVar*>(value)->getValue();
    case UINTEGER_VAR:
      return saturated(std::uint64_t{static_cast<const UIntegerVar*>(value)->getValue()});
    case BIT_VAR:
      return static_cast<const BitVar*>(value)->getValue() ? 1 : 0;
    case CHAR_VAR:
      return static_cast<const CharVar*>(value)->getValue();
    case LONG_VAR:
      return saturated(std::int64_t{static_cast<const LongVar*>(value)->getValue()});
    case ULONG_VAR:
      return saturated(std::uint64_t{static_cast<const ULongVar*>(value)->getValue()});
    case FLOAT_VAR:
      return saturated(static_cast<const FloatVar*>(value)->getValue());
    default:
      return 0;
  }
}

ConfigDp::ConfigDp(const char* name, ConfigOwner* configOwner)
    : DP(name, &configOwner->platformManager()), owner(configOwner) {}

std::string ConfigDp::localName() const {
  std::size_t colon = dpName.find(':');
  return colon == std::string::npos ? dpName : dpName.substr(colon + 1);
}

void ConfigDp::connectElements() {
  for (const char* element : kConfigDpElements) connectDPValue1(element);
}

void ConfigDp::valueChanged(DPCallback& record) {
  std::optional<std::vector<std::string>> list;
  int kind = -1;
  {
    TavLock lock;
    const std::string element(record.element());
    kind = listKind(element);
    if (kind >= 0) {
      list = readTextList(record.value);
    } else if (element == ".ApiParams.dispatchRate") {
      takeDispatchRate(record.value);
    } else if (element == ".ApiParams.aliveRate") {
      takeAliveRate(record.value);
    } else if (element == ".ApiParams.exit") {
      takeExit(record.value);
    } else if (element == ".DnsInfo.searchString") {
      takeSearch(record.value);
    }
  }
  // A list element that does not hold a list changes nothing (rather than
  // deleting every entry of its kind).
  if (kind >= 0 && list) applyList(kind, *list);
}

void ConfigDp::applyList(int kind, const std::vector<std::string>& texts) {
  if (isServerKind(kind) && !owner->isActive()) return;
  unmarkEntries(*owner, kind);
  for (const auto& text : texts) {
    TavLock lock;
    markEntry(*owner, text.c_str(), kind);
  }
  printSummary(kind, deleteUnmarkedEntries(*owner, kind), " Deleted");
  const bool rebuilding = isServerKind(kind) && owner->withinSwitchOver();
  SwitchOverClock clock;
  // The wait pass runs here, inside the hotlink and so with the Tav lock
  // held, for up to a minute after a switch-over. Nothing it waits for needs
  // the lock: the name server's answers are completed by the library's
  // network thread, which also keeps answering subscribers of the identity
  // service; the heartbeat goes on through the manager's pause.
  if (isServerKind(kind) && !texts.empty() && !isSetUp(texts.front(), kind)) {
    clock.book(true, [&] { setUpEntry(*owner, texts.front(), kind, ORIGIN_CONFIG_DP, true); });
  }
  int setUp = 0;
  clock.book(false, [&] {
    // The new entries' elements are connected with a few list requests.
    ConnectBatch batch(&owner->platformManager());
    for (const auto& text : texts) {
      TavLock lock;
      if (isSetUp(text, kind)) continue;
      setUpEntry(*owner, text, kind, ORIGIN_CONFIG_DP, false);
      ++setUp;
    }
  });
  printSummary(kind, setUp, " Set Up");
  if (rebuilding) clock.report(summaryKindText(kind));
}

bool ConfigDp::isSetUp(const std::string& text, int kind) {
  TavLock lock;
  return markEntry(*owner, text.c_str(), kind) != nullptr;
}

void ConfigDp::takeDispatchRate(const Variable* value) {
  int rate = readIntegerValue(value);
  if (rate != 0) owner->platformManager().dispatchRate = rate;
}

void ConfigDp::takeAliveRate(const Variable* value) {
  int rate = readIntegerValue(value);
  owner->setAliveRate(rate == 0 ? 10 : rate);
}

void ConfigDp::takeExit(const Variable* value) {
  if (skipFirstExit) {
    skipFirstExit = false;
    return;
  }
  int code = readIntegerValue(value);
  if (code != 0) owner->setExitCode(code);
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
