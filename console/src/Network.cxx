/*
 * Keeps the console's picture of the network: the names at the name server, the diagnostics of
 * bridges and the latest values of watched services. A poll thread asks for the names, subscribes
 * to new bridges and ends subscriptions; deliveries arrive in handlers that run under the
 * library's lock and store JSON under mu_. Readers copy from that state and learn of news through
 * a change counter. The lock order is library first, then mu_, so nothing may subscribe,
 * unsubscribe or read a subscription's data while it holds mu_.
 */
#include "Network.hxx"

#include <toolsupport/LogLine.hxx>
#include <toolsupport/Text.hxx>
#include <toolsupport/Time.hxx>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <iterator>
#include <set>
#include <sstream>
#include <stdexcept>
#include <tuple>

#include "Diagnostics.hxx"
#include "Metrics.hxx"
#include "values.hxx"

namespace tav::console {

namespace {

constexpr const char* kDiagnosticsSuffix = "/Diagnostics";

// Null stands for bytes that cannot be shown as values, because the format does not parse or the
// decoder refuses the data; callers give the hex beside it.
nlohmann::json decoded(const std::string& format, const std::uint8_t* data, std::size_t size) {
  std::vector<format::FormatItem> items;
  nlohmann::json values;
  std::string error;
  if (!format::parseFormat(format, items, error) ||
      !format::decodeValues(items, data, size, values, error))
    return nullptr;
  return values;
}

// Rounds down to whole MiB: 1572864 bytes (1.5 MiB) read "1 MiB".
std::string mib(std::size_t bytes) { return std::to_string(bytes >> 20U) + " MiB"; }

// The library's lock, which its handlers run under.
class TavLockGuard {
 public:
  // Must be taken before mu_, not while holding it: a delivery already has this lock when it asks
  // for mu_, and the opposite order would deadlock.
  TavLockGuard() { tav_lock(); }
  ~TavLockGuard() { tav_unlock(); }
  TavLockGuard(const TavLockGuard&) = delete;
  TavLockGuard& operator=(const TavLockGuard&) = delete;
};

// A plain service has an empty kind in the entries, so whatever is neither CMD nor RPC falls to
// "service".
const char* kindOf(const std::string& kind) {
  return kind == "CMD" ? "command" : kind == "RPC" ? "rpc" : "service";
}

// Bytes from 0x80 up pass unchanged, so UTF-8 sequences stay whole. The parameter is an unsigned
// char because tolower on a negative value is undefined.
std::string asciiLower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
    return c < 0x80 ? static_cast<char>(std::tolower(c)) : static_cast<char>(c);
  });
  return text;
}

// A name's row in a page's list; its bytes beside the text where the text
// is not them, so that the page can watch or send by the bytes.
nlohmann::json nameRow(const std::string& name, const std::string& text, const char* kind,
                       const std::string& format, const std::string& server, bool pair) {
  nlohmann::json row = {{"name", text},
                        {"kind", kind},
                        {"format", toolsupport::utf8Of(format)},
                        {"server", toolsupport::utf8Of(server)}};
  if (pair) row["pair"] = true;
  if (text != name)
    row["name_hex"] =
        format::toHex(reinterpret_cast<const std::uint8_t*>(name.data()), name.size());
  return row;
}

}  // namespace

// Builds the JSON of one delivery. Only the first kValueCap bytes go into hex and values, while
// size tells the full length and truncated says that some were cut. Without a link the values are
// null. It reads the info's own buffer, so the info must not receive new data meanwhile.
nlohmann::json deliveryOf(TavInfo& info) {
  const auto* bytes = static_cast<const std::uint8_t*>(info.getData());
  const auto size = static_cast<std::size_t>(info.getSize());
  const std::size_t kept = std::min(size, kValueCap);
  // Widened before the multiplication, as the product does not fit 32 bits: 1700000000 s and 250
  // ms give 1700000000250.
  std::int64_t epochMillis =
      static_cast<std::int64_t>(info.getTimestamp()) * 1000 + info.getTimestampMillisecs();
  bool nolink = info.isNoLink();
  std::string format = info.getFormat();
  const std::string name = info.getName();
  nlohmann::json delivery = {
      {"name", toolsupport::utf8Of(name)},
      {"format", toolsupport::utf8Of(format)},
      {"quality", info.getQuality()},
      {"time", toolsupport::isoUtc(epochMillis)},
      {"epoch_ms", epochMillis},
      {"size", size},
      {"hex", format::toHex(bytes, kept)},
      {"values", nolink ? nlohmann::json(nullptr) : decoded(format, bytes, kept)},
      {"nolink", nolink},
      {"truncated", kept < size},
  };
  // They differ when the conversion to UTF-8 changed the name; the hex then carries the exact
  // bytes.
  if (delivery["name"] != name)
    delivery["name_hex"] =
        format::toHex(reinterpret_cast<const std::uint8_t*>(name.data()), name.size());
  return delivery;
}

