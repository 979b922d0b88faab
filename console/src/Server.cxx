/*
 * Answers the console's HTTP requests: a check of the Host header runs ahead of the routes, then
 * each handler reads its parameters, asks the shared Network and replies in JSON, text or raw
 * bytes. Live updates take another path: serveEvents builds a Stream, and the response holds it
 * and calls it again and again until the page goes. Sending passes a chain of refusals before
 * Network gets the command. The start-up helpers work on options and files alone and report
 * trouble as text, where an empty text means none.
 */
#include "Server.hxx"

#include <arpa/inet.h>
#include <toolsupport/Text.hxx>

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "Page.hxx"
#include "values.hxx"

namespace tav::console {

namespace {

// The longest a stream stays silent; next() counts up to it in steps of kPageCheck.
constexpr auto kKeepAlive = std::chrono::seconds(15);
// How often a waiting event stream looks whether its page is still there.
constexpr auto kPageCheck = std::chrono::seconds(1);

// Returns void so that a handler can refuse and leave in one statement, `return replyJson(...)`.
void replyJson(httplib::Response& res, const nlohmann::json& body, int status = 200) {
  res.status = status;
  res.set_content(toolsupport::dumpJson(body), "application/json");
}

// One page's event stream: sends what changed since its last turn.
class Stream {
 public:
  // The open-stream count follows the object's lifetime: up here, down in the destructor.
  // serveEvents holds that count against maxStreams.
  Stream(Network& network, std::shared_ptr<Watched> watched, bool allowCommands)
      : network_(network), watched_(std::move(watched)), allowCommands_(allowCommands) {
    network_.streamOpened();
  }
  ~Stream() { network_.streamClosed(); }
  // A copy would lower the stream count twice for one increase.
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // The next events; waits for a change (at most the keep-alive interval),
  // nullopt when the page went meanwhile.
  std::optional<std::string> next(const std::function<bool()>& pageThere) {
    std::string out;
    if (first_) {
      first_ = false;
      // Read before the summaries below are taken: a change that falls in between makes the next
      // turn wake at once instead of being lost.
      seen_ = network_.changes();
      out += event("config", {{"commands", allowCommands_}});
    } else {
      // Waits in one-second slices. With no change, waited runs from 1 s to 15 s and the fifteenth
      // empty slice ends the loop; a change ends it at once. The page is looked at after each
      // empty slice, so a closed page is noticed within about a second, not after fifteen.
      for (auto waited = kPageCheck; !changedSince(kPageCheck); waited += kPageCheck) {
        if (pageThere && !pageThere()) return std::nullopt;
        if (waited >= kKeepAlive) break;
      }
    }
    // Each turn builds all parts anew and lets ifChanged drop those equal to what this page
    // already has, since the change count does not tell which part moved.
    out += ifChanged("network", network_.summary(), sentNetwork_);
    out += ifChanged("bridges", network_.bridges(), sentBridges_);
    if (watched_) out += ifChanged("value", network_.value(watched_->name()), sentValue_);
    // A line that starts with a colon is a comment in the event-stream format and the page ignores
    // it. It also goes out when something changed but no part of this page did.
    return out.empty() ? ": keep-alive\n\n" : out;
  }

 private:
  // Moves seen_ on with each call, so a change is reported once and several within one wait count
  // as one.
  bool changedSince(std::chrono::milliseconds timeout) {
    std::uint64_t now = network_.waitChange(seen_, timeout);
    bool changed = now != seen_;
    seen_ = now;
    return changed;
  }
  // The blank line ends the event. The JSON has to stay on one line, as a raw line break would end
  // the data field.
  static std::string event(const char* name, const nlohmann::json& data) {
    return std::string("event: ") + name + "\ndata: " + toolsupport::dumpJson(data) + "\n\n";
  }
  // Compares the dumped text with the last one sent. Null sends nothing and leaves `sent` alone,
  // so a value that turns null and then comes back the same is not sent again.
  static std::string ifChanged(const char* name, const nlohmann::json& data, std::string& sent) {
    if (data.is_null()) return {};
    std::string text = toolsupport::dumpJson(data);
    if (text == sent) return {};
    sent = text;
    return std::string("event: ") + name + "\ndata: " + text + "\n\n";
  }

