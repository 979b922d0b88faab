/*
 * Runs one command of the command line tool against the event manager and returns its exit status.
 * runCommand picks the function by name; most commands resolve the texts given by the user to
 * identifiers, send a request and dispatch until its callback has stored the answer. Callbacks run
 * only inside Manager::dispatch, so waiting always means calling it in a loop. Results go to
 * standard output, as text or as one JSON object per line, and messages to standard error, which
 * keeps the output usable in a pipe.
 */
#include "tool/Commands.hxx"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>

#include "core/ElementTypes.hxx"
#include "core/TimeText.hxx"
#include "core/ValueText.hxx"
#include "oa/oaapi.hxx"
#include "toolsupport/Cli.hxx"
#include "toolsupport/Text.hxx"

namespace oa::tool {
namespace {

// Applies to each request on its own, so a get of many elements may take longer in total.
constexpr auto kAnswerTimeout = std::chrono::seconds(10);
// How long watch waits in silence before it says what for.
constexpr auto kQuietNote = std::chrono::seconds(3);
// Written by the signal handler and read by the loop in cmdWatch; volatile sig_atomic_t is the
// type a handler may write portably.
volatile std::sig_atomic_t interrupted = 0;

// Returns the status it is given so that a caller can report and leave in one statement.
int fail(const std::string& what, int status = toolsupport::kExitFailure) {
  std::cerr << "oa: " << what << std::endl;
  return status;
}

// Dispatches until `done` holds; false on time-out or a lost connection.
bool dispatchUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + kAnswerTimeout;
  // done is tested before the connection and the clock, so an answer that came in the last round
  // counts even if the connection was lost in it.
  while (!done()) {
    if (!Manager::isEvConnOpen() || std::chrono::steady_clock::now() > deadline) return false;
    Manager::dispatch(0, 50000);
  }
  return true;
}

// Keeps a copy of the answer for the command to read.
class Answer : public WaitForAnswer {
 public:
  void answerCallBack(DpMsgAnswer& answer) override {
    for (const auto& g : answer.groups()) {
      // Only the first error text is kept; values of groups without an error are collected all the
      // same.
      if (g.getErrorPtr() && error.empty()) error = g.getErrorPtr()->getErrorText();
      // Cloned because the command reads the values after the callback has returned.
      for (const auto& item : g.items()) values.emplace_back(item.getValuePtr()->clone());
    }
    done = true;
  }
  bool done = false;
  std::string error;
  std::vector<std::unique_ptr<Variable>> values;
};

// Waits for the answer of a request that was accepted.
int awaitAnswer(bool accepted, Answer& answer, const std::string& what) {
  // A refused request is not waited for. Otherwise the result is 0 only if an answer came and none
  // of its groups held an error, with a message already printed for every other result.
  if (!accepted) return fail(what + " refused");
  if (!dispatchUntil([&] { return answer.done; }))
    return fail(what + ": no answer from the event manager");
  if (!answer.error.empty()) return fail(what + ": " + answer.error);
  return 0;
}

// isA() decides the cast, so each case must name the class that belongs to its type. Numbers and
// bits keep their JSON type, arrays are converted element by element through recursion, and the
// rest becomes formatted text.
nlohmann::json toJson(const Variable& v) {
  switch (v.isA()) {
    case BIT_VAR:
      return static_cast<const BitVar&>(v).getValue();
    case CHAR_VAR:
      return static_cast<const CharVar&>(v).getValue();
    case INTEGER_VAR:
      return static_cast<const IntegerVar&>(v).getValue();
    case UINTEGER_VAR:
      return static_cast<const UIntegerVar&>(v).getValue();
    case BIT32_VAR:
      return static_cast<const Bit32Var&>(v).getValue();
    case LONG_VAR:
      return static_cast<const LongVar&>(v).getValue();
    case ULONG_VAR:
      return static_cast<const ULongVar&>(v).getValue();
    case BIT64_VAR:
      return static_cast<const Bit64Var&>(v).getValue();
    case FLOAT_VAR:
      return static_cast<const FloatVar&>(v).getValue();
    case DYN_VAR: {
      const auto& d = static_cast<const DynVar&>(v);
      nlohmann::json array = nlohmann::json::array();
      for (std::size_t i = 0; i < d.getArrayLength(); ++i) array.push_back(toJson(*d.getAt(i)));
      return array;
    }
    default:
      // texts, language texts, times (ISO 8601); plant texts are often Latin-1
      return toolsupport::utf8Of(v.formatValue());
  }
}

// An element addressed by the user, with the identifiers of its value and source time.
struct Target {
  std::string name;  // canonical
  DpIdentifier value, stime;
  VariableType type = NO_VAR;
};

// Takes an element or a full attribute name. An element alone, say "Pump1.speed", is completed to
// its online value; a DP or structure fails at the type lookup because it has no value.
bool resolveTarget(const std::string& text, Target& t, std::string& error) {
  DpIdentifier id;
  if (!Manager::getId(text.c_str(), id)) return error = "unknown element " + text, false;
  if (id.getConfig() == DPCONFIG_NONE) {
    id.setConfig(DPCONFIG_ONLINE);
    id.setAttr(DPATTR_VALUE);
  }
  std::uint32_t type = NO_VAR;
  if (!Manager::getDpIdentificationPtr()->getAttributeType(id, type))
    return error = text + " is no leaf element", false;
  t.value = id;
  // The source time is taken from the original config of the same element, whichever attribute the
  // user named.
  t.stime =
      DpIdentifier(id.getSystem(), id.getDp(), id.getElement(), DPCONFIG_ORIGINAL, DPATTR_STIME);
  t.type = type;
  DpIdentifier element(id.getSystem(), id.getDp(), id.getElement());
  // For a value attribute the name is printed without config and attribute, so the short and the
  // long spelling give the same output; other attributes keep their full name.
  Manager::getName(id.getAttr() == DPATTR_VALUE ? element : id, t.name);
  return true;
}

std::int64_t epochMillisOf(const Variable& time) {
  if (time.isA() != TIME_VAR) return 0;
  const PVSSTime& t = static_cast<const TimeVar&>(time).getValue();
  // 12 s and 345 ms give 12345. A variable that is not a time gives 0.
  return t.getSeconds() * 1000 + t.getMilliseconds();
}

void printJson(const nlohmann::json& line) {
  std::cout << toolsupport::dumpJson(line) << std::endl;
}

// The source time appears in the JSON form only. Each line is flushed, so a program reading the
// output of watch sees a change at once.
void printValue(const Options& o, const Target& t, const Variable& value, const Variable& stime) {
  if (!o.json) {
    std::cout << t.name << " " << value.formatValue() << std::endl;
    return;
  }
  printJson({{"name", toolsupport::utf8Of(t.name)},
             {"type", std::string(valueTypeName(t.type))},
             {"value", toJson(value)},
             {"time", toolsupport::utf8Of(stime.formatValue())},
             {"epoch_ms", epochMillisOf(stime)}});
}

// The leaf element names below a DP or structure, in definition order;
// a leaf or attribute stands for itself.
std::vector<std::string> leafNames(const std::string& text) {
  DpIdentifier id;
  DpElementType type = DPELEMENT_NOELEMENT;
  std::string canonical;
  if (!Manager::getId(text.c_str(), id) || id.getConfig() != DPCONFIG_NONE ||
      !Manager::getDpIdentificationPtr()->getElementType(id, type) || type != DPELEMENT_RECORD ||
      !Manager::getName(id, canonical))
    return {text};
  // The text is returned unchanged when a lookup fails, too, so that resolveTarget() later reports
  // the unknown name instead of it vanishing here.
  DpIdentList children;
  // A canonical name may already end in a dot: "Pump1." gives the pattern "Pump1.*" and
  // "Pump1.state" gives "Pump1.state.*".
  const std::string prefix = canonical.back() == '.' ? canonical : canonical + ".";
  Manager::getIdSet((prefix + "*").c_str(), children);
  std::vector<std::string> names;
  for (const auto& child : children) {
    std::string name;
    Manager::getName(child, name);
    // A child may be a record itself; the recursion ends at elements of any other type, which
    // return their own name.
    for (auto& leaf : leafNames(name)) names.push_back(std::move(leaf));
  }
  return names;
}

// Sends two requests one after the other, for the value and for its source time, and prints only
// when both have been answered.
int getOne(const Options& o, const std::string& text) {
  Target t;
  std::string error;
  if (!resolveTarget(text, t, error)) return fail(error);
  Answer value, stime;
  if (int rc = awaitAnswer(Manager::dpGet(t.value, &value, false), value, "get " + t.name))
    return rc;
  if (int rc = awaitAnswer(Manager::dpGet(t.stime, &stime, false), stime, "get " + t.name))
    return rc;
  if (value.values.empty() || stime.values.empty()) return fail("get " + t.name + ": empty answer");
  printValue(o, t, *value.values.front(), *stime.values.front());
  return 0;
}

int cmdGet(const Options& o) {
  // Stops at the first element that fails; lines printed before it stand.
  for (const auto& arg : o.args)
    for (const auto& name : leafNames(arg))
      if (int rc = getOne(o, name)) return rc;
  return 0;
}

// Texts that do not parse give the usage status, a refusal by the event manager gives the failure
// status. The time is parsed first because it needs no lookup, the value only after the target,
// whose type decides how its text is read.
int cmdSet(const Options& o) {
  std::unique_ptr<Variable> stime;
  if (!o.stime.empty()) {
    auto parsed = parseValueText(o.stime, TIME_VAR);
    if (!parsed.value) return fail("--stime: " + parsed.error, toolsupport::kExitUsage);
    stime = std::move(parsed.value);
  }
  Target t;
  std::string error;
  if (!resolveTarget(o.args[0], t, error)) return fail(error);
  auto parsed = parseValueText(o.args[1], t.type, true);
  if (!parsed.value) return fail(t.name + ": " + parsed.error, toolsupport::kExitUsage);
  DpIdentifier target = t.value;
  // Resolving fills in the online value, which is the one to read; a write goes to the original
  // value instead. Any other attribute the user named is written as it is.
  if (target.getConfig() == DPCONFIG_ONLINE && target.getAttr() == DPATTR_VALUE)
    target.setConfig(DPCONFIG_ORIGINAL);
  Answer answer;
  const bool accepted =
      stime ? Manager::dpSetTimed(*stime, target, *parsed.value, Manager::eventId, &answer, false)
            : Manager::dpSet(target, *parsed.value, Manager::eventId, &answer, false);
  return awaitAnswer(accepted, answer, "set " + t.name);
}

// Prints the current value and every change of one element.
class Watch : public HotLinkWaitForAnswer {
 public:
  Watch(const Options& o, Target t, long& remaining)
      : o_(o), t_(std::move(t)), remaining_(remaining) {}
  // A failed group only sets failed; the loop in cmdWatch sees it after the dispatch and ends the
  // command.
  void answerCallBack(DpMsgAnswer& answer) override {
    for (const auto& g : answer.groups()) {
      if (g.getErrorPtr()) {
        std::cerr << "oa: watch " << t_.name << ": " << g.getErrorPtr()->getErrorText()
                  << std::endl;
        failed = true;
        continue;
      }
      take(g.items());
    }
  }
  void hotLinkCallBack(DpHLGroup& group) override { take(group.items()); }
  bool failed = false;
  bool shown = false;  // its current value was printed

