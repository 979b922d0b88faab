/*
 * Turns comma-separated node lists into endpoints and keeps one name-server setting per side,
 * guarded by settingMu. dnsEndpoints copies the setting under the lock, then fills what it leaves
 * open from the environment and finally from localhost and the built-in port. Nothing is cached,
 * so a later setDnsNode takes effect at the next dnsEndpoints call.
 */
#include "endpoint.hxx"

#include <tav/tav.hxx>

#include <charconv>
#include <cstdlib>
#include <mutex>

namespace tav {

namespace {

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

struct DnsSetting {
  std::string node;
  int port = 0;
};

std::mutex settingMu;
DnsSetting dnsSettings[2];

DnsSetting& settingOf(Side side) { return dnsSettings[side == Side::Server ? 0 : 1]; }

std::uint16_t defaultPort() {
  const char* env = std::getenv("TAV_DNS_PORT");
  std::uint16_t port = env ? parsePort(env) : 0;
  return port ? port : static_cast<std::uint16_t>(TAV_DEFAULT_DNS_PORT);
}

}  // namespace

std::uint16_t parsePort(std::string_view text) {
  text = trim(text);
  unsigned value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number must fill the whole trimmed text, so "7000x", "+7000" and an empty text give 0,
  // just as "65536" does.
  if (error != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535)
    return 0;
  return static_cast<std::uint16_t>(value);
}

std::vector<Endpoint> parseNodeList(std::string_view nodes, std::uint16_t fallbackPort) {
  std::vector<Endpoint> list;
  while (!nodes.empty()) {
    std::size_t comma = nodes.find(',');
    std::string_view entry = trim(nodes.substr(0, comma));
    nodes = comma == std::string_view::npos ? std::string_view() : nodes.substr(comma + 1);
    if (entry.empty()) continue;
    Endpoint endpoint{std::string(entry), fallbackPort};
    std::size_t colon = entry.rfind(':');
    // Only a single colon separates host and port. "::1" has two, so it stays whole as the host
    // and gets fallbackPort.
    if (colon != std::string_view::npos && entry.find(':') == colon) {
      endpoint.port = parsePort(entry.substr(colon + 1));
      endpoint.host = std::string(trim(entry.substr(0, colon)));
      if (endpoint.port == 0 || endpoint.host.empty()) continue;
    }
    list.push_back(std::move(endpoint));
  }
  return list;
}

void setDnsNode(Side side, const char* node, int port) {
  std::lock_guard<std::mutex> g(settingMu);
  // An out-of-range port is stored as 0, which dnsEndpoints takes as unset.
  settingOf(side) = DnsSetting{node ? node : "", port > 0 && port <= 65535 ? port : 0};
}

std::vector<Endpoint> dnsEndpoints(Side side) {
  DnsSetting setting;
  {
    std::lock_guard<std::mutex> g(settingMu);
    setting = settingOf(side);
  }
  // A port that was set also applies to nodes taken from TAV_DNS_NODE, unless an entry carries its
  // own.
  std::uint16_t port = setting.port ? static_cast<std::uint16_t>(setting.port) : defaultPort();
  std::string node = setting.node;
  if (node.empty()) {
    const char* env = std::getenv("TAV_DNS_NODE");
    node = env ? env : "";
  }
  std::vector<Endpoint> list = parseNodeList(node, port);
  if (list.empty()) list.push_back(Endpoint{"localhost", port});
  return list;
}

}  // namespace tav