  Network& network_;
  // Null when the page watches no service; otherwise held for as long as the stream lives.
  std::shared_ptr<Watched> watched_;
  bool allowCommands_;
  bool first_ = true;
  std::uint64_t seen_ = 0;
  std::string sentNetwork_, sentBridges_, sentValue_;
};

// A name a request gives as text (`key`) or, for a name that is not UTF-8,
// as the hex of its bytes (`key_hex`); throws std::runtime_error on bad hex.
std::string nameParam(const httplib::Request& req, const std::string& key) {
  // The hex form wins when both are given; with neither, the name is empty.
  if (!req.has_param(key + "_hex")) return req.get_param_value(key);
  std::vector<std::uint8_t> bytes;
  std::string error;
  if (!format::fromHex(req.get_param_value(key + "_hex"), bytes, error))
    throw std::runtime_error(key + "_hex: " + error);
  return {bytes.begin(), bytes.end()};
}

std::size_t sizeParam(const httplib::Request& req, const char* key, std::size_t otherwise) {
  const std::string text = req.get_param_value(key);
  // Nine digits at most keep the number below 2^32, so stoul cannot throw. "-5", "1e3" and
  // "1234567890" all give the fallback.
  if (text.empty() || text.size() > 9 ||
      !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); }))
    return otherwise;
  return std::stoul(text);
}

// One page of the names list (the event stream says when it changed).
void serveNames(const httplib::Request& req, httplib::Response& res, const Network& network) {
  std::vector<std::string> kinds;
  std::istringstream list(req.get_param_value("kinds"));
  // Empty pieces are dropped: "a,,b" gives two kinds, and a missing parameter gives an empty list.
  for (std::string kind; std::getline(list, kind, ',');)
    if (!kind.empty()) kinds.push_back(kind);
  replyJson(res, network.names(req.get_param_value("filter"), kinds, sizeParam(req, "offset", 0),
                               sizeParam(req, "limit", 100)));
}

void serveEvents(const httplib::Request& req, httplib::Response& res, Network& network,
                 const ServerOptions& options) {
  if (network.streams() >= options.maxStreams)
    return replyJson(res, {{"error", "too many pages connected"}}, 503);
  std::string name;
  try {
    name = nameParam(req, "watch");
  } catch (const std::exception& e) {
    return replyJson(res, {{"error", e.what()}}, 400);
  }
  std::shared_ptr<Watched> watched;
  if (!name.empty()) {
    watched = network.watch(name);
    if (!watched) return replyJson(res, {{"error", "too many services watched"}}, 503);
  }
  // Shared because the provider is kept in a std::function, which must be copyable, and Stream is
  // not. The stream ends with the last copy of the provider.
  auto stream = std::make_shared<Stream>(network, std::move(watched), options.allowCommands);
  res.set_header("Cache-Control", "no-cache");
  // The provider blocks inside next(), so an open page keeps one of the server's worker threads
  // busy.
  res.set_chunked_content_provider(
      "text/event-stream", [stream](std::size_t, httplib::DataSink& sink) {
        std::optional<std::string> text = stream->next(sink.is_writable);
        // False ends the response: either the page went while waiting or the write failed.
        return text && sink.write(text->data(), text->size());
      });
}

// Equal texts, in a time that does not tell how much of a guess was right.
bool sameSecret(const std::string& given, const std::string& secret) {
  // An empty secret matches nothing, not even an empty guess.
  if (given.size() != secret.size() || secret.empty()) return false;
  // Gathers the differing bits of all bytes without stopping at the first mismatch: 'a' against
  // 'c' leaves 0x02, and later equal bytes cannot clear it.
  unsigned char differ = 0;
  for (std::size_t i = 0; i < given.size(); ++i)
    differ |= static_cast<unsigned char>(given[i] ^ secret[i]);
  return differ == 0;
}

bool carriesToken(const httplib::Request& req, const std::string& token) {
  const std::string prefix = "Bearer ";
  std::string header = req.get_header_value("Authorization");
  // rfind from position 0 tests only the start of the header. A missing header is empty and fails
  // here.
  return header.rfind(prefix, 0) == 0 && sameSecret(header.substr(prefix.size()), token);
}