// ---------------------------------------------------------------------------

Watched::Watched(std::string name, Network& network) : name_(std::move(name)), network_(network) {
  info_ = std::make_unique<TavStampedInfo>(name_.c_str(), nullptr, 0, this);
}

Watched::~Watched() {
  {
    TavLockGuard lock;  // a handler may be moving info_ out (see infoHandler)
    info_.reset();
  }
  // Comes after the subscription has ended, so that no later delivery can charge bytes to this
  // object again once its entry is gone.
  network_.released(*this);
}

// Runs under the library's lock. When the value does not fit the budget, the subscription is
// handed to the poll thread, since it cannot be destroyed inside its own running handler. From
// then on info_ is null.
void Watched::infoHandler() {
  TavInfo& info = *getInfo();
  if (!network_.delivered(*this, deliveryOf(info), static_cast<std::size_t>(info.getSize())))
    network_.retire(std::move(info_));
}

// Copies the whole value, without the cap that deliveryOf applies. Empty once the subscription has
// been retired.
std::optional<std::string> Watched::data() {
  TavLockGuard lock;  // deliveries replace the data under it
  if (!info_) return std::nullopt;
  return std::string(static_cast<const char*>(info_->getData()),
                     static_cast<std::size_t>(info_->getSize()));
}

// A bridge's diagnostics service, subscribed while the name server lists it.
class Network::Bridge : public TavInfoHandler {
 public:
  Bridge(std::string server, Network& network) : server_(std::move(server)), network_(network) {
    std::string name = server_ + kDiagnosticsSuffix;
    info_ = std::make_unique<TavStampedInfo>(name.c_str(), nullptr, 0, this);
  }
  ~Bridge() override {
    TavLockGuard lock;  // a handler may be moving info_ out
    info_.reset();
  }
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  void infoHandler() override {
    TavInfo& info = *getInfo();
    const auto bytes = static_cast<std::size_t>(info.getSize());
    nlohmann::json document;
    std::string fault;
    // A lost link is not a fault: the empty document replaces the last one, so stale items
    // disappear and the bridge shows as "no link" without an error.
    if (info.isNoLink()) {
      document = {{"server", toolsupport::utf8Of(server_)}, {"items", nlohmann::json::array()}};
    } else if (bytes > kMaxDocumentBytes) {
      fault = "a document of " + std::to_string(bytes) + " bytes, more than the " +
              mib(kMaxDocumentBytes) + " the console reads";
    } else {
      // The text ends at its first NUL or at the delivered size, whichever comes first, so a text
      // without a terminator is not read past its end. Parsing without exceptions gives a
      // discarded value for bad JSON.
      const char* text = static_cast<const char*>(info.getData());
      nlohmann::json parsed =
          nlohmann::json::parse(text, text + strnlen(text, bytes), nullptr, false);
      fault = parsed.is_discarded() ? "not JSON" : checkDiagnostics(parsed, server_, document);
    }
    // False means the size rules it out, and the subscription is retired. A document refused for
    // its content keeps it, so a corrected one is taken later.
    if (!network_.diagnosed(server_, std::move(document), std::move(fault), info.isNoLink(), bytes))
      network_.retire(std::move(info_));
  }

 private:
  std::string server_;
  Network& network_;
  std::unique_ptr<TavStampedInfo> info_;
};

