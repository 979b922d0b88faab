/*
 * Keeps the name table in maps that point at each other: a name leads to its connection, a
 * connection to its server and that server's names, and watches are found from either side.
 * Additions are checked against the byte limits before anything is stored, then charged to both
 * the connection and the total, and removals refund what was charged. Connection 0 stands for the
 * name server itself, whose entries are never charged. Pattern queries walk only the stretch of
 * the sorted names that shares the pattern's literal prefix. Nothing here locks, so callers must
 * serialize access.
 */
#include "registry.hxx"

#include "names.hxx"
#include "pattern.hxx"

namespace tav::dns {

namespace {

// The name counts twice because it is stored as the key in names_ and again in its server's set.
// "S1/value" with format "I:1" costs 128 + 16 + 3 = 147.
std::size_t nameCost(const std::string& name, const std::string& format) {
  return Registry::kEntryCost + 2 * name.size() + format.size();
}

std::size_t watchCost(const std::string& name) { return Registry::kEntryCost + 2 * name.size(); }

// The pattern's characters before its first "*": every match starts with them.
std::string literalPrefix(const std::string& pattern) {
  // Without a "*", find returns npos and substr yields the whole pattern.
  return pattern.substr(0, pattern.find('*'));
}

bool startsWith(const std::string& text, const std::string& prefix) {
  // compare clips to the end of text, so a text shorter than the prefix compares unequal instead
  // of throwing.
  return text.compare(0, prefix.size(), prefix) == 0;
}

// Seven fixed bytes plus the three texts: "S1/value", "I:1" and server "S1" give 7 + 8 + 3 + 2 =
// 20.
std::size_t encodedSize(const wire::Entry& entry) {
  return 2 + entry.name.size() + 2 + entry.format.size() + 1 + 2 + entry.server.size();
}

}  // namespace

Registry::Registry(Limits limits) : limits_(limits) {
  // Every name's conn must have an entry in servers_, since lookup and browse use at(), which
  // throws on a missing key. This entry covers the name server's own names.
  servers_[0] = Server{kSelfName, "", 0, 0, {}};
  serverByName_[kSelfName] = 0;
  addOwnName(kServiceInfo, "C,C", wire::Kind::Rpc);
  addOwnName(kServiceInfoIn, "C", wire::Kind::Command);
  addOwnName(kServiceInfoOut, "C", wire::Kind::Service);
}

void Registry::addOwnName(const std::string& name, const std::string& format, wire::Kind kind) {
  names_[name] = Name{format, kind, 0};
}

// Only checks; the caller charges afterwards. Landing exactly on a limit is still allowed.
std::string Registry::budgetProblem(ConnId conn, std::size_t cost) const {
  auto found = usage_.find(conn);
  std::size_t held = found == usage_.end() ? 0 : found->second.bytes;
  if (held + cost > limits_.bytesPerConn)
    return "limit of " + std::to_string(limits_.bytesPerConn) + " bytes per connection reached";
  if (bytes_ + cost > limits_.bytes)
    return "name server full (" + std::to_string(limits_.bytes) + " bytes of names and watches)";
  return {};
}

void Registry::charge(ConnId conn, std::size_t cost) {
  usage_[conn].bytes += cost;
  bytes_ += cost;
}

// cost must be what was charged before: the counters are unsigned and would wrap below zero.
void Registry::refund(ConnId conn, std::size_t cost) {
  auto found = usage_.find(conn);
  if (found != usage_.end()) found->second.bytes -= cost;
  bytes_ -= cost;
}

std::string Registry::addServer(ConnId conn, const std::string& name, const std::string& host,
                                std::uint16_t port, std::uint32_t pid) {
  std::string problem = nameProblem(name, "the server name");
  if (!problem.empty()) return problem;
  // Connection 0 is refused here too, as the constructor already gave it a server.
  if (servers_.count(conn))
    return "this connection already registered server " + servers_[conn].name;
  if (connOfServer(name)) return "server name " + name + " is held by a live server";
  std::size_t cost = kEntryCost + 2 * name.size() + host.size();
  problem = budgetProblem(conn, cost);
  if (!problem.empty()) return problem;
  charge(conn, cost);
  servers_[conn] = Server{name, host, port, pid, {}};
  serverByName_[name] = conn;
  return {};
}

Registry::NameResult Registry::addName(ConnId conn, const wire::RegisterName& entry,
                                       std::string& detail) {
  auto server = servers_.find(conn);
  if (conn == 0 || server == servers_.end()) return NameResult::NotServer;
  std::string problem = nameProblem(entry.name);
  if (problem.empty()) problem = formatProblem(entry.format);
  if (!problem.empty()) {
    detail = problem;
    return NameResult::Refused;
  }
  auto found = names_.find(entry.name);
  // A name already held by the same connection passes, and its format and kind are replaced below.
  if (found != names_.end() && found->second.conn != conn) {
    detail = servers_.at(found->second.conn).name;
    return NameResult::Held;
  }
  auto kind = entry.kind <= 2 ? static_cast<wire::Kind>(entry.kind) : wire::Kind::Service;
  std::size_t cost = nameCost(entry.name, entry.format);
  // What this name already costs its connection, 0 when new, so that a repeated registration pays
  // only the difference.
  std::size_t old = found == names_.end() ? 0 : nameCost(entry.name, found->second.format);
  if (found == names_.end() && server->second.names.size() >= limits_.namesPerServer) {
    detail = "limit of " + std::to_string(limits_.namesPerServer) + " names per server reached";
    return NameResult::Refused;
  }
  // Only growth needs room: changing the format from 3 to 10 characters asks for 7 more bytes,
  // while a shorter one is accepted even at the limit.
  if (cost > old) {
    detail = budgetProblem(conn, cost - old);
    if (!detail.empty()) return NameResult::Refused;
  }
  refund(conn, old);
  charge(conn, cost);
  names_[entry.name] = Name{entry.format, kind, conn};
  server->second.names.insert(entry.name);
  return NameResult::Added;
}

// The iterator is erased last, because the refund and the server's set still read the key through
// it.
void Registry::eraseName(std::map<std::string, Name>::iterator name) {
  ConnId conn = name->second.conn;
  refund(conn, nameCost(name->first, name->second.format));
  auto server = servers_.find(conn);
  if (server != servers_.end()) server->second.names.erase(name->first);
  names_.erase(name);
}

bool Registry::removeName(ConnId conn, const std::string& name) {
  auto found = names_.find(name);
  // Only the holder may remove a name, and connection 0's own names cannot be removed at all.
  if (found == names_.end() || found->second.conn != conn || conn == 0) return false;
  eraseName(found);
  return true;
}

Registry::Departure Registry::dropConnection(ConnId conn) {
  Departure departure;
  if (conn == 0) return departure;
  auto server = servers_.find(conn);
  if (server != servers_.end()) {
    departure.server = server->second.name;
    // Erases from names_ directly: eraseName would change the set this loop is walking. The bytes
    // come off in one sum below.
    for (const std::string& name : server->second.names) {
      departure.names.push_back(name);
      names_.erase(name);
    }
    serverByName_.erase(server->second.name);
    servers_.erase(server);
  }
  // Keys sort by connection first, so its watches form one run starting at request id 0. The
  // iterator moves on before eraseWatch invalidates the old one.
  for (auto watch = watches_.lower_bound({conn, 0});
       watch != watches_.end() && watch->first.first == conn;)
    eraseWatch(watch++);
  auto usage = usage_.find(conn);
  if (usage != usage_.end()) {
    // The watches were refunded one by one, so what remains here is the share of the server and
    // its names.
    bytes_ -= usage->second.bytes;
    usage_.erase(usage);
  }
  return departure;
}

wire::LookupAnswer Registry::lookup(std::uint32_t reqId, const std::string& name) const {
  wire::LookupAnswer answer;
  answer.reqId = reqId;
  auto found = names_.find(name);
  if (found == names_.end()) return answer;
  const Server& server = servers_.at(found->second.conn);
  answer.found = 1;
  answer.server = server.name;
  answer.host = server.host;
  answer.port = server.port;
  answer.format = found->second.format;
  answer.kind = static_cast<std::uint8_t>(found->second.kind);
  return answer;
}

std::vector<wire::Entry> Registry::browse(const std::string& pattern, std::uint8_t filter,
                                          const std::string& after, std::size_t maxBytes,
                                          bool* more) const {
  std::vector<wire::Entry> entries;
  if (more) *more = false;
  std::string prefix = literalPrefix(pattern);
  auto [name, end] = candidates(pattern);
  // A position before the prefix is ignored: starting there could meet a name without the prefix
  // and end the loop at once.
  if (!after.empty() && after >= prefix) name = names_.upper_bound(after);
  std::size_t bytes = 0;
  for (; name != end && startsWith(name->first, prefix); ++name) {
    const Name& record = name->second;
    bool isService = record.kind == wire::Kind::Service;
    // Filter 0 keeps services, 1 keeps everything else, and any other value keeps all kinds.
    if ((filter == 0 && !isService) || (filter == 1 && isService)) continue;
    if (!matchPattern(pattern, name->first)) continue;
    // Tested only after a further match is found, so more is never set for names that do not
    // match. The last entry may overshoot: with maxBytes 100 and entries of 60, two are returned.
    if (bytes >= maxBytes) {
      if (more) *more = true;
      break;
    }
    entries.push_back(wire::Entry{name->first, record.format,
                                  static_cast<std::uint8_t>(record.kind),
                                  servers_.at(record.conn).name});
    bytes += encodedSize(entries.back());
  }
  return entries;
}

std::string Registry::serviceInfo(const std::string& pattern) const {
  static const std::string kCut = "(more matches than one answer holds: narrow the pattern)\n";
  std::string text;
  std::string prefix = literalPrefix(pattern);
  for (auto [name, end] = candidates(pattern); name != end && startsWith(name->first, prefix);
       ++name) {
    if (!matchPattern(pattern, name->first)) continue;
    std::string line =
        name->first + "|" + name->second.format + "|" + wire::kindText(name->second.kind) + "\n";
    // Room for the notice is held back at every line, so it can still be appended when the next
    // line does not fit.
    if (text.size() + line.size() + kCut.size() > limits_.serviceInfo) return text + kCut;
    text += line;
  }
  return text;
}

// The names a pattern may match: the one name when it has no "*", else the
// run of names starting with its literal prefix (checked by the caller).
std::pair<Registry::NameIter, Registry::NameIter> Registry::candidates(
    const std::string& pattern) const {
  if (pattern.find('*') == std::string::npos) {
    auto found = names_.find(pattern);
    return {found, found == names_.end() ? found : std::next(found)};
  }
  // The range runs to the end of the map, so callers must stop at the first name without the
  // prefix.
  return {names_.lower_bound(literalPrefix(pattern)), names_.end()};
}

std::optional<ConnId> Registry::connOfServer(const std::string& server) const {
  auto found = serverByName_.find(server);
  if (found == serverByName_.end() || found->second == 0) return std::nullopt;
  return found->second;
}

std::string Registry::serverOf(ConnId conn) const {
  auto found = servers_.find(conn);
  return found == servers_.end() ? std::string() : found->second.name;
}

std::string Registry::addWatch(ConnId conn, std::uint32_t reqId, const std::string& name) {
  // Cancelling first also refunds the old watch before the budget check. If the new one is then
  // refused, the old one stays gone.
  cancelWatch(conn, reqId);  // a repeated request id replaces its watch
  std::string problem = budgetProblem(conn, watchCost(name));
  if (!problem.empty()) return problem;
  charge(conn, watchCost(name));
  watches_[{conn, reqId}] = name;
  watchers_[name].insert({conn, reqId});
  return {};
}

void Registry::eraseWatch(std::map<WatchKey, std::string>::iterator watch) {
  auto [conn, reqId] = watch->first;
  // A reference into the map node, so watches_.erase must remain the last step.
  const std::string& name = watch->second;
  auto list = watchers_.find(name);
  if (list != watchers_.end()) {
    list->second.erase(watch->first);
    if (list->second.empty()) watchers_.erase(list);
  }
  refund(conn, watchCost(name));
  watches_.erase(watch);
}

void Registry::cancelWatch(ConnId conn, std::uint32_t reqId) {
  auto found = watches_.find({conn, reqId});
  if (found != watches_.end()) eraseWatch(found);
}

std::vector<std::pair<ConnId, std::uint32_t>> Registry::takeWatchers(const std::string& name) {
  std::vector<std::pair<ConnId, std::uint32_t>> watchers;
  auto found = watchers_.find(name);
  if (found == watchers_.end()) return watchers;
  // Copied first, because each cancelWatch shrinks this set and the last one deletes it.
  watchers.assign(found->second.begin(), found->second.end());
  for (const WatchKey& key : watchers) cancelWatch(key.first, key.second);
  return watchers;
}

}  // namespace tav::dns