// Commands change the plant: only with --allow-commands, only as JSON (a
// browser does not send that across sites without asking), only from a
// page of this console when the browser names the origin, and with
// --token-file only with the token.
void serveSend(const httplib::Request& req, httplib::Response& res, Network& network,
               const ServerOptions& options) {
  if (!options.allowCommands)
    return replyJson(res, {{"error", "sending is off (start with --allow-commands)"}}, 403);
  // Only the start is compared, so "application/json; charset=utf-8" passes.
  if (req.get_header_value("Content-Type").rfind("application/json", 0) != 0)
    return replyJson(res, {{"error", "send JSON"}}, 415);
  std::string origin = req.get_header_value("Origin");
  const char* scheme = options.https ? "https://" : "http://";
  if (!origin.empty() && origin != scheme + req.get_header_value("Host"))
    return replyJson(res, {{"error", "not from this console's page"}}, 403);
  if (!options.token.empty() && !carriesToken(req, options.token))
    return replyJson(res,
                     {{"error",
                       "no or a wrong token (open the page as /#token=TOKEN, or send "
                       "Authorization: Bearer TOKEN)"}},
                     401);
  // Without exceptions, broken JSON becomes a discarded value, which is no object and so gets the
  // 400 below.
  nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
  // is_object() has to come first, as value() throws on anything else.
  const bool named = body.is_object() && (body.value("name", nlohmann::json()).is_string() ||
                                          body.value("name_hex", nlohmann::json()).is_string());
  if (!named) return replyJson(res, {{"error", "give {\"name\": ..., \"values\": ...}"}}, 400);
  // Also catches the JSON library's type errors, such as a number given for "values" or "hex".
  try {
    std::string name = body.value("name", std::string());
    // Replaces "name" when both are given.
    if (body.contains("name_hex")) {
      std::vector<std::uint8_t> bytes;
      std::string error;
      if (!format::fromHex(body["name_hex"].get<std::string>(), bytes, error))
        throw std::runtime_error("name_hex: " + error);
      name.assign(bytes.begin(), bytes.end());
    }
    // "values" is a string that holds JSON text, not an array; left out, it counts as "[]".
    replyJson(res, network.send(name, body.value("values", std::string("[]")),
                                body.value("hex", std::string())));
  } catch (const std::exception& e) {
    replyJson(res, {{"error", toolsupport::utf8Of(e.what())}}, 400);
  }
}

std::string lowerCase(std::string text) {
  // The unsigned char parameter matters: tolower is undefined for negative char values.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Takes IPv6 only in brackets, as a Host header writes it: "[::1]" passes, a bare "::1" does not.
// The parsed bytes are not used.
bool isAddress(const std::string& name) {
  std::array<unsigned char, 16> bytes{};
  if (name.size() > 2 && name.front() == '[' && name.back() == ']')
    return inet_pton(AF_INET6, name.substr(1, name.size() - 2).c_str(), bytes.data()) == 1;
  return inet_pton(AF_INET, name.c_str(), bytes.data()) == 1;
}

// Expects lower case. "a.localhost" passes; ".localhost" alone does not.
bool isLoopbackName(const std::string& name) {
  const std::string suffix = ".localhost";
  return name == "localhost" || (name.size() > suffix.size() && name.ends_with(suffix));
}

// The whole value of a watched service, as raw bytes: the event stream and
// the page carry only its first bytes.
void serveFullValue(const httplib::Request& req, httplib::Response& res, Network& network) {
  std::string data, name;
  try {
    name = nameParam(req, "name");
  } catch (const std::exception& e) {
    return replyJson(res, {{"error", e.what()}}, 400);
  }
  switch (network.fullValue(name, data)) {
    case Network::Full::NotWatched:
      return replyJson(res, {{"error", "no page watches that service"}}, 404);
    case Network::Full::Busy:
      return replyJson(res, {{"error", "other full values are being read; try again"}}, 503);
    case Network::Full::Copied:
      break;
  }
  res.status = 200;
  // Moved, so that a large value is not copied once more.
  res.body = std::move(data);
  res.set_header("Content-Type", "application/octet-stream");
}

}  // namespace

bool isLoopbackBind(const std::string& bind) {
  if (lowerCase(bind) == "localhost") return true;
  std::array<unsigned char, 16> bytes{};
  if (inet_pton(AF_INET, bind.c_str(), bytes.data()) == 1) return bytes[0] == 127;
  std::array<unsigned char, 16> loopback{};
  // Fifteen zero bytes and a one are ::1.
  loopback[15] = 1;
  return inet_pton(AF_INET6, bind.c_str(), bytes.data()) == 1 && bytes == loopback;
}