// ---------------------------------------------------------------------------

Network::Network(std::chrono::milliseconds poll, std::size_t maxWatchedBytes)
    : poll_(poll), maxWatchedBytes_(maxWatchedBytes) {}

Network::~Network() {
  {
    // The flag is set under the mutex, or the poll thread could check it, miss the notification
    // and sleep on until its next poll. The join must end before the members go, since the thread
    // uses them.
    std::lock_guard<std::mutex> g(mu_);
    stopping_ = true;
    cv_.notify_all();
  }
  if (poller_.joinable()) poller_.join();
}

// To be called once: assigning over a thread that is still joinable ends the program.
void Network::start() {
  poller_ = std::thread([this] { pollLoop(); });
}

// The caller must hold mu_, which guards the counter.
void Network::changed() {
  ++changes_;
  cv_.notify_all();
}

std::uint64_t Network::changes() const {
  std::lock_guard<std::mutex> g(mu_);
  return changes_;
}

// Returns at once if something changed since seen: with seen 7 and the counter at 9 the result is
// 9, and both changes are taken as one. A result equal to seen means that the time ran out or the
// object is stopping.
std::uint64_t Network::waitChange(std::uint64_t seen, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> g(mu_);
  cv_.wait_for(g, timeout, [&] { return changes_ != seen || stopping_; });
  return changes_;
}

// Polls the name server every interval and ends the retired subscriptions
// as they come.
void Network::pollLoop() {
  // Due immediately, so the first poll does not wait an interval.
  auto nextPoll = std::chrono::steady_clock::now();
  std::unique_lock<std::mutex> g(mu_);
  while (!stopping_) {
    if (!retired_.empty()) {
      // Moved into a local list so that the mutex can be let go before the subscriptions are
      // destroyed.
      auto ending = std::move(retired_);
      retired_.clear();
      g.unlock();
      ending.clear();  // takes the library's lock, under which deliveries take ours
      g.lock();
    } else if (std::chrono::steady_clock::now() >= nextPoll) {
      g.unlock();
      pollOnce();
      g.lock();
      // The interval counts from the end of a poll, so slow answers do not make polls follow each
      // other without a pause.
      nextPoll = std::chrono::steady_clock::now() + poll_;
    } else {
      // The same condition variable also signals changes meant for waiting readers; the predicate
      // sends the thread back to sleep on those.
      cv_.wait_until(g, nextPoll, [this] { return stopping_ || !retired_.empty(); });
    }
  }
}

// Called from handlers, which hold the library's lock; it only queues the subscription and wakes
// the poll thread. The caller must not hold mu_, which is taken here.
void Network::retire(std::unique_ptr<TavStampedInfo> info) {
  std::lock_guard<std::mutex> g(mu_);
  retired_.push_back(std::move(info));
  cv_.notify_all();
}

// The question to the name server and the building of the new list run without mu_, so readers and
// deliveries are not held up by the network. The mutex is taken just to compare and swap in the
// result.
void Network::pollOnce() {
  TavBrowser browser;
  browser.getServices("*", 2);
  std::vector<Entry> entries;
  for (const auto& e : browser.getEntries()) {
    std::string text = toolsupport::utf8Of(e.name);
    std::string lower = asciiLower(text);
    entries.push_back({e.name, e.format, e.kind, e.server, std::move(text), std::move(lower)});
  }
  addRpcPairs(entries);
  updateBridges(entries);
  std::lock_guard<std::mutex> g(mu_);
  ++polls_;
  polledAt_ = toolsupport::nowMillis();
  // Comparing by position works because addRpcPairs leaves each list sorted in the same way.
  bool same = browser.answered() == dnsUp_ && entries.size() == entries_.size();
  for (std::size_t i = 0; same && i < entries.size(); ++i)
    same = entries[i].name == entries_[i].name && entries[i].format == entries_[i].format &&
           entries[i].server == entries_[i].server && entries[i].kind == entries_[i].kind;
  // Nothing is signalled for an unchanged list, so waiting readers are not woken by every poll;
  // just the poll count and time have moved.
  if (same) return;
  if (browser.answered() != dnsUp_)
    toolsupport::logLine(browser.answered() ? "tav-console: name server answers"
                                            : "tav-console: no answer from the name server");
  dnsUp_ = browser.answered();
  entries_ = std::move(entries);
  counts_ = {};
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const Entry& e = entries_[i];
    // The entries are sorted by server, so a server is counted where it differs from the entry
    // before: a, a, b gives 1 + 0 + 1 = 2.
    counts_.servers += i == 0 || e.server != entries_[i - 1].server;
    counts_.services += e.kind.empty();
    counts_.commands += e.kind == "CMD";
    // A derived pair is left out, because its command and its service are already counted as such.
    counts_.rpcs += e.kind == "RPC" && !e.pair;
  }
  ++namesVersion_;
  changed();
}

