// Where the name server is: node lists from setDnsNode or the environment
// (TAV_DNS_NODE, TAV_DNS_PORT); which one of a list is used: dns_choice.hxx.
#ifndef TAV_SRC_ENDPOINT_HXX
#define TAV_SRC_ENDPOINT_HXX

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tav {

struct Endpoint {
  std::string host;
  std::uint16_t port = 0;
};

// "a,b:7000,c" -> a, b:7000, c; entries without a port get defaultPort.
// Blank entries and entries with an unusable port are skipped.
std::vector<Endpoint> parseNodeList(std::string_view nodes, std::uint16_t defaultPort);

// A port text: 1..65535, else 0.
std::uint16_t parsePort(std::string_view text);

enum class Side { Server, Client };
// node empty: back to the default; port 0 or less: the default port.
void setDnsNode(Side side, const char* node, int port);
// The name-server endpoints for one side, at least one.
std::vector<Endpoint> dnsEndpoints(Side side);

}  // namespace tav

#endif
