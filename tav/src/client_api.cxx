// TavClient, the subscriptions, TavRpcInfo, TavBrowser and tav_kill_server
// over the client core.
#include <tav/tav.hxx>

#include <algorithm>
#include <cstring>
#include <map>
#include <thread>

#include "client_core.hxx"
#include "endpoint.hxx"
#include "runtime.hxx"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kDnsAnswerWait = std::chrono::seconds(10);
// Seconds doIt waits when the RPC was made with a timeout of zero or less.
constexpr int kDefaultRpcWait = 60;

// Maps the number of a TavInfo::Kind to the core's kind. The cases must follow that enum's values,
// since an unmatched one silently becomes a plain Info subscription.
tav::SubKind subKindOf(int kind) {
  switch (kind) {
    case 1:
      return tav::SubKind::Stamped;
    case 2:
      return tav::SubKind::Updated;
    case 3:
      return tav::SubKind::Rpc;
    default:
      return tav::SubKind::Info;
  }
}

// doIt calls of one process on one RPC name run one at a time: the server
// answers the connection, and only one waiting call can tell the answer is
// its own.
std::mutex& rpcNameMutex(const std::string& name) {
  // mapMu guards only the lookup and is released on return, before the caller locks the name's own
  // mutex, so a long call on one name does not hold up other names. Entries are never erased,
  // which keeps the returned reference valid.
  static std::mutex mapMu;
  static std::map<std::string, std::unique_ptr<std::mutex>> byName;
  std::lock_guard<std::mutex> g(mapMu);
  auto& slot = byName[name];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

}  // namespace

void TavClient::setDnsNode(const char* node) { tav::setDnsNode(tav::Side::Client, node, 0); }
void TavClient::setDnsNode(const char* node, int port) {
  tav::setDnsNode(tav::Side::Client, node, port);
}

int TavClient::sendCommandNB(const char* name, const void* data, int size) {
  // Null data is accepted only with size 0, which sends a command without content; a refused
  // argument returns 0 before the core is reached.
  if (name == nullptr || *name == '\0' || size < 0 || (data == nullptr && size > 0)) return 0;
  return tav::clientCore().sendCommand(name, data, size);
}

int TavClient::sendCommandNB(const char* name, const char* text) {
  // The terminating NUL is sent as part of the text: "ON" goes out as 3 bytes. A null text becomes
  // a command of size 0.
  return sendCommandNB(name, text, text ? static_cast<int>(std::strlen(text)) + 1 : 0);
}

// ---------------------------------------------------------------------------

TavInfo::TavInfo(const char* name, const void* nolink, int nolinkSize, TavInfoHandler* handler)
    : TavInfo(Kind::Info, name, 0, nolink, nolinkSize, handler) {}

TavInfo::TavInfo(const char* name, int time, const void* nolink, int nolinkSize,
                 TavInfoHandler* handler)
    : TavInfo(Kind::Info, name, time, nolink, nolinkSize, handler) {}

// The other constructors all end here. The name and the no-link bytes are copied, so the caller's
// buffers may go afterwards; the handler is kept as a bare pointer. The state is registered last,
// once these fields are filled, because from then on the core shares it.
TavInfo::TavInfo(Kind kind, const char* name, int time, const void* nolink, int nolinkSize,
                 TavInfoHandler* handler)
    : state_(std::make_shared<State>()) {
  state_->name = name ? name : "";
  state_->kind = subKindOf(static_cast<int>(kind));
  state_->time = time > 0 ? time : 0;
  const auto* bytes = static_cast<const std::uint8_t*>(nolink);
  if (bytes != nullptr && nolinkSize > 0) state_->nolink.assign(bytes, bytes + nolinkSize);
  state_->handler = handler;
  state_->owner = this;
  tav::clientCore().addSubscription(state_);
}

TavInfo::~TavInfo() {
  // The state is shared and can outlive this object while another holder keeps it. Clearing owner
  // and handler under the library lock leaves no pointer to the dying object behind in it.
  tav::LockGuard lock;
  state_->owner = nullptr;
  state_->handler = nullptr;
  tav::clientCore().removeSubscription(state_);
}