// Sorts the entries by server and name, with an RPC entry for each
// request/answer pair of one server that has none of its own.
void Network::addRpcPairs(std::vector<Entry>& entries) {
  const std::string in = "/RpcIn", out = "/RpcOut";
  using Key = std::pair<std::string, std::string>;  // server, name
  std::map<Key, std::string> answers;               // services' formats
  std::set<Key> rpcs;
  for (const auto& e : entries) {
    if (e.kind.empty()) answers.emplace(Key{e.server, e.name}, e.format);
    if (e.kind == "RPC") rpcs.emplace(e.server, e.name);
  }
  std::vector<Entry> pairs;
  for (const auto& e : entries) {
    // The length test drops a command named just "/RpcIn", which would leave an empty RPC name.
    if (e.kind != "CMD" || e.name.size() <= in.size() || !e.name.ends_with(in)) continue;
    // For example the command "calc/RpcIn" and the service "calc/RpcOut" of one server give the
    // RPC "calc". The server is part of the key, so halves on two servers do not pair.
    std::string name = e.name.substr(0, e.name.size() - in.size());
    auto answer = answers.find({e.server, name + out});
    if (answer == answers.end() || rpcs.count({e.server, name})) continue;
    std::string text = toolsupport::utf8Of(name);
    std::string lower = asciiLower(text);
    // Request and answer format are joined as "I:1,F:1"; send() takes the part before the first
    // comma as the request's.
    pairs.push_back({name, e.format + "," + answer->second, "RPC", e.server, std::move(text),
                     std::move(lower), true});
  }
  // Added after the loop, since growing the vector during it would invalidate the iteration.
  entries.insert(entries.end(), std::make_move_iterator(pairs.begin()),
                 std::make_move_iterator(pairs.end()));
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return std::tie(a.server, a.name, a.kind) < std::tie(b.server, b.name, b.kind);
  });
}

// A server that serves "<server>/Diagnostics" as a text is a bridge.
void Network::updateBridges(const std::vector<Entry>& entries) {
  std::set<std::string> seen;
  for (const auto& e : entries)
    if (e.kind.empty() && e.format == "C" && e.name == e.server + kDiagnosticsSuffix)
      seen.insert(e.server);
  std::vector<std::string> added;
  std::vector<std::unique_ptr<Bridge>> gone;  // destroyed outside the mutex
  {
    std::lock_guard<std::mutex> g(mu_);
    for (auto it = bridges_.begin(); it != bridges_.end();) {
      if (seen.count(it->first)) {
        ++it;
        continue;
      }
      diagnostics_.erase(it->first);
      // Gives the bytes back to the total before the entry goes; a bridge that has sent nothing
      // counts 0 here.
      documentsBytes_ -= documentBytes_[it->first];
      documentBytes_.erase(it->first);
      gone.push_back(std::move(it->second));
      it = bridges_.erase(it);
      changed();
    }
    for (const auto& server : seen)
      if (!bridges_.count(server)) added.push_back(server);
  }
  // The destructors take the library's lock, so they run here, after mu_ was released.
  gone.clear();
  for (const auto& server : added) {
    // Subscribed before mu_ is taken, for the same lock order; the mutex covers just the
    // insertion.
    auto bridge = std::make_unique<Bridge>(server, *this);
    std::lock_guard<std::mutex> g(mu_);
    bridges_[server] = std::move(bridge);
  }
}

