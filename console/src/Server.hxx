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
};

// Whether a request's Host header names this console: a loopback name (the
// browser resolves those itself), an IP address (no name server answer can
// re-point it to another host) or an allowed name, with the console's port.
// Any other name may be one an attacker's name server points at this host.
bool isOwnHost(const std::string& host, const ServerOptions& options);

// Adds the routes to http.
void addRoutes(httplib::Server& http, Network& network, const ServerOptions& options);

}  // namespace tav::console

#endif
