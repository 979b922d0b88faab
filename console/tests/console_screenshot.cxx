// console_screenshot URL FILE [FILTER]: a PNG of a console page once its
// event stream has filled it, with FILTER typed into its filter box (for the
// README's picture: run it against ./run demo).
#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <testsupport/browser.hxx>

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: console_screenshot URL FILE [FILTER]\n");
    return 2;
  }
  try {
    testsupport::Browser browser;
    browser.open(argv[1]);
    if (argc == 4 && browser.waitUntil("!!document.getElementById('name-filter')", 10s))
      browser.evaluate("(() => { const f = document.getElementById('name-filter'); f.value = " +
                       nlohmann::json(argv[3]).dump() +
                       "; f.dispatchEvent(new Event('input')); })()");
    // Names listed, a bridge shown, and the watched value (if any) arrived
    // often enough to draw a trend.
    if (!browser.waitUntil(
            "document.getElementById('names')?.children.length > 0 && "
            "document.getElementById('bridge-list')?.querySelector('table') && "
            "(!location.hash || (document.getElementById('history')?.children.length > 2 && "
            "Number(document.getElementById('trend')?.dataset.points) > 20))",
            40s))
      std::fprintf(stderr, "console_screenshot: the page did not fill in 40 s; taking it anyway\n");
    std::ofstream(argv[2], std::ios::binary) << browser.screenshot();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "console_screenshot: %s\n", e.what());
    return 1;
  }
  return 0;
}