// The document as kept, or the reason it is not; false when the bridge's
// document is no longer to be read (too large, alone or with the others).
bool Network::diagnosed(const std::string& server, nlohmann::json document, std::string fault,
                        bool nolink, std::size_t bytes) {
  std::lock_guard<std::mutex> g(mu_);
  std::size_t& held = documentBytes_[server];
  // The old document's bytes leave the total before the new one is weighed, as it replaces the
  // old: with 30 MiB held, 10 of them this bridge's, a new one of 12 MiB is weighed as 20 + 12.
  documentsBytes_ -= held;
  held = 0;
  // For a document that is too large by itself the handler has already given the fault; here it
  // only decides that the subscription ends.
  bool readable = bytes <= kMaxDocumentBytes;
  if (readable && documentsBytes_ + bytes > kMaxDocumentsBytes) {
    fault = "its document would take the diagnostics over the console's " +
            mib(kMaxDocumentsBytes) + " in total";
    readable = false;
  }
  if (readable) held = bytes;
  documentsBytes_ += held;
  nlohmann::json& kept = diagnostics_[server];
  if (!fault.empty()) {
    // Logged when the reason is new, so a bridge that repeats the same bad document does not fill
    // the log.
    if (!kept.is_object() || kept.value("error", std::string()) != fault)
      toolsupport::logLine("tav-console: the diagnostics of " + server +
                           " are not taken: " + fault);
    // Replaces whatever the check had copied so far; with no items the bridge's sums fall to 0,
    // and the error key marks it as refused in the metrics.
    document = {{"server", toolsupport::utf8Of(server)},
                {"items", nlohmann::json::array()},
                {"error", toolsupport::utf8Of(fault)}};
  }
  document["link"] = nolink ? "no link" : "linked";
  kept = std::move(document);
  changed();
  return readable;
}

bool Network::delivered(const Watched& watched, nlohmann::json delivery, std::size_t bytes) {
  std::lock_guard<std::mutex> g(mu_);
  ++deliveries_;
  // Keyed by the object, not by the name, so each subscription gives back exactly the bytes it was
  // charged.
  std::size_t& held = heldBytes_[&watched];
  watchedBytes_ -= held;
  // The object's former value is already off the total. With a limit of 100, 90 held and 30 of
  // them its own, a new value of 40 makes 60 + 40 = 100 and still fits.
  const bool fits = watchedBytes_ + bytes <= maxWatchedBytes_;
  held = fits ? bytes : 0;
  watchedBytes_ += held;
  if (!fits) {
    toolsupport::logLine("tav-console: stopped watching " + watched.name() + ": its " +
                         std::to_string(bytes) + " bytes would take the watched values over " +
                         mib(maxWatchedBytes_));
    // The reason takes the value's place, so a reader of this name sees why no more values come.
    delivery = {{"name", toolsupport::utf8Of(watched.name())},
                {"size", bytes},
                {"error", "not watched any more: its " + std::to_string(bytes) +
                              " bytes would take the watched values over the console's " +
                              mib(maxWatchedBytes_)}};
  }
  values_[watched.name()] = std::move(delivery);
  changed();
  return fits;
}

// Gives back the bytes of a subscription that ends; one that had no delivery has no entry. The
// stored value stays until watch() next sweeps.
void Network::released(const Watched& watched) {
  std::lock_guard<std::mutex> g(mu_);
  auto found = heldBytes_.find(&watched);
  if (found == heldBytes_.end()) return;
  watchedBytes_ -= found->second;
  heldBytes_.erase(found);
}

Network::Full Network::fullValue(const std::string& name, std::string& out) {
  // Declared outside the block on purpose: this may become the last owner, and the destructor
  // takes the library's lock and then mu_, which would deadlock if it ran with mu_ held.
  std::shared_ptr<Watched> watched;
  {
    std::lock_guard<std::mutex> g(mu_);
    auto found = watched_.find(name);
    if (found != watched_.end()) watched = found->second.lock();
  }
  if (!watched) return Full::NotWatched;
  // Counted first and compared after, and taken off again on either way out, so that at most
  // kMaxFullReads copies of whole values are made at once.
  if (++fullReads_ > kMaxFullReads) {
    --fullReads_;
    return Full::Busy;
  }
  std::optional<std::string> data = watched->data();
  --fullReads_;
  // Also the answer for a service whose subscription was retired because its value did not fit.
  if (!data) return Full::NotWatched;
  out = std::move(*data);
  return Full::Copied;
}

