// Costs that must not grow with the load: each row runs at a count and at ten
// times that count; the time per operation should stay about the same (a
// ratio near 1), where a walk over every entry per operation would make it
// ten times larger.
#include <unistd.h>
#include <tav/tav.hxx>

#include <asio.hpp>
#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_roles.hxx"
#include "wire.hxx"

namespace tavbench {

namespace {

namespace wire = tav::wire;

double microsPer(Clock::time_point start, std::size_t operations) {
  auto spent = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  return spent / static_cast<double>(operations);
}

// A blocking connection speaking the wire protocol, so that one process can
// put tens of thousands of requests on one connection at once.
class RawLink {
 public:
  explicit RawLink(std::uint16_t port) : socket_(io_) {
    socket_.connect({asio::ip::make_address("127.0.0.1"), port});
    socket_.set_option(asio::ip::tcp::no_delay(true));
  }
  template <class M>
  void queue(const M& message) {
    wire::encode(out_, message);
  }
  void flush() {
    asio::write(socket_, asio::buffer(out_));
    out_.clear();
  }
  // Reads frames until count frames of the wanted type arrived.
  void receive(wire::Msg wanted, std::size_t count) {
    std::size_t seen = 0;
    while (seen < count) {
      std::uint8_t header[wire::kHeaderSize];
      asio::read(socket_, asio::buffer(header));
      std::uint32_t length = header[0] | header[1] << 8 | header[2] << 16 |
                             static_cast<std::uint32_t>(header[3]) << 24;
      payload_.resize(length);
      asio::read(socket_, asio::buffer(payload_));
      if (static_cast<wire::Msg>(header[4]) == wanted) ++seen;
    }
  }
  // Sends what is queued and reads until count frames of the wanted type
  // arrived: the microseconds per one of `operations` that took.
  double exchange(wire::Msg wanted, std::size_t count, std::size_t operations) {
    const auto start = Clock::now();
    flush();
    receive(wanted, count);
    return microsPer(start, operations);
  }
  // The payload of the frame read last.
  const std::vector<std::uint8_t>& lastPayload() const { return payload_; }

