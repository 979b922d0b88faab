// The rows over TLS beside the same rows on plain links, in one run: this
// program measures them twice in fresh processes, once plain and once with
// TLS settings made for the run (the name server and every helper inherit
// them), and prints the two side by side. Each measuring process prints its
// figures as "key value..." lines for the parent.
#include <unistd.h>
#include <tav/tav.hxx>

#include <cstdio>
#include <map>
#include <sstream>
#include <stdexcept>
#include <testsupport/certs.hxx>
#include <testsupport/process.hxx>

#include "bench_roles.hxx"
#include "stream.hxx"
#include "tls.hxx"
#include "wire.hxx"

namespace tavbench {

namespace {

using namespace std::chrono_literals;
using Figures = std::map<std::string, std::vector<double>>;

// At 400 samples, about four lie above the p99, so that figure rests on a handful of connects.
constexpr int kConnects = 400;

// One link as a client makes it: TCP connect, the TLS handshake when the
// settings ask for it, Hello and the name server's Welcome.
double connectMicros(asio::io_context& io, const asio::ip::tcp::endpoint& at) {
  auto start = Clock::now();
  asio::ip::tcp::socket socket(io);
  socket.connect(at);
  socket.set_option(asio::ip::tcp::no_delay(true));
  std::vector<std::uint8_t> hello = tav::wire::frameOf(tav::wire::Hello{"bench", "localhost", 1});
  // Five bytes reach just past the four length bytes to the type byte at index 4. The read blocks
  // until all five are there; the rest of the answer stays unread, as the socket closes on return.
  std::uint8_t answer[5];
  tav::TlsSettings& tls = tav::TlsSettings::process();
  if (tls.secure()) {
    // The TLS stream only refers to socket, so socket must be declared first and outlive it.
    asio::ssl::stream<asio::ip::tcp::socket&> secure(socket, tls.context());
    secure.handshake(asio::ssl::stream_base::client);
    asio::write(secure, asio::buffer(hello));
    asio::read(secure, asio::buffer(answer));
  } else {
    asio::write(socket, asio::buffer(hello));
    asio::read(socket, asio::buffer(answer));
  }
  // Computed before the locals are destroyed, so closing the link is not part of the sample.
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

void printFigure(const char* key, std::initializer_list<double> values) {
  std::printf("%s", key);
  for (double value : values) std::printf(" %.3f", value);
  std::printf("\n");
  std::fflush(stdout);
}

// Turns "rtt 80.000 120.500" into figures["rtt"] = {80, 120.5}. A line with no number after its
// first word adds no entry, and a repeated key appends to the values it already has.
Figures parseFigures(const std::string& text) {
  Figures figures;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string key;
    fields >> key;
    double value = 0;
    while (fields >> value) figures[key].push_back(value);
  }
  return figures;
}

// Throws on a missing key or too few values, so an incomplete run cannot show up as a zero in the
// table.
double figure(const Figures& figures, const std::string& key, std::size_t index) {
  auto found = figures.find(key);
  if (found == figures.end() || found->second.size() <= index)
    throw std::runtime_error("no figure " + key + " from the measuring process");
  return found->second[index];
}

void printRow(const char* what, const Figures& plain, const Figures& tls, const std::string& key,
              std::size_t index, const char* goal) {
  // The ratio is TLS over plain: 200000 and 150000 msg/s give 0.75. For rates a higher ratio
  // favours TLS, for times a lower one does.
  double a = figure(plain, key, index);
  double b = figure(tls, key, index);
  std::printf("%-34s %12.1f %12.1f %8.2f  %s\n", what, a, b, b / a, goal);
}

}  // namespace

int measureSecureRows(std::uint16_t dnsPort) {
  Throughput one = tavStream(256, 1);
  // tavStream multiplies by the subscriber count, so this is the total over all ten: 20000
  // messages sent per second count as 200000.
  Throughput ten = tavStream(256, 10);
  printFigure("stream1", {one.messagesPerSecond, static_cast<double>(one.errors)});
  printFigure("stream10", {ten.messagesPerSecond, static_cast<double>(ten.errors)});
  {
    auto trips = tavRoundTrip(64);
    std::vector<double> micros;
    // Each run appends to micros, so the percentiles cover 5 x 600 = 3000 round trips.
    for (int turn = 0; turn < 5; ++turn) trips->run(600, micros);
    Latency latency = percentiles(micros);
    printFigure("rtt", {latency.p50, latency.p99});
  }
  asio::io_context io;
  asio::ip::tcp::endpoint at(asio::ip::make_address("127.0.0.1"), dnsPort);
  std::vector<double> micros;
  // Times the whole loop, one connect after another, including the closing of each link that
  // connectMicros leaves out. 400 connects in 0.5 s give 800 per second.
  auto start = Clock::now();
  for (int i = 0; i < kConnects; ++i) micros.push_back(connectMicros(io, at));
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  Latency latency = percentiles(micros);
  printFigure("connect", {kConnects / seconds, latency.p50, latency.p99});
  return 0;
}

int printSecureRows() {
  testsupport::TestCerts certs;
  const testsupport::TlsFiles files = certs.issue("bench");
  // The two runs take the same arguments and differ only in the environment from files.env().
  testsupport::RunResult plain = testsupport::run(helperArgs({"--part", "secure-rows"}), 180s);
  testsupport::RunResult secure =
      testsupport::run(helperArgs({"--part", "secure-rows"}), 180s, "", files.env());
  // Passed on before the status check, so that a failed run's messages still appear.
  std::fputs(plain.err.c_str(), stderr);
  std::fputs(secure.err.c_str(), stderr);
  if (plain.status != 0 || secure.status != 0) return 1;
  const Figures a = parseFigures(plain.out);
  const Figures b = parseFigures(secure.out);
  // Error counts are never negative, so the sum is 0 only if all four are.
  const bool checked = figure(a, "stream1", 1) + figure(a, "stream10", 1) +
                           figure(b, "stream1", 1) + figure(b, "stream10", 1) ==
                       0;
  std::printf("%-34s %12s %12s %8s\n", "plain and TLS links (same run)", "plain", "TLS", "TLS/pl");
  printRow("1:1 256 B lossless (msg/s)", a, b, "stream1", 0, "goal >= 0.6");
  printRow("1:10 256 B aggregate (msg/s)", a, b, "stream10", 0, "goal >= 0.6");
  printRow("round trip 64 B p50 (us)", a, b, "rtt", 0, "");
  printRow("round trip 64 B p99 (us)", a, b, "rtt", 1, "goal <= 1.5");
  printRow("connects/s (to Welcome)", a, b, "connect", 0, "");
  printRow("connect p50 (us)", a, b, "connect", 1, "");
  printRow("connect p99 (us)", a, b, "connect", 2, checked ? "all checked" : "ERRORS");
  std::fflush(stdout);
  // The status depends on the stream checks alone; the goals are printed but not enforced.
  return checked ? 0 : 1;
}

}  // namespace tavbench