std::shared_ptr<Watched> Network::watch(const std::string& name) {
  {
    std::lock_guard<std::mutex> g(mu_);
    // Entries whose last owner has gone are removed first, together with their values, so that
    // they do not use up places under kMaxWatched.
    for (auto it = watched_.begin(); it != watched_.end();) {
      if (it->second.expired()) {
        values_.erase(it->first);
        it = watched_.erase(it);
      } else {
        ++it;
      }
    }
    // A live subscription is shared, and this comes before the limit, so a name already watched
    // can be joined even when all places are taken.
    if (auto found = watched_.find(name); found != watched_.end())
      if (auto live = found->second.lock()) return live;
    if (watched_.size() >= kMaxWatched) return nullptr;
  }
  // Subscribing takes the library's lock, under which deliveries take ours.
  auto watched = std::make_shared<Watched>(name, *this);
  std::lock_guard<std::mutex> g(mu_);
  // The map does not keep the subscription alive; it lasts as long as some caller holds the
  // returned pointer.
  watched_[name] = watched;
  return watched;
}

// Null when nothing has been delivered for the name yet.
nlohmann::json Network::value(const std::string& name) const {
  std::lock_guard<std::mutex> g(mu_);
  auto found = values_.find(name);
  return found == values_.end() ? nlohmann::json(nullptr) : found->second;
}

nlohmann::json Network::network() const {
  std::lock_guard<std::mutex> g(mu_);
  // Groups the rows by the server's exact bytes, which also gives the list its order.
  std::map<std::string, nlohmann::json> servers;
  int services = 0, commands = 0, rpcs = 0;
  for (const auto& e : entries_) {
    const char* kind = kindOf(e.kind);
    services += e.kind.empty();
    commands += e.kind == "CMD";
    rpcs += e.kind == "RPC" && !e.pair;
    auto& server = servers[e.server];
    if (server.is_null())
      server = {{"name", toolsupport::utf8Of(e.server)}, {"names", nlohmann::json::array()}};
    server["names"].push_back(nameRow(e.name, e.text, kind, e.format, e.server, e.pair));
  }
  nlohmann::json list = nlohmann::json::array();
  for (auto& [name, server] : servers) list.push_back(std::move(server));
  return {{"time", toolsupport::isoUtc(polledAt_)},
          {"epoch_ms", polledAt_},
          {"dns",
           {{"up", dnsUp_},
            {"servers", servers.size()},
            {"services", services},
            {"commands", commands},
            {"rpcs", rpcs}}},
          {"servers", std::move(list)}};
}

// Uses the counts made when the list last changed, so it costs the same however many names there
// are.
nlohmann::json Network::summary() const {
  std::lock_guard<std::mutex> g(mu_);
  return {{"dns",
           {{"up", dnsUp_},
            {"servers", counts_.servers},
            {"services", counts_.services},
            {"commands", counts_.commands},
            {"rpcs", counts_.rpcs}}},
          {"version", namesVersion_}};
}

nlohmann::json Network::names(const std::string& filter, const std::vector<std::string>& kinds,
                              std::size_t offset, std::size_t limit) const {
  // Cut to kMaxFilter before the search, which bounds the work that one request can cause for each
  // entry.
  const std::string wanted = asciiLower(filter.substr(0, kMaxFilter));
  limit = std::min(limit, kMaxPage);
  std::lock_guard<std::mutex> g(mu_);
  nlohmann::json rows = nlohmann::json::array();
  std::size_t matched = 0;
  for (const auto& e : entries_) {
    const std::string kind = kindOf(e.kind);
    // An empty list of kinds lets every kind through.
    if (!kinds.empty() && std::find(kinds.begin(), kinds.end(), kind) == kinds.end()) continue;
    // The filter may match the kind's word as well as the name, so "rpc" lists all RPCs whatever
    // they are called.
    if (!wanted.empty() && e.lower.find(wanted) == std::string::npos &&
        kind.find(wanted) == std::string::npos)
      continue;
    // Written as a difference because offset + limit could overflow for a huge offset; the first
    // test keeps it from going below zero. Offset 100 and limit 50 take the matches 100 to 149,
    // counted from 0. The loop runs on to count all matches.
    if (matched >= offset && matched - offset < limit)
      rows.push_back(nameRow(e.name, e.text, kindOf(e.kind), e.format, e.server, e.pair));
    ++matched;
  }
  return {{"version", namesVersion_},
          {"total", entries_.size()},
          {"matched", matched},
          {"offset", offset},
          {"names", std::move(rows)}};
}