 private:
  // One group holds a change of the value with its new source time, or a
  // change of the source time alone; the value is printed with the latest time.
  template <typename Items>
  void take(const Items& items) {
    bool changed = false;
    // The whole group is read before printing, so the order of value and time within it does not
    // matter and a line does not show a new value with the old time.
    for (const auto& item : items) {
      if (item.getDpIdentifier() == t_.value) {
        value_ = item.getValuePtr()->clone();
        changed = true;
      }
      if (item.getDpIdentifier() == t_.stime) stime_ = item.getValuePtr()->clone();
    }
    // A change of the time alone is stored for the next line. The test for 0 is needed because one
    // dispatch may deliver more changes than the count has left.
    if (!changed || !stime_ || remaining_ == 0) return;
    printValue(o_, t_, *value_, *stime_);
    shown = true;
    if (remaining_ > 0) --remaining_;
  }
  const Options& o_;
  Target t_;
  long& remaining_;
  std::unique_ptr<Variable> value_, stime_;
};

int cmdWatch(const Options& o) {
  const std::vector<std::string>& names = o.args;
  long remaining = o.count;
  std::vector<std::unique_ptr<Watch>> watches;
  for (const auto& name : names) {
    Target t;
    std::string error;
    if (!resolveTarget(name, t, error)) return fail(error);
    // Built before the target is moved into the watch on the next line.
    const DpIdentList ids{t.value, t.stime};
    // The connection keeps the address of the watch; holding each by pointer leaves that address
    // unchanged when the vector grows.
    watches.push_back(std::make_unique<Watch>(o, std::move(t), remaining));
    if (!Manager::dpConnect(ids, watches.back().get(), false))
      return fail("watch " + name + " refused");
  }
  std::signal(SIGINT, [](int) { interrupted = 1; });
  std::signal(SIGTERM, [](int) { interrupted = 1; });
  const auto noteAt = std::chrono::steady_clock::now() + kQuietNote;
  bool noted = false;
  // The first value of each element counts as a line, so a count of 1 on one element prints its
  // current value and ends. An interrupt is a normal end with status 0.
  while (remaining != 0 && !interrupted) {
    if (!Manager::isEvConnOpen()) return fail("connection to the event manager lost");
    // The message was printed by the watch itself, so only the status is left to return.
    for (const auto& w : watches)
      if (w->failed) return 1;
    Manager::dispatch(0, 100000);
    // Asked of the watches, not the count: without --count it never moves.
    const bool silent =
        std::any_of(watches.begin(), watches.end(), [](const auto& w) { return !w->shown; });
    // The note appears once at most, and only while at least one element has not shown its first
    // value.
    if (!noted && silent && std::chrono::steady_clock::now() > noteAt) {
      noted = true;
      std::cerr << "oa watch: waiting for the current values from the event manager" << std::endl;
    }
  }
  return 0;
}

int cmdNames(const Options& o) {
  DpIdentList ids;
  if (!Manager::getIdSet(o.args[0].c_str(), ids)) return fail("malformed pattern " + o.args[0]);
  for (const auto& id : ids) {
    std::string name;
    // An identifier that has no name is left out without ending the list.
    if (!Manager::getName(id, name)) continue;
    if (o.json)
      printJson({{"name", toolsupport::utf8Of(name)}});
    else
      std::cout << name << "\n";
  }
  // The lines above end in "\n" without a flush, which matters for long lists; one flush here does
  // for all.
  std::cout.flush();
  return 0;
}

int cmdTypes(const Options& o) {
  const DpIdentification* ident = Manager::getDpIdentificationPtr();
  for (const auto& name : ident->getTypeNames()) {
    std::string definition = ident->getTypeDefinition(name);
    if (!o.json) {
      std::cout << definition;
      continue;
    }
    while (!definition.empty() && definition.back() == '\n') definition.pop_back();
    printJson(
        {{"type", toolsupport::utf8Of(name)}, {"definition", toolsupport::utf8Of(definition)}});
  }
  std::cout.flush();
  return 0;
}

int cmdCreate(const Options& o) {
  Answer answer;
  // The event manager confirms with an empty group, so success leaves no values and prints
  // nothing.
  return awaitAnswer(Manager::dpCreate(o.args[0].c_str(), o.args[1].c_str(), &answer, false),
                     answer, "create " + o.args[0]);
}

int cmdDelete(const Options& o) {
  Answer answer;
  return awaitAnswer(Manager::dpDelete(o.args[0].c_str(), &answer, false), answer,
                     "delete " + o.args[0]);
}

int cmdRedu(const Options& o) {
  const std::string& sub = o.args[0];
  // Everything other than "status" and "active" is sent as 2, so the words must have been checked
  // before this point.
  const int command = sub == "status" ? 0 : sub == "active" ? 1 : 2;
  Answer answer;
  if (int rc = awaitAnswer(Manager::dpRedundancy(command, &answer, false), answer, "redu " + sub))
    return rc;
  // The answer to any of the three commands carries the resulting state as a bit, so what is
  // printed is what the event manager reports, not what was asked for. The type is checked before
  // the cast.
  const bool active = !answer.values.empty() && answer.values.front()->isA() == BIT_VAR &&
                      static_cast<const BitVar&>(*answer.values.front()).getValue();
  if (o.json)
    printJson({{"active", active}, {"state", active ? "active" : "passive"}});
  else
    std::cout << (active ? "active" : "passive") << std::endl;
  return 0;
}

}  // namespace

// The commands index options.args without looking at its size, so the caller has to make sure the
// number of arguments fits the command. A new command needs an entry in this table.
int runCommand(const Options& options) {
  static const std::vector<std::pair<std::string, int (*)(const Options&)>> commands{
      {"get", cmdGet},     {"set", cmdSet},       {"watch", cmdWatch},   {"names", cmdNames},
      {"types", cmdTypes}, {"create", cmdCreate}, {"delete", cmdDelete}, {"redu", cmdRedu}};
  for (const auto& [name, run] : commands)
    if (options.command == name) return run(options);
  return fail("unknown command " + options.command + " (see oa --help)", toolsupport::kExitUsage);
}

}  // namespace oa::tool
