// oa_testmanager: a manager driven line by line from standard input, printing
// what it receives, so that integration tests can act as a second (or third)
// manager in its own process. Commands (names as for Manager::getId):
//   connect NAME...          one connect, plain wait object (hotlinks to doReceive)
//   hlconnect NAME...        one connect, kept HotLinkWaitForAnswer
//   disconnect NAME
//   get NAME
//   set NAME VALUE           VALUE as in project files
//   settimed TIME NAME VALUE
//   setlist NAME VALUE [NAME VALUE]...   one list set (values without blanks)
//   setbig NAME BYTES        sets a text of that many bytes
//   failsets N
//   names PATTERN
//   redu                     prints the redundancy state
// Output lines: "ready", "answer NAME=VALUE ...", "error TEXT", "hotlink NAME=VALUE ...",
// "hlcallback NAME=VALUE ...", "sysmsg TYPE SUB active=0|1", "accepted", "refused",
// "names NAME ...", "redu redundant=R replica=N active=A", "connection lost".
#include <poll.h>
#include <unistd.h>

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "core/ValueText.hxx"
#include "oa/oaapi.hxx"

namespace {

std::string nameOf(const DpIdentifier& id) {
  std::string name;
  return Manager::getName(id, name) ? name : "?";
}

template <typename Items>
std::string describe(const Items& items) {
  std::string out;
  for (const auto& item : items)
    out += " " + nameOf(item.getDpIdentifier()) + "=" + item.getValuePtr()->formatValue();
  return out;
}

class PrintAnswer : public WaitForAnswer {
 public:
  void answerCallBack(DpMsgAnswer& answer) override {
    for (const auto& g : answer.groups()) {
      if (g.getErrorPtr())
        std::cout << "error " << g.getErrorPtr()->getErrorText() << std::endl;
      else
        std::cout << "answer" << describe(g.items()) << std::endl;
    }
  }
};

class KeptHotLink : public HotLinkWaitForAnswer {
 public:
  void answerCallBack(DpMsgAnswer& answer) override { printer_.answerCallBack(answer); }
  void hotLinkCallBack(DpHLGroup& group) override {
    std::cout << "hlcallback" << describe(group.items()) << std::endl;
  }

