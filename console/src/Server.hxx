// The console's web server: the page, its live event stream, a small JSON
// API and /metrics. Reads the Network; sends commands only when allowed.
#ifndef TAV_CONSOLE_SERVER_HXX
#define TAV_CONSOLE_SERVER_HXX

#include <httplib.h>

#include <string>
#include <vector>

#include "Network.hxx"

namespace tav::console {

struct ServerOptions {
  std::string bind = "127.0.0.1";
  int port = 8750;
  bool allowCommands = false;
  int maxStreams = 32;  // pages connected at once; more get 503
  // Host names besides loopback names and addresses that requests may carry
  // in their Host header (lower case).
  std::vector<std::string> allowHosts;
  // --token-file: commands only from requests carrying it
  // ("Authorization: Bearer TOKEN"); empty: none asked.
  std::string token;
  // Served over HTTPS (the Tav TLS settings are set): the page's origin is
  // https://HOST.
  bool https = false;
};

// Whether bind is a loopback address (or "localhost"): only this host's
// users reach the console there.
bool isLoopbackBind(const std::string& bind);

// The token of a token file: its first line without surrounding blanks;
// empty with the reason in error when it cannot be read or holds none.
std::string readToken(const std::string& path, std::string& error);

// Why the console may not start with these options (empty: it may): sending
// commands on an address other hosts reach needs a token.
std::string startProblem(const ServerOptions& options);

// Whether a request's Host header names this console: a loopback name (the
// browser resolves those itself), an IP address (no name server answer can
// re-point it to another host) or an allowed name, with the console's port.
// Any other name may be one an attacker's name server points at this host.
bool isOwnHost(const std::string& host, const ServerOptions& options);

// Adds the routes to http.
void addRoutes(httplib::Server& http, Network& network, const ServerOptions& options);

}  // namespace tav::console

#endif