// Points into the state's own buffer, so the pointer holds only until the data is replaced, as
// each doIt does.
void* TavInfo::getData() { return state_->data.data(); }
int TavInfo::getSize() { return static_cast<int>(state_->data.size()); }
char* TavInfo::getFormat() { return state_->format.data(); }
int TavInfo::getQuality() { return state_->quality; }
int TavInfo::getTimestamp() { return static_cast<int>(state_->sec); }
int TavInfo::getTimestampMillisecs() { return state_->millis; }
bool TavInfo::isNoLink() { return state_->isNoLink; }
int TavInfo::getSkipped() { return state_->skipped; }
bool TavInfo::isLive() { return tav::clientCore().isLive(*state_); }
const char* TavInfo::getName() const { return state_->name.c_str(); }
int TavInfo::getTime() const { return state_->time; }

TavStampedInfo::TavStampedInfo(const char* name, const void* nolink, int nolinkSize,
                               TavInfoHandler* handler)
    : TavInfo(Kind::Stamped, name, 0, nolink, nolinkSize, handler) {}

TavStampedInfo::TavStampedInfo(const char* name, int time, const void* nolink, int nolinkSize,
                               TavInfoHandler* handler)
    : TavInfo(Kind::Stamped, name, time, nolink, nolinkSize, handler) {}

TavUpdatedInfo::TavUpdatedInfo(const char* name, const void* nolink, int nolinkSize,
                               TavInfoHandler* handler)
    : TavInfo(Kind::Updated, name, 0, nolink, nolinkSize, handler) {}

TavUpdatedInfo::TavUpdatedInfo(const char* name, int time, const void* nolink, int nolinkSize,
                               TavInfoHandler* handler)
    : TavInfo(Kind::Updated, name, time, nolink, nolinkSize, handler) {}

// ---------------------------------------------------------------------------

TavRpcInfo::TavRpcInfo(const char* name, const char* nolink, int timeout)
    : TavRpcInfo(name, nolink ? nolink : "",
                 static_cast<int>(std::strlen(nolink ? nolink : "")) + 1, timeout) {}

// An RPC is a pair of names: for "CALC" the answer is subscribed to as "CALC/RpcOut" and the
// request goes to "CALC/RpcIn". The base class's time field carries the timeout, and no handler is
// set because doIt itself waits for the answer.
TavRpcInfo::TavRpcInfo(const char* name, const void* nolink, int nolinkSize, int timeout)
    : TavInfo(Kind::Rpc, (std::string(name ? name : "") + "/RpcOut").c_str(), timeout, nolink,
              nolinkSize, nullptr) {
  // Only the calling thread of doIt reads it, after construction.
  state_->rpcCommand = std::string(name ? name : "") + "/RpcIn";
}

// Returns the stored value, so 0 here means that doIt waits its default of 60 seconds.
int TavRpcInfo::getTimeout() const { return state_->time; }

int TavRpcInfo::doIt(const void* data, int size) {
  std::vector<std::uint8_t> answer;
  return doIt(data, size, answer);
}

// Sends the request and blocks until the answer or the time-out. Returns 1 with the server's data,
// or 0 with the no-link data; both answer and the getters then show that outcome.
int TavRpcInfo::doIt(const void* data, int size, std::vector<std::uint8_t>& answer) {
  // Takes the 7 characters of the suffix off again: "CALC/RpcOut" gives "CALC", the key on which
  // all objects for this RPC wait in turn.
  std::string base = state_->name.substr(0, state_->name.size() - std::strlen("/RpcOut"));
  int wait = state_->time > 0 ? state_->time : kDefaultRpcWait;
  tav::ClientCore::RpcResult result;
  bool answered;
  {
    // The deadline is computed after this lock is held, so time spent queueing does not count:
    // with a timeout of 10, a call behind another one may take about 20 seconds in all.
    std::lock_guard<std::mutex> serial(rpcNameMutex(base));
    answered = tav::clientCore().callRpc(state_, data, size,
                                         Clock::now() + std::chrono::seconds(wait), result);
  }
  // Copied before result.data is moved into the state below. The library lock is taken only after
  // the wait, so this function does not hold it while the answer is outstanding.
  answer = answered ? result.data : state_->nolink;
  tav::LockGuard lock;
  if (!answered) {
    state_->data = state_->nolink;
    state_->format.clear();
    state_->quality = 0;
    state_->sec = 0;
    state_->millis = 0;
    state_->isNoLink = true;
    return 0;
  }
  state_->data = std::move(result.data);
  state_->format = result.format;
  state_->quality = result.quality;
  state_->sec = result.sec;
  state_->millis = result.millis;
  state_->isNoLink = false;
  return 1;
}

// ---------------------------------------------------------------------------

