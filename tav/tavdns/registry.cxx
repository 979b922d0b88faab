#include "registry.hxx"

#include <algorithm>

#include "pattern.hxx"

namespace tav::dns {

Registry::Registry() {
  servers_[0] = Server{kSelfName, "", 0, 0};
  addOwnName(kServiceInfo, "C,C", wire::Kind::Rpc);
  addOwnName(kServiceInfoIn, "C", wire::Kind::Command);
  addOwnName(kServiceInfoOut, "C", wire::Kind::Service);
}

void Registry::addOwnName(const std::string& name, const std::string& format, wire::Kind kind) {
  names_[name] = Name{format, kind, 0};
}

std::string Registry::addServer(ConnId conn, const std::string& name, const std::string& host,
                                std::uint16_t port, std::uint32_t pid) {
  if (name.empty()) return "empty server name";
  if (servers_.count(conn))
    return "this connection already registered server " + servers_[conn].name;
  if (connOfServer(name)) return "server name " + name + " is held by a live server";
  servers_[conn] = Server{name, host, port, pid};
  return {};
}

Registry::NameResult Registry::addName(ConnId conn, const wire::RegisterName& entry,
                                       std::string& holder) {
  if (conn == 0 || !servers_.count(conn)) return NameResult::NotServer;
  auto found = names_.find(entry.name);
  if (found != names_.end() && found->second.conn != conn) {
    holder = servers_.at(found->second.conn).name;
    return NameResult::Refused;
  }
  std::size_t& count = nameCount_[conn];
  if (found == names_.end() && count >= kMaxNamesPerServer) {
    holder = "(limit of " + std::to_string(kMaxNamesPerServer) + " names per server)";
    return NameResult::Refused;
  }
  if (found == names_.end()) ++count;
  auto kind = entry.kind <= 2 ? static_cast<wire::Kind>(entry.kind) : wire::Kind::Service;
  names_[entry.name] = Name{entry.format, kind, conn};
  return NameResult::Added;
}

bool Registry::removeName(ConnId conn, const std::string& name) {
  auto found = names_.find(name);
  if (found == names_.end() || found->second.conn != conn || conn == 0) return false;
  names_.erase(found);
  --nameCount_[conn];
  return true;
}

Registry::Departure Registry::dropConnection(ConnId conn) {
  Departure departure;
  if (conn == 0) return departure;
  auto server = servers_.find(conn);
  if (server != servers_.end()) {
    departure.server = server->second.name;
    servers_.erase(server);
  }
  for (auto name = names_.begin(); name != names_.end();) {
    if (name->second.conn == conn) {
      departure.names.push_back(name->first);
      name = names_.erase(name);
    } else {
      ++name;
    }
  }
  for (auto watch = watches_.begin(); watch != watches_.end();) {
    auto& list = watch->second;
    list.erase(
        std::remove_if(list.begin(), list.end(), [conn](const Watch& w) { return w.conn == conn; }),
        list.end());
    watch = list.empty() ? watches_.erase(watch) : std::next(watch);
  }
  watchCount_.erase(conn);
  nameCount_.erase(conn);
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

std::vector<wire::Entry> Registry::browse(const std::string& pattern, std::uint8_t filter) const {
  std::vector<wire::Entry> entries;
  for (const auto& [name, record] : names_) {
    bool isService = record.kind == wire::Kind::Service;
    if ((filter == 0 && !isService) || (filter == 1 && isService)) continue;
    if (!matchPattern(pattern, name)) continue;
    entries.push_back(wire::Entry{name, record.format, static_cast<std::uint8_t>(record.kind),
                                  servers_.at(record.conn).name});
  }
  return entries;
}

std::string Registry::serviceInfo(const std::string& pattern) const {
  std::string text;
  for (const auto& entry : browse(pattern, 2))
    text += entry.name + "|" + entry.format + "|" +
            wire::kindText(static_cast<wire::Kind>(entry.kind)) + "\n";
  return text;
}

std::optional<ConnId> Registry::connOfServer(const std::string& server) const {
  for (const auto& [conn, record] : servers_)
    if (record.name == server && conn != 0) return conn;
  return std::nullopt;
}

std::string Registry::serverOf(ConnId conn) const {
  auto found = servers_.find(conn);
  return found == servers_.end() ? std::string() : found->second.name;
}

bool Registry::addWatch(ConnId conn, std::uint32_t reqId, const std::string& name) {
  std::size_t& count = watchCount_[conn];
  if (count >= kMaxWatchesPerConn) return false;
  ++count;
  watches_[name].push_back(Watch{conn, reqId});
  return true;
}

void Registry::cancelWatch(ConnId conn, std::uint32_t reqId) {
  for (auto watch = watches_.begin(); watch != watches_.end(); ++watch) {
    auto& list = watch->second;
    auto found = std::find_if(list.begin(), list.end(),
                              [&](const Watch& w) { return w.conn == conn && w.reqId == reqId; });
    if (found == list.end()) continue;
    list.erase(found);
    --watchCount_[conn];
    if (list.empty()) watches_.erase(watch);
    return;
  }
}

std::vector<std::pair<ConnId, std::uint32_t>> Registry::takeWatchers(const std::string& name) {
  std::vector<std::pair<ConnId, std::uint32_t>> watchers;
  auto found = watches_.find(name);
  if (found == watches_.end()) return watchers;
  for (const Watch& watch : found->second) {
    watchers.emplace_back(watch.conn, watch.reqId);
    --watchCount_[watch.conn];
  }
  watches_.erase(found);
  return watchers;
}

}  // namespace tav::dns