 private:
  PrintAnswer printer_;
};

class TestManager : public Manager {
 public:
  TestManager() : Manager(ManagerIdentifier(API_MAN, Resources::getManNum())) {}
  void doReceive(DpMsg& message) override {
    if (message.isA() != DP_MSG_HOTLINK) return Manager::doReceive(message);
    for (const auto& g : static_cast<DpMsgHotLink&>(message).groups())
      std::cout << "hotlink" << describe(g.items()) << std::endl;
  }
  void doReceive(SysMsg& message) override {
    Manager::doReceive(message);
    std::cout << "sysmsg " << message.isA() << " " << int(message.getSysMsgSubType())
              << " active=" << Resources::isRedActive() << std::endl;
  }
  std::vector<std::unique_ptr<KeptHotLink>> kept;
};

bool idOf(const std::string& name, DpIdentifier& id) {
  if (Manager::getId(name.c_str(), id)) return true;
  std::cout << "error unknown " << name << std::endl;
  return false;
}

std::unique_ptr<Variable> valueFor(const DpIdentifier& id, const std::string& text) {
  DpIdentifier attr = id;
  if (attr.getConfig() == DPCONFIG_NONE) {
    attr.setConfig(DPCONFIG_ORIGINAL);
    attr.setAttr(DPATTR_VALUE);
  }
  std::uint32_t type = 0;
  Manager::getDpIdentificationPtr()->getAttributeType(attr, type);
  auto parsed = oa::parseValueText(text, type, true);
  if (!parsed.value) std::cout << "error " << parsed.error << std::endl;
  return std::move(parsed.value);
}

void result(bool accepted) { std::cout << (accepted ? "accepted" : "refused") << std::endl; }

void connect(TestManager& m, std::istringstream& in, bool keep) {
  DpIdentList ids;
  std::string name;
  DpIdentifier id;
  while (in >> name)
    if (idOf(name, id)) ids.push_back(id);
  // NOLINTNEXTLINE(cppcoreguidelines-owning-memory): passWait makes it the API's
  if (!keep) return result(Manager::dpConnect(ids, new PrintAnswer, true));
  m.kept.push_back(std::make_unique<KeptHotLink>());
  result(Manager::dpConnect(ids, m.kept.back().get(), false));
}

void setList(std::istringstream& in) {
  DpIdValueList list;
  std::string name, text;
  DpIdentifier id;
  while (in >> name >> text) {
    if (!idOf(name, id)) return;
    auto value = valueFor(id, text);
    if (!value) return;
    list.appendItem(id, *value);
  }
  result(Manager::dpSet(list, Manager::eventId, nullptr, true));
}

void command(TestManager& m, const std::string& line) {
  std::istringstream in(line);
  std::string cmd, name, text;
  in >> cmd;
  DpIdentifier id;
  if (cmd == "connect" || cmd == "hlconnect") return connect(m, in, cmd == "hlconnect");
  if (cmd == "disconnect" && in >> name && idOf(name, id))
    return result(Manager::dpDisconnect(id, Manager::eventId));
  if (cmd == "get" && in >> name && idOf(name, id))
    // NOLINTNEXTLINE(cppcoreguidelines-owning-memory): passWait makes it the API's
    return result(Manager::dpGet(id, new PrintAnswer, true));
  if (cmd == "set" && in >> name && idOf(name, id) && std::getline(in, text)) {
    auto value = valueFor(id, text);
    if (value) result(Manager::dpSet(id, *value, Manager::eventId, nullptr, true));
    return;
  }
  if (cmd == "settimed" && in >> text >> name && idOf(name, id)) {
    auto time = oa::parseValueText(text, TIME_VAR);
    std::string rest;
    std::getline(in, rest);
    auto value = valueFor(id, rest);
    if (time.value && value)
      result(Manager::dpSetTimed(*time.value, id, *value, Manager::eventId, nullptr, true));
    return;
  }
  if (cmd == "setlist") return setList(in);
  if (cmd == "setbig" && in >> name >> text && idOf(name, id)) {
    const TextVar big(std::string(std::stoul(text), 'x'));
    return result(Manager::dpSet(id, big, Manager::eventId, nullptr, true));
  }
  if (cmd == "failsets" && in >> text) return Manager::failNextSets(std::stoi(text));
  if (cmd == "names" && in >> text) {
    DpIdentList ids;
    std::cout << "names";
    if (Manager::getIdSet(text.c_str(), ids))
      for (const auto& i : ids) std::cout << " " << nameOf(i);
    std::cout << std::endl;
    return;
  }
  if (cmd == "redu") {
    std::cout << "redu redundant=" << Resources::isRedundant()
              << " replica=" << Resources::getReplica() << " active=" << Resources::isRedActive()
              << std::endl;
    return;
  }
  std::cout << "error bad command " << line << std::endl;
}

// Reads the complete lines that standard input has ready; false at its end.
bool readCommands(TestManager& m, std::string& pending) {
  pollfd p{0, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return true;
  char buf[4096];
  const ssize_t n = ::read(0, buf, sizeof buf);
  if (n <= 0) return false;
  pending.append(buf, static_cast<std::size_t>(n));
  for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
    command(m, pending.substr(0, nl));
    pending.erase(0, nl + 1);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Resources::init(argc, argv);
  TestManager manager;
  Manager::connectToData(DATA_CONNECT_VALUES | DATA_CONNECT_IDENT);
  std::string pending;
  bool ready = false, lostReported = false;
  while (true) {
    Manager::dispatch(0, 20000);
    if (Manager::getManagerState() == STATE_ADJUST) Manager::connectToEvent(false);
    if (Manager::getManagerState() != STATE_RUNNING) continue;
    if (!ready) std::cout << "ready" << std::endl;
    ready = true;
    if (!Manager::isEvConnOpen() && !lostReported) {
      std::cout << "connection lost" << std::endl;
      lostReported = true;
    }
    if (!readCommands(manager, pending)) break;
  }
  Manager::exit(0);
}