// Returns an empty text exactly when it fails, and sets `error` only then. Lines after the first
// are ignored.
std::string readToken(const std::string& path, std::string& error) {
  std::ifstream file(path);
  std::string line;
  if (!file || !std::getline(file, line)) {
    error = "--token-file " + path + ": cannot be read";
    return {};
  }
  const char* blanks = " \t\r";
  std::size_t first = line.find_first_not_of(blanks);
  if (first == std::string::npos) {
    error = "--token-file " + path + ": its first line holds no token";
    return {};
  }
  // Cuts blanks at both ends and keeps those inside; " key\r" gives first 1, last 3 and so the
  // three characters "key". The \r in the set lets files with Windows line ends work.
  return line.substr(first, line.find_last_not_of(blanks) - first + 1);
}

std::string startProblem(const ServerOptions& options) {
  // One of three is enough: sending is off, a token is set, or only this machine can connect.
  if (!options.allowCommands || !options.token.empty() || isLoopbackBind(options.bind)) return {};
  return "--allow-commands on " + options.bind +
         " (not loopback) needs --token-file: anyone reaching the port could command the plant";
}

bool isOwnHost(const std::string& host, const ServerOptions& options) {
  std::string name = lowerCase(host);
  std::string port = "80";
  // A colon with a ']' after it belongs to an IPv6 address, not to a port: "[::1]" stays whole,
  // while "[::1]:8080" splits into "[::1]" and "8080".
  if (auto colon = name.rfind(':');
      colon != std::string::npos && name.find(']', colon) == std::string::npos) {
    port = name.substr(colon + 1);
    name.resize(colon);
  }
  // Compared as text, so "08080" does not match 8080.
  if (port != std::to_string(options.port)) return false;
  // Entries of allowHosts must be in lower case to match, since the name has been lowered. Plain
  // addresses pass because the check is aimed at foreign names.
  return isLoopbackName(name) || isAddress(name) ||
         std::find(options.allowHosts.begin(), options.allowHosts.end(), name) !=
             options.allowHosts.end();
}

// The handlers keep references to network and options, so both must outlive the server.
void addRoutes(httplib::Server& http, Network& network, const ServerOptions& options) {
  // Every route: what the console shows is the plant's state, and a page that
  // reached it under a foreign name could read it as well as send.
  http.set_pre_routing_handler([&options](const httplib::Request& req, httplib::Response& res) {
    // Unhandled lets the normal routing go on; Handled ends the request with the reply already
    // set.
    if (isOwnHost(req.get_header_value("Host"), options))
      return httplib::Server::HandlerResponse::Unhandled;
    replyJson(res,
              {{"error",
                "not a name of this console: " + toolsupport::utf8Of(req.get_header_value("Host")) +
                    " (start it with --allow-host NAME to answer to another name)"}},
              421);
    return httplib::Server::HandlerResponse::Handled;
  });
  http.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(pageHtml(), "text/html; charset=utf-8");
  });
  http.Get("/events", [&network, &options](const httplib::Request& req, httplib::Response& res) {
    serveEvents(req, res, network, options);
  });
  http.Get("/api/network", [&network](const httplib::Request&, httplib::Response& res) {
    replyJson(res, network.network());
  });
  http.Get("/api/names", [&network](const httplib::Request& req, httplib::Response& res) {
    serveNames(req, res, network);
  });
  http.Get("/api/bridges", [&network](const httplib::Request&, httplib::Response& res) {
    replyJson(res, network.bridges());
  });
  http.Get("/api/value", [&network](const httplib::Request& req, httplib::Response& res) {
    serveFullValue(req, res, network);
  });
  http.Post("/api/send", [&network, &options](const httplib::Request& req, httplib::Response& res) {
    serveSend(req, res, network, options);
  });
  // The content type is that of the Prometheus text format.
  http.Get("/metrics", [&network](const httplib::Request&, httplib::Response& res) {
    res.set_content(network.metrics(), "text/plain; version=0.0.4; charset=utf-8");
  });
}

}  // namespace tav::console