nlohmann::json Network::bridges() const {
  std::lock_guard<std::mutex> g(mu_);
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [server, document] : diagnostics_) list.push_back(document);
  return list;
}

std::string Network::metrics() const {
  // Both calls lock mu_ themselves and return copies, so they must come before the lock further
  // down; most of the text is then written without holding up deliveries.
  nlohmann::json net = summary();
  nlohmann::json bridgeList = bridges();
  std::ostringstream out;
  // Serves counters too: the metric's type is the last argument.
  auto gauge = [&out](const char* name, const char* help, const char* type) {
    out << "# HELP " << name << " " << help << "\n# TYPE " << name << " " << type << "\n";
  };
  gauge("tav_dns_up", "Whether the name server answered the console's last question.", "gauge");
  out << "tav_dns_up " << (net["dns"]["up"].get<bool>() ? 1 : 0) << "\n";
  gauge("tav_dns_servers", "Servers that hold names at the name server.", "gauge");
  out << "tav_dns_servers " << net["dns"]["servers"] << "\n";
  gauge("tav_dns_names", "Names registered at the name server, by kind.", "gauge");
  // The label is the key without its last letter: "services" gives kind="service".
  for (const char* kind : {"services", "commands", "rpcs"})
    out << "tav_dns_names{kind=\"" << std::string(kind, std::strlen(kind) - 1) << "\"} "
        << net["dns"][kind] << "\n";

  struct Counter {
    const char* metric;
    const char* key;
    const char* help;
  };
  const Counter counters[] = {
      {"tav_bridge_updates_total", "updates",
       "Tav deliveries taken in, or publishes and sends made."},
      {"tav_bridge_writes_total", "writes", "Values written into DP elements."},
      {"tav_bridge_drops_total", "drops", "Values dropped over a queue bound."},
      {"tav_bridge_type_errors_total", "type_errors",
       "Tav data that did not fit an element's type."},
      {"tav_bridge_refused_total", "refused",
       "Commands and RPC requests that the access file refused."},
  };
  gauge("tav_bridge_up", "Whether the bridge's diagnostics service is linked.", "gauge");
  for (const auto& b : bridgeList)
    out << "tav_bridge_up{bridge=\"" << promLabel(b.value("server", "")) << "\"} "
        << (b.value("link", "") == "linked" ? 1 : 0) << "\n";
  gauge("tav_bridge_diagnostics_valid",
        "Whether the bridge's latest diagnostics document was taken (1) or refused (0).", "gauge");
  for (const auto& b : bridgeList)
    out << "tav_bridge_diagnostics_valid{bridge=\"" << promLabel(b.value("server", "")) << "\"} "
        << (b.contains("error") ? 0 : 1) << "\n";
  gauge("tav_bridge_items", "Configured items of the bridge.", "gauge");
  for (const auto& b : bridgeList)
    out << "tav_bridge_items{bridge=\"" << promLabel(b.value("server", "")) << "\"} "
        << b.value("item_count", 0) << "\n";
  for (const auto& c : counters) {
    gauge(c.metric, c.help, "counter");
    for (const auto& b : bridgeList) {
      // An item without the key adds 0, so a bridge that leaves a counter out still gets a sample.
      std::uint64_t sum = 0;
      for (const auto& item : b.value("items", nlohmann::json::array()))
        sum += item.value(c.key, std::uint64_t{0});
      out << c.metric << "{bridge=\"" << promLabel(b.value("server", "")) << "\"} " << sum << "\n";
    }
  }
  writeItemSeries(out, bridgeList, toolsupport::nowMillis());
  std::lock_guard<std::mutex> g(mu_);
  gauge("tav_console_deliveries_total", "Deliveries of watched services to the console.",
        "counter");
  out << "tav_console_deliveries_total " << deliveries_ << "\n";
  gauge("tav_console_commands_sent_total", "Commands and RPC calls sent from the page.", "counter");
  out << "tav_console_commands_sent_total " << commandsSent_ << "\n";
  gauge("tav_console_polls_total", "Questions the console asked the name server.", "counter");
  out << "tav_console_polls_total " << polls_ << "\n";
  gauge("tav_console_event_streams", "Pages connected to the live event stream.", "gauge");
  out << "tav_console_event_streams " << streams_.load() << "\n";
  gauge("tav_console_watched_bytes", "Bytes of the latest values of the watched services.",
        "gauge");
  out << "tav_console_watched_bytes " << watchedBytes_ << "\n";
  return out.str();
}

