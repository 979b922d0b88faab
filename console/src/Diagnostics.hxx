// The intake of a bridge's diagnostics document. Any server on the network
// may serve a text named "<server>/Diagnostics", so the console takes a
// document only in the shape a bridge publishes; the page, the JSON API and
// /metrics then rely on the types of what they read.
#ifndef TAV_CONSOLE_DIAGNOSTICS_HXX
#define TAV_CONSOLE_DIAGNOSTICS_HXX

#include <nlohmann/json.hpp>

#include <string>

namespace tav::console {

// The known keys of a valid document of `server` into `kept` and "", or a
// one-line reason why it is not one ("items[2].dps is not a list of texts").
std::string checkDiagnostics(const nlohmann::json& document, const std::string& server,
                             nlohmann::json& kept);

}  // namespace tav::console

#endif
