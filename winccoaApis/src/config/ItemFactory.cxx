/*
 * Builds items from parsed entries: the kind picks an item class, a template constructs it, and
 * the setUp overload for that class passes on the entry fields the class uses. An RPC entry goes
 * through a pair type instead, which supplies both halves, and each half is then set up through
 * the same overloads. Ownership of the finished items goes to the caller; nothing is registered
 * here.
 */
#include "config/ItemFactory.hxx"

#include "config/ConfigEntry.hxx"
#include "config/ConfigOwner.hxx"
#include "dpaccess/ApiManager.hxx"
#include "receive/RpcPair.hxx"

namespace {

// The pointer is into the entry, so it holds only while the entry lives unchanged; null stands for
// no format.
const char* formatOf(const ParsedEntry& entry) {
  return entry.format ? entry.format->c_str() : nullptr;
}

void setUp(ClientService& item, const std::string& name, const ElementList& list,
           const ParsedEntry& entry) {
  item.setupClientService(name.c_str(), list.count, list.names, list.namesSize, list.types,
                          entry.updateTime, entry.stampMode, entry.defaultText.c_str(),
                          entry.deliverOnSubscribe);
}

void setUp(ClientCommand& item, const std::string& name, const ElementList& list,
           const ParsedEntry& entry) {
  item.setupClientCommand(name.c_str(), list.count, list.names, list.namesSize, list.types,
                          entry.sendOption, formatOf(entry));
}

void setUp(ServerService& item, const std::string& name, const ElementList& list,
           const ParsedEntry& entry) {
  item.setupServerService(name.c_str(), list.count, list.names, list.namesSize, list.types,
                          formatOf(entry));
}

void setUp(ServerCommand& item, const std::string& name, const ElementList& list,
           const ParsedEntry& entry) {
  item.setupServerCommand(name.c_str(), list.count, list.names, list.namesSize, list.types,
                          formatOf(entry));
}

template <typename Item>
std::unique_ptr<TavObject> made(ConfigOwner& owner, const std::string& name,
                                const ElementList& list, const ParsedEntry& entry) {
  auto item = std::make_unique<Item>(entry.dpList.c_str(), &owner.platformManager(), &owner);
  // The overload is chosen at compile time by Item; the name comes from the caller and not from
  // entry.name.
  setUp(*item, name, list, entry);
  return item;
}

template <typename Pair>
EntryItems madePair(ConfigOwner& owner, const ParsedEntry& entry, const ElementList& requestList,
                    const ElementList& answerList) {
  Pair pair(entry.dpList.c_str(), entry.dpList2.c_str(), &owner.platformManager(), &owner);
  // The RPC halves carry no configured format and use the fixed defaults.
  ParsedEntry requestFields;
  ParsedEntry answerFields;
  // Only the client service overload reads the stamp mode, so this takes effect just where the
  // answer half is one.
  answerFields.stampMode = 1;
  // For an RPC named "Calc" the halves are set up as "Calc/RpcIn" and "Calc/RpcOut", the names the
  // parser derived.
  setUp(*pair.request, entry.name, requestList, requestFields);
  setUp(*pair.answer, entry.serviceName, answerList, answerFields);
  return {std::move(pair.request), std::move(pair.answer)};
}

}  // namespace

std::unique_ptr<TavObject> makeItem(ConfigOwner& owner, std::int32_t kind, const std::string& name,
                                    const ElementList& elements, const ParsedEntry& entry) {
  switch (kind) {
    case ENTRY_CLIENT_SERVICE:
      return made<ClientService>(owner, name, elements, entry);
    case ENTRY_CLIENT_COMMAND:
      return made<ClientCommand>(owner, name, elements, entry);
    case ENTRY_SERVER_SERVICE:
      return made<ServerService>(owner, name, elements, entry);
    default:
      // Takes every other kind, so the RPC kinds must go to makeRpcItems instead.
      return made<ServerCommand>(owner, name, elements, entry);
  }
}

EntryItems makeRpcItems(ConfigOwner& owner, std::int32_t kind, const ParsedEntry& entry,
                        const ElementList& requestElements, const ElementList& answerElements) {
  if (kind == ENTRY_CLIENT_RPC) {
    return madePair<ClientRpc>(owner, entry, requestElements, answerElements);
  }
  return madePair<ServerRpc>(owner, entry, requestElements, answerElements);
}
