// The console's web server: the page, its live event stream, a small JSON
// API and /metrics. Reads the Network; sends commands only when allowed.
#ifndef TAV_CONSOLE_SERVER_HXX
#define TAV_CONSOLE_SERVER_HXX

#include <httplib.h>

#include <string>

#include "Network.hxx"

namespace tav::console {

struct ServerOptions {
  std::string bind = "127.0.0.1";
  int port = 8750;
  bool allowCommands = false;
  int maxStreams = 32;  // pages connected at once; more get 503
};

// Adds the routes to http.
void addRoutes(httplib::Server& http, Network& network, const ServerOptions& options);

}  // namespace tav::console

#endif