// Sends a command or calls an RPC and returns what went out, with the answer for an RPC. Each
// failure is thrown as a runtime_error whose text gives the reason.
nlohmann::json Network::send(const std::string& name, const std::string& values,
                             const std::string& hex) {
  std::string kind, format;
  {
    std::lock_guard<std::mutex> g(mu_);
    // The search does not stop at the first hit: if several entries share the name, the last in
    // sort order decides kind and format.
    for (const auto& e : entries_) {
      if (e.name == name && !e.kind.empty()) {
        kind = e.kind;
        format = e.format;
      }
    }
  }
  if (kind.empty()) throw std::runtime_error(name + " is not a registered command or RPC");
  std::string inFormat = format;
  // "I:1,F:1" gives "I:1"; a format without a comma is kept whole.
  if (kind == "RPC") inFormat = format.substr(0, format.find(','));
  std::vector<std::uint8_t> data;
  std::string error;
  // Hex takes precedence over values and is sent as it is, without a check against the format.
  if (!hex.empty()) {
    if (!format::fromHex(hex, data, error)) throw std::runtime_error(error);
  } else {
    std::vector<format::FormatItem> items;
    nlohmann::json parsed = nlohmann::json::parse(values, nullptr, false);
    if (parsed.is_discarded()) throw std::runtime_error("the values are not JSON");
    if (!format::parseFormat(inFormat, items, error) ||
        !format::encodeValues(items, parsed, data, error))
      throw std::runtime_error(error);
  }
  {
    std::lock_guard<std::mutex> g(mu_);
    // Counted before the sending, so attempts that fail afterwards are included.
    ++commandsSent_;
  }
  if (kind == "CMD") {
    TavClient::sendCommandNB(name.c_str(), data.data(), static_cast<int>(data.size()));
    // The command was only queued by the call above; the flush waits up to 5000 ms for it to
    // leave.
    if (!tav_flush(5000)) throw std::runtime_error("the command could not be sent within 5 s");
    return {{"sent", true}, {"name", toolsupport::utf8Of(name)}, {"size", data.size()}};
  }
  TavRpcInfo rpc(name.c_str(), nullptr, 0, 5);
  if (!rpc.doIt(data.data(), static_cast<int>(data.size())))
    throw std::runtime_error("no answer from " + name + " within 5 s");
  nlohmann::json answer = deliveryOf(rpc);
  // The answer is shown under the name that was called, whatever name the info itself carries.
  answer["name"] = toolsupport::utf8Of(name);
  // The pair as it went: the request's bytes read back by the request format.
  nlohmann::json request = {{"format", toolsupport::utf8Of(inFormat)},
                            {"size", data.size()},
                            {"hex", format::toHex(data.data(), data.size())},
                            {"values", decoded(inFormat, data.data(), data.size())}};
  return {{"sent", true},
          {"name", toolsupport::utf8Of(name)},
          {"request", std::move(request)},
          {"answer", std::move(answer)}};
}

}  // namespace tav::console