int TavBrowser::getServices(const char* pattern, int type) {
  auto& core = tav::clientCore();
  std::uint32_t reqId = core.newRequestId();
  std::vector<std::uint8_t> frame;
  // A type outside 0 to 2 is sent as 2, and a null pattern as an empty one.
  tav::wire::encode(frame,
                    tav::wire::Browse{reqId, pattern ? pattern : "",
                                      static_cast<std::uint8_t>(type < 0 || type > 2 ? 2 : type)});
  // Shared with the callbacks by value, so the list and the flag stay alive for as long as either
  // callback is kept, even after this function has returned.
  auto entries = std::make_shared<std::vector<tav::wire::Entry>>();
  auto done = std::make_shared<bool>(false);
  answered_ = core.askDns(
      frame, reqId,
      [entries, done](tav::wire::Msg msgType, const tav::wire::Bytes& payload) {
        tav::wire::BrowseAnswer answer;
        bool decoded =
            msgType == tav::wire::Msg::BrowseAnswer && tav::wire::decode(payload, answer);
        if (decoded)
          entries->insert(entries->end(), std::make_move_iterator(answer.entries.begin()),
                          std::make_move_iterator(answer.entries.end()));
        // An answer comes in pages, and the one with more equal to 0 is the last. A message that
        // cannot be decoded also ends the wait, instead of letting it run to the deadline.
        if (!decoded || answer.more == 0) *done = true;
      },
      Clock::now() + kDnsAnswerWait, [done] { return *done; });
  // Emptied before the check, so a failed request leaves no entries of an earlier one. Pointers
  // from getNextService end here too.
  entries_.clear();
  cursor_ = 0;
  if (!answered_) return 0;  // pages that came before the time-out are no answer
  for (auto& entry : *entries)
    entries_.push_back(TavServiceEntry{
        entry.name, entry.format, tav::wire::kindText(static_cast<tav::wire::Kind>(entry.kind)),
        entry.server});
  // unique drops only neighbours, so equal names must first be brought together: A, B, A becomes
  // A, A, B and then A, B, and 2 is returned.
  std::sort(entries_.begin(), entries_.end(),
            [](const TavServiceEntry& a, const TavServiceEntry& b) { return a.name < b.name; });
  // A request sent again after a name-server reconnection may repeat pages.
  entries_.erase(std::unique(entries_.begin(), entries_.end(),
                             [](const TavServiceEntry& a, const TavServiceEntry& b) {
                               return a.name == b.name;
                             }),
                 entries_.end());
  return static_cast<int>(entries_.size());
}

const char* TavBrowser::getNextService(const char*& format) {
  // At the end format is left as it was; only the null result tells the caller to stop.
  if (cursor_ >= entries_.size()) return nullptr;
  const TavServiceEntry& entry = entries_[cursor_++];
  format = entry.format.c_str();
  return entry.name.c_str();
}

int tav_flush(int millisecs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(millisecs);
  for (;;) {
    // Checked before the deadline, so a wait of 0 still makes one test.
    if (tav::clientCore().commandsFlushed()) return 1;
    if (Clock::now() >= deadline) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

int tav_sync(int millisecs) {
  // Taken before the flush, so both steps share one budget: if flushing uses 30 of 100
  // milliseconds, the servers have 70 left to answer.
  auto deadline = Clock::now() + std::chrono::milliseconds(millisecs);
  if (!tav_flush(millisecs)) return 0;
  return tav::clientCore().syncServers(deadline) ? 1 : 0;
}

// Returns 0 both when no answer came and when the answer was not ok; message tells the cases
// apart.
int tav_kill_server(const char* server, int code, std::string& message) {
  auto& core = tav::clientCore();
  std::uint32_t reqId = core.newRequestId();
  std::vector<std::uint8_t> frame;
  tav::wire::encode(frame,
                    tav::wire::Kill{reqId, server ? server : "", static_cast<std::uint32_t>(code)});
  // Owned jointly with the callback, as in getServices, so that it does not refer to locals of a
  // call that has returned.
  auto answer = std::make_shared<tav::wire::KillAnswer>();
  auto done = std::make_shared<bool>(false);
  bool answered = core.askDns(
      frame, reqId,
      [answer, done](tav::wire::Msg type, const tav::wire::Bytes& payload) {
        if (type != tav::wire::Msg::KillAnswer || !tav::wire::decode(payload, *answer))
          answer->message = "bad answer from the name server";
        *done = true;
      },
      Clock::now() + kDnsAnswerWait, [done] { return *done; });
  if (!answered) {
    message = "no answer from the name server";
    return 0;
  }
  message = answer->message;
  return answer->ok ? 1 : 0;
}
