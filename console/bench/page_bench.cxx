// console_page_bench [NAMES] [SECONDS]: the console's page on a network of
// many names (default 10 000, one `tav serve` registering them against a real
// tavdns): how long headless Chromium takes from opening the page until the
// names list is shown, how long a filter takes to show its rows, and how many
// bytes per second the console sends to one open page while nothing changes
// and while the service it watches changes every second.
// `PROJECT_BIN_DIR` picks the programs measured (another console's build, say).
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <testsupport/bridge_rig.hxx>
#include <testsupport/browser.hxx>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double millisSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Bytes that one event stream of the console delivers in the time given;
// with `tick` the stream watches many/tick, which changes every second.
std::size_t streamedBytes(int port, std::chrono::seconds time, testsupport::Process* tick) {
  std::atomic<std::size_t> bytes{0};
  const auto end = Clock::now() + time;
  std::thread reader([&] {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(time + 5s);
    client.Get(tick ? "/events?watch=many/tick" : "/events", [&](const char*, std::size_t size) {
      bytes += size;
      return Clock::now() < end;
    });
  });
  for (int i = 0; tick && Clock::now() < end; ++i) {
    tick->writeStdin("many/tick [" + std::to_string(i) + "]\n");
    std::this_thread::sleep_for(1s);
  }
  reader.join();
  return bytes;
}

// The names rows are shown: all of them (a page that lists every name) or
// the first page with the range of all.
std::string listShown(int names) {
  const std::string all = std::to_string(names);
  return "(() => { const range = document.getElementById('page-range');"
         "const rows = document.querySelectorAll('#names tr.name').length;"
         "return range ? rows > 0 && Number((range.textContent.match(/ of (\\d+)$/) || [])[1]) "
         ">= " +
         all + " : rows >= " + all + "; })()";
}

}  // namespace

int main(int argc, char** argv) {
  const int names = argc > 1 ? std::stoi(argv[1]) : 10000;
  const auto seconds = std::chrono::seconds(argc > 2 ? std::stoi(argv[2]) : 20);
  if (testsupport::Browser::findChromium().empty()) {
    std::printf("console_page_bench: skipped, no chromium on PATH\n");
    return 0;
  }
  testsupport::BridgeRig rig;
  if (!rig.startNameServer()) {
    std::fprintf(stderr, "console_page_bench: tavdns did not start\n");
    return 1;
  }
  std::vector<std::string> args = {"serve",     "--server", "many", "--service",
                                   "many/tick", "I:1",      "[0]"};
  for (int i = 0; i < names; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "many/n%05d", i);
    args.insert(args.end(), {"--service", name, "I:1", "[1]"});
  }
  auto serve = rig.startTav(args);
  if (!serve->waitFor("ready", 60s)) {
    std::fprintf(stderr, "console_page_bench: tav serve: %s\n", serve->err().c_str());
    return 1;
  }
  const int port = testsupport::freePort();
  testsupport::Process console(
      {testsupport::binaryPath("tav-console"), "--port", std::to_string(port)}, rig.tavEnv());
  if (!console.waitFor("tav-console listening on")) {
    std::fprintf(stderr, "console_page_bench: tav-console: %s\n", console.err().c_str());
    return 1;
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  // The console has the whole list before the page is measured.
  httplib::Client api("127.0.0.1", port);
  if (!testsupport::eventually(
          [&] {
            auto got = api.Get("/metrics");
            const std::string series = "tav_dns_names{kind=\"service\"} ";
            const auto at = got ? got->body.find(series) : std::string::npos;
            return at != std::string::npos &&
                   std::stoi(got->body.substr(at + series.size())) >= names;
          },
          30s)) {
    auto got = api.Get("/metrics");
    std::fprintf(stderr, "console_page_bench: the console did not list %d names:\n%s\n", names,
                 got ? got->body.c_str() : "(no /metrics)");
    return 1;
  }

  testsupport::Browser browser;
  const auto opened = Clock::now();
  browser.open(url);
  const bool shown = browser.waitUntil(listShown(names), 120s);
  const double loadMs = millisSince(opened);
  const auto typed = Clock::now();
  browser.evaluate(
      "(() => { const f = document.getElementById('name-filter'); f.value = 'n0999';"
      "f.dispatchEvent(new Event('input')); })()");
  const bool filtered =
      browser.waitUntil("document.querySelectorAll('#names tr.name').length === 10", 60s);
  const double filterMs = millisSince(typed);
  const std::size_t idle = streamedBytes(port, seconds, nullptr);
  const std::size_t ticking = streamedBytes(port, seconds, serve.get());

  std::printf("console_page_bench: %d names\n", names);
  std::printf("  page open until the names are shown   %8.0f ms%s\n", loadMs,
              shown ? "" : " (not shown)");
  std::printf("  filter typed until its rows are shown %8.0f ms%s\n", filterMs,
              filtered ? "" : " (not shown)");
  auto rate = [&](const char* what, std::size_t bytes) {
    std::printf("  event stream to one page, %-12s %8.0f bytes/s (%zu bytes in %lld s)\n", what,
                static_cast<double>(bytes) / static_cast<double>(seconds.count()), bytes,
                static_cast<long long>(seconds.count()));
  };
  // What a page of the names costs beside the whole list (an old page's every list).
  auto size = [&](const char* path) {
    auto got = api.Get(path);
    return got ? got->body.size() : std::size_t{0};
  };
  std::printf("  one page of names (/api/names)        %8zu bytes\n", size("/api/names"));
  std::printf("  the whole list (/api/network)         %8zu bytes\n", size("/api/network"));
  rate("idle", idle);
  rate("1 value/s", ticking);
  return shown && filtered ? 0 : 1;
}