 private:
  asio::io_context io_;
  asio::ip::tcp::socket socket_;
  std::vector<std::uint8_t> out_;
  std::vector<std::uint8_t> payload_;
};

std::uint16_t portOf(std::uint16_t dnsPort, const std::string& name) {
  RawLink dns(dnsPort);
  dns.queue(wire::Hello{"bench", "localhost", static_cast<std::uint32_t>(getpid())});
  dns.queue(wire::Lookup{1, name, 0});
  dns.flush();
  dns.receive(wire::Msg::LookupAnswer, 1);
  wire::LookupAnswer answer;
  const auto& payload = dns.lastPayload();
  if (!wire::decode(wire::Bytes{payload.data(), payload.size()}, answer) || !answer.found)
    throw std::runtime_error("no server for " + name);
  return answer.port;
}

struct Costs {
  double first = 0;   // us per operation of the first kind
  double second = 0;  // ... of the second kind
};

// n subscriptions to one service over one connection, then n unsubscriptions.
Costs subscriptions(std::uint16_t serverPort, const std::string& service, std::size_t n) {
  RawLink link(serverPort);
  link.queue(wire::Hello{"bench", "localhost", static_cast<std::uint32_t>(getpid())});
  for (std::size_t i = 1; i <= n; ++i)
    link.queue(wire::Subscribe{static_cast<std::uint32_t>(i), service, 0, 0, 0});
  Costs costs;
  costs.first = link.exchange(wire::Msg::Subscribed, n, n);
  for (std::size_t i = 1; i <= n; ++i) link.queue(wire::Unsubscribe{static_cast<std::uint32_t>(i)});
  link.queue(wire::Subscribe{static_cast<std::uint32_t>(n + 1), service, 0, 0, 0});
  costs.second = link.exchange(wire::Msg::Subscribed, 1, n);
  return costs;
}

// n watched look-ups of names nobody registers on one link (as a bridge's
// client services are), then their cancellation.
Costs watches(std::uint16_t dnsPort, std::size_t n) {
  RawLink link(dnsPort);
  link.queue(wire::Hello{"bench", "localhost", static_cast<std::uint32_t>(getpid())});
  for (std::uint32_t reqId = 1; reqId <= n; ++reqId)
    link.queue(wire::Lookup{reqId, "bench/unknown/" + std::to_string(reqId), 1});
  Costs costs;
  costs.first = link.exchange(wire::Msg::LookupAnswer, n, n);
  for (std::uint32_t reqId = 1; reqId <= n; ++reqId) link.queue(wire::Lookup{reqId, "", 2});
  link.queue(wire::Sync{1});
  costs.second = link.exchange(wire::Msg::SyncAck, 1, n);
  return costs;
}

// A server registering n names, then 1000 service-information questions for
// single names among them (the bridge asks one per item without a format).
Costs serviceInfo(std::uint16_t dnsPort, std::size_t n) {
  RawLink server(dnsPort);
  std::string serverName = "bench-names-" + std::to_string(n);
  server.queue(wire::RegisterServer{serverName, 1, static_cast<std::uint32_t>(getpid()), ""});
  for (std::size_t i = 0; i < n; ++i)
    server.queue(wire::RegisterName{serverName + "/" + std::to_string(i), "I:1;F:2", 0});
  server.queue(wire::Sync{1});
  Costs costs;
  costs.first = server.exchange(wire::Msg::SyncAck, 1, n);

  constexpr std::size_t kQuestions = 1000;
  RawLink client(dnsPort);
  client.queue(wire::Hello{"bench", "localhost", static_cast<std::uint32_t>(getpid())});
  client.queue(wire::Subscribe{1, "TAS_DNS/SERVICE_INFO/RpcOut", 0, 0, 0});
  std::vector<std::string> questions;
  for (std::size_t i = 0; i < kQuestions; ++i)
    questions.push_back(serverName + "/" + std::to_string(i * 7919 % n) + '\0');
  for (const auto& question : questions)
    client.queue(wire::Command{
        "TAS_DNS/SERVICE_INFO/RpcIn",
        wire::Bytes{reinterpret_cast<const std::uint8_t*>(question.data()), question.size()}});
  costs.second = client.exchange(wire::Msg::Update, kQuestions, kQuestions);
  return costs;
}

void printRow(const char* what, double small, double large) {
  std::printf("%-44s %8.2f %8.2f %8.2f\n", what, small, large, large / small);
  std::fflush(stdout);
}

}  // namespace

int measureScale(std::uint16_t dnsPort) {
  constexpr std::size_t kSmall = 10000, kLarge = 100000;
  std::printf("\n%-44s %8s %8s %8s\n", "us per operation", "10k", "100k", "ratio");
  std::string service = "bench-scale/svc";
  TavService published(service.c_str(), "I:1", "\0\0\0\0", 4);
  TavServer::waitRegistered(5000);
  std::uint16_t serverPort = portOf(dnsPort, service);
  Costs subsSmall = subscriptions(serverPort, service, kSmall);
  Costs subsLarge = subscriptions(serverPort, service, kLarge);
  printRow("server: subscribe, one connection", subsSmall.first, subsLarge.first);
  printRow("server: unsubscribe, one connection", subsSmall.second, subsLarge.second);
  Costs watchSmall = watches(dnsPort, kSmall);
  Costs watchLarge = watches(dnsPort, kLarge);
  printRow("name server: watched look-up", watchSmall.first, watchLarge.first);
  printRow("name server: cancel a watched look-up", watchSmall.second, watchLarge.second);
  Costs infoSmall = serviceInfo(dnsPort, kSmall);
  Costs infoLarge = serviceInfo(dnsPort, kLarge);
  printRow("name server: register a name", infoSmall.first, infoLarge.first);
  printRow("name server: service info of one name", infoSmall.second, infoLarge.second);
  return 0;
}

}  // namespace tavbench
