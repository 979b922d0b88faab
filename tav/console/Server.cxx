/*
 * Turns the state held by Network into HTTP answers: plain JSON and metrics on request, and a
 * long-lived event stream for each open page. A stream request is checked against the limits
 * first, then a Stream object is handed to the chunked content provider, which calls next() again
 * and again until a write fails. Each Stream remembers the texts it sent last, so pages share the
 * Network but not their progress. Commands take a separate path through several refusals before
 * they reach Network::send.
 */
#include "Server.hxx"

#include <toolsupport/Text.hxx>

#include <memory>
#include <stdexcept>

#include "Page.hxx"

namespace tav::console {

namespace {

// Bounds how long a quiet stream goes without a write. The write is also how a page that has gone
// is noticed, so a longer interval keeps its thread and its place in the stream count for longer.
constexpr auto kKeepAlive = std::chrono::seconds(15);

void replyJson(httplib::Response& res, const nlohmann::json& body, int status = 200) {
  res.status = status;
  res.set_content(toolsupport::dumpJson(body), "application/json");
}

// One page's event stream: sends what changed since its last turn.
class Stream {
 public:
  // Counts the stream for as long as the object lives; serveEvents compares that count with
  // maxStreams. The shared Watched is held here too, so the subscription lasts at least as long as
  // the stream.
  Stream(Network& network, std::shared_ptr<Watched> watched, bool allowCommands)
      : network_(network), watched_(std::move(watched)), allowCommands_(allowCommands) {
    network_.streamOpened();
  }
  ~Stream() { network_.streamClosed(); }
  // A copy would lower the count in its destructor without having raised it.
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // The next events; waits for a change (at most the keep-alive interval).
  std::string next() {
    // The first turn sends at once, so a new page, or one whose EventSource reconnected, gets the
    // full state without waiting for a change. Later turns block in waitChange and may wake for a
    // change that does not concern this page; the comparison in ifChanged then leaves out empty,
    // and only a keep-alive goes out.
    std::string out;
    if (first_) {
      first_ = false;
      // Read before the snapshots below. A change that lands in between makes the next waitChange
      // return at once; read afterwards, the counter would cover a change the snapshots had
      // missed, and the page would stay behind until the next one.
      seen_ = network_.changes();
      out += event("config", {{"commands", allowCommands_}});
    } else {
      seen_ = network_.waitChange(seen_, kKeepAlive);
    }
    out += ifChanged("network", network_.network(), sentNetwork_);
    out += ifChanged("bridges", network_.bridges(), sentBridges_);
    if (watched_) out += ifChanged("value", network_.value(watched_->name()), sentValue_);
    // A line that begins with a colon is a comment in the event stream format, so the page's
    // script sees no event. An empty text would write nothing to the connection.
    return out.empty() ? ": keep-alive\n\n" : out;
  }

 private:
  static std::string event(const char* name, const nlohmann::json& data) {
    return std::string("event: ") + name + "\ndata: " + toolsupport::dumpJson(data) + "\n\n";
  }
  // Compares the serialized text, not the counter, since one counter covers the network, the
  // bridges and the values together. Null, as for a watched service before its first delivery,
  // sends nothing and leaves sent alone. The text has to stay on one line, because a line break
  // would end the data field.
  static std::string ifChanged(const char* name, const nlohmann::json& data, std::string& sent) {
    if (data.is_null()) return {};
    std::string text = toolsupport::dumpJson(data);
    if (text == sent) return {};
    sent = text;
    return std::string("event: ") + name + "\ndata: " + text + "\n\n";
  }

  Network& network_;
  std::shared_ptr<Watched> watched_;
  bool allowCommands_;
  bool first_ = true;
  std::uint64_t seen_ = 0;
  std::string sentNetwork_, sentBridges_, sentValue_;
};

void serveEvents(const httplib::Request& req, httplib::Response& res, Network& network,
                 const ServerOptions& options) {
  // Refused before a Stream exists, so a refusal never touches the count. With maxStreams at 32, a
  // request that finds 32 streams open gets 503.
  if (network.streams() >= options.maxStreams)
    return replyJson(res, {{"error", "too many pages connected"}}, 503);
  std::shared_ptr<Watched> watched;
  // A missing or empty watch parameter is valid: the stream then carries no value events.
  if (req.has_param("watch") && !req.get_param_value("watch").empty()) {
    watched = network.watch(req.get_param_value("watch"));
    if (!watched) return replyJson(res, {{"error", "too many services watched"}}, 503);
  }
  // Shared because the provider is stored as a std::function, which needs a copyable callable,
  // while Stream cannot be copied. When the response drops the provider, the last reference goes
  // and the destructor lowers the count.
  auto stream = std::make_shared<Stream>(network, std::move(watched), options.allowCommands);
  res.set_header("Cache-Control", "no-cache");
  res.set_chunked_content_provider("text/event-stream",
                                   [stream](std::size_t, httplib::DataSink& sink) {
                                     std::string text = stream->next();
                                     // False from a failed write tells the library to end the
                                     // response.
                                     return sink.write(text.data(), text.size());
                                   });
}

// Commands change the plant: only with --allow-commands, only as JSON (a
// browser does not send that across sites without asking), and only from a
// page of this console when the browser names the origin.
void serveSend(const httplib::Request& req, httplib::Response& res, Network& network,
               const ServerOptions& options) {
  if (!options.allowCommands)
    return replyJson(res, {{"error", "sending is off (start with --allow-commands)"}}, 403);
  // A prefix test, so "application/json; charset=utf-8" passes as well.
  if (req.get_header_value("Content-Type").rfind("application/json", 0) != 0)
    return replyJson(res, {{"error", "send JSON"}}, 415);
  std::string origin = req.get_header_value("Origin");
  if (!origin.empty() && origin != "http://" + req.get_header_value("Host"))
    return replyJson(res, {{"error", "not from this console's page"}}, 403);
  // With exceptions off, bad JSON gives a discarded value, which is not an object and so falls
  // into the 400 below.
  nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
  if (!body.is_object() || !body.value("name", nlohmann::json()).is_string())
    return replyJson(res, {{"error", "give {\"name\": ..., \"values\": ...}"}}, 400);
  // Both values and hex must be strings: values carries the JSON array as text, for example "[0,
  // 0.0]". A real array there makes value() throw a type error, which ends in the same 400 as a
  // refusal from send.
  try {
    replyJson(res, network.send(body["name"], body.value("values", std::string("[]")),
                                body.value("hex", std::string())));
  } catch (const std::exception& e) {
    replyJson(res, {{"error", toolsupport::utf8Of(e.what())}}, 400);
  }
}

}  // namespace

// The handlers keep references to network and options and run on the server's threads, so both
// must outlive the serving.
void addRoutes(httplib::Server& http, Network& network, const ServerOptions& options) {
  http.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(pageHtml(), "text/html; charset=utf-8");
  });
  http.Get("/events", [&network, &options](const httplib::Request& req, httplib::Response& res) {
    serveEvents(req, res, network, options);
  });
  http.Get("/api/network", [&network](const httplib::Request&, httplib::Response& res) {
    replyJson(res, network.network());
  });
  http.Get("/api/bridges", [&network](const httplib::Request&, httplib::Response& res) {
    replyJson(res, network.bridges());
  });
  http.Post("/api/send", [&network, &options](const httplib::Request& req, httplib::Response& res) {
    serveSend(req, res, network, options);
  });
  http.Get("/metrics", [&network](const httplib::Request&, httplib::Response& res) {
    res.set_content(network.metrics(), "text/plain; version=0.0.4; charset=utf-8");
  });
}

}  // namespace tav::console
