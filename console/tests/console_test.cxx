// The web console in a real headless Chromium, against a real name server, a
// `tav serve` and a running bridge with its event manager.
#include <gtest/gtest.h>
#include <httplib.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <testsupport/bridge_rig.hxx>
#include <testsupport/browser.hxx>
#include <utility>

#include "metrics_sample.hxx"

namespace {

using namespace std::chrono_literals;
using testsupport::binaryPath;
using testsupport::Process;

// pump3 has the demo pumps' elements: its command's format has a text in the middle.
const std::string kProject = testsupport::pumpProject(
    "dp pump2 PUMP\n"
    "type DEMOPUMP\n  state int\n  speed float\n  label string\n  limits struct\n"
    "    lo float\n    hi float\n"
    "dp pump3 DEMOPUMP\n"
    "type QUERY\n  in int\n  out float\n"
    "dp query1 QUERY\n");

constexpr const char* kBridge = "PVSSSys1Man5:TAVHandler";

class Console : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testsupport::Browser::findChromium().empty())
      GTEST_SKIP() << "no chromium on PATH: the console's page cannot be tested here";
    ASSERT_TRUE(rig.start(kProject)) << rig.error;
    serve = rig.startTav({"serve", "--server", "conv", "--service", "conv/value", "I:1", "[7]",
                          "--command", "conv/cmd", "I:1", "--rpc", "conv/rpc", "I:1", "S:2",
                          "--rpc", "conv/text", "I:1;C;F:1", "I:1;C;F:1"});
    ASSERT_TRUE(serve->waitFor("ready")) << serve->err();
    // console/absent: a client service whose server never comes.
    bridge = rig.startBridge(5,
                             "[TAV Server Services]\npump1.speed, console/speed, F:1\n"
                             "[TAV Server Commands]\npump3, console/pump3/cmd\n"
                             "[TAV Server RPCs]\nquery1.in, query1.out, console/query\n"
                             "[TAV Client Services]\npump2.state, console/absent, , 0, 0\n");
    console = startConsole({"--allow-commands"}, consolePort);
  }

  std::map<std::string, std::string> env() const { return rig.tavEnv(); }

  std::unique_ptr<Process> startConsole(std::vector<std::string> extra, int& port) {
    port = testsupport::freePort();
    std::vector<std::string> argv = {binaryPath("tav-console"), "--port", std::to_string(port),
                                     "--poll-ms", "300"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto process = std::make_unique<Process>(argv, env());
    EXPECT_TRUE(process->waitFor("tav-console listening on http://127.0.0.1:")) << process->err();
    return process;
  }

  std::string url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(consolePort) + path;
  }

  testsupport::RunResult oa(std::vector<std::string> args) { return rig.oa(std::move(args)); }

  // The text of an element of the page, "" when it is not there; in
  // parentheses, so that what the caller appends applies to the text.
  static std::string textOf(const std::string& id) {
    return "((document.getElementById('" + id + "') || {}).textContent || '')";
  }

  testsupport::BridgeRig rig;
  int consolePort = 0;
  std::unique_ptr<Process> serve, bridge, console;
};

TEST_F(Console, PageShowsTheNetworkAValueAsItChangesAndTheNoLink) {
  testsupport::Browser browser;
  browser.open(url("/#watch=conv/value"));
  EXPECT_TRUE(browser.waitUntil(textOf("names") + ".includes('conv/value')"))
      << browser.evaluate(textOf("names"));
  EXPECT_TRUE(browser.waitUntil(textOf("names") + ".includes('conv/cmd')"));
  ASSERT_TRUE(browser.waitUntil(textOf("watched-state") + " === '[7]'"))
      << browser.evaluate(textOf("watched-state"));

  serve->writeStdin("conv/value [8]\n");
  EXPECT_TRUE(browser.waitUntil(textOf("watched-state") + " === '[8]'"))
      << browser.evaluate(textOf("watched-state"));
  // Both values in the page's history: the change reached the page live.
  EXPECT_TRUE(browser.waitUntil(textOf("history") + ".includes('[7]') && " + textOf("history") +
                                ".includes('[8]')"));

  // The bridge and its items, from its diagnostics service.
  const std::string bridgeShown = textOf("bridge-list") + ".includes('" + kBridge + "') && " +
                                  textOf("bridge-list") + ".includes('console/speed')";
  EXPECT_TRUE(browser.waitUntil(bridgeShown, 20s)) << browser.evaluate(textOf("bridge-list"));

  serve->signal(SIGKILL);
  EXPECT_TRUE(browser.waitUntil(textOf("watched-state") + " === 'no link'"))
      << browser.evaluate(textOf("watched-state"));
  std::ofstream(PROJECT_BIN_DIR "/../tav-console.png", std::ios::binary) << browser.screenshot();
}

// The points of the polyline of a trend chart (the first line's).
std::string trendPoints(const std::string& svg) {
  return "((document.querySelector('#" + svg +
         " polyline') || {getAttribute: () => ''}).getAttribute('points') || '')"
         ".split(' ').filter(p => p).length";
}

// A numeric service that changes is drawn as a trend from the event stream,
// its time axis in local time and pointing at it tells the time in UTC; a
// bridge item's update rate is drawn from its counter in the diagnostics.
TEST_F(Console, TrendsOfAServiceAndOfABridgeItemsUpdateRate) {
  testsupport::Browser browser;
  browser.open(url("/#watch=conv/value"));
  ASSERT_TRUE(browser.waitUntil(textOf("watched-state") + " === '[7]'"));
  for (const char* next : {"conv/value [8]\n", "conv/value [9]\n"}) {
    serve->writeStdin(next);
    const std::string shownValue = std::string(next).substr(11, 3);
    ASSERT_TRUE(browser.waitUntil(textOf("watched-state") + " === '" + shownValue + "'"));
  }
  EXPECT_TRUE(browser.waitUntil(trendPoints("trend") + " >= 3"))
      << browser.evaluate("document.getElementById('trend').outerHTML");
  // The axis ticks name their minute in UTC; the readout the nearest point.
  EXPECT_TRUE(browser
                  .evaluate("[...document.querySelectorAll('#trend .tick title')]"
                            ".every(t => t.textContent.endsWith(' UTC'))")
                  .get<bool>());
  browser.evaluate(
      "(() => { const s = document.getElementById('trend'), b = s.getBoundingClientRect();"
      "const last = s.querySelector('polyline').getAttribute('points').trim().split(' ').pop();"
      "const x = b.left + Number(last.split(',')[0]) / 600 * b.width;"
      "s.dispatchEvent(new MouseEvent('mousemove', {clientX: x, clientY: b.top + 50})); })()");
  EXPECT_TRUE(browser.waitUntil("/ UTC · [789]$/.test(" + textOf("trend-readout") + ")"))
      << browser.evaluate(textOf("trend-readout"));

  // The bridge's published item, picked: its rate as the DP changes.
  const std::string speedLink =
      "[...document.querySelectorAll('#bridge-list .pick')].find(e => e.textContent === "
      "'console/speed')";
  ASSERT_TRUE(browser.waitUntil("!!" + speedLink, 20s));
  browser.evaluate(speedLink + ".click()");
  EXPECT_TRUE(browser.waitUntil(textOf("rate-title") + ".includes('console/speed')"));
  for (int i = 0; i < 40 && !browser.evaluate(trendPoints("rate-trend") + " >= 2").get<bool>();
       ++i) {
    ASSERT_EQ(oa({"set", "pump1.speed", std::to_string(i) + ".5"}).status, 0);
    browser.waitUntil(trendPoints("rate-trend") + " >= 2", 500ms);
  }
  EXPECT_TRUE(browser.evaluate(trendPoints("rate-trend") + " >= 2").get<bool>())
      << browser.evaluate("document.getElementById('rate-trend').outerHTML");
}

// A name whose bytes are not UTF-8 (Latin-1 here) is listed in its Latin-1
// reading, watched and sent to by its bytes.
TEST_F(Console, ANameThatIsNotUtf8IsWatchedByItsBytes) {
  auto latin = rig.startTav({"serve", "--server", "latin", "--service", "plant/M\xfcller", "I:1",
                             "[5]", "--command", "plant/V\xe4lve", "I:1"});
  ASSERT_TRUE(latin->waitFor("ready")) << latin->err();
  testsupport::Browser browser;
  browser.open(url());
  ASSERT_TRUE(browser.waitUntil(textOf("names") + ".includes('conv/value')"));
  browser.evaluate(
      "(() => { const f = document.getElementById('name-filter'); f.value = 'plant/';"
      "f.dispatchEvent(new Event('input')); })()");
  const std::string link =
      "[...document.querySelectorAll('#names .pick')].find(e => e.textContent === "
      "'plant/M\u00fcller')";
  ASSERT_TRUE(browser.waitUntil("!!" + link, 20s)) << browser.evaluate(textOf("names"));
  browser.evaluate(link + ".click()");
  EXPECT_TRUE(browser.waitUntil(textOf("watched-state") + " === '[5]'"))
      << browser.evaluate(textOf("watched-state")) << " " << browser.evaluate("location.hash");
  EXPECT_EQ(browser.evaluate("location.hash").get<std::string>(),
            "#watch_hex=706c616e742f4dfc6c6c6572");
  EXPECT_EQ(browser.evaluate(textOf("watched-name")).get<std::string>(), "plant/M\u00fcller");

  // The command, picked from the list, reaches its server under its bytes.
  const std::string command =
      "[...document.querySelectorAll('#names .pick')].find(e => e.textContent === "
      "'plant/V\u00e4lve')";
  ASSERT_TRUE(browser.waitUntil("!!" + command)) << browser.evaluate(textOf("names"));
  browser.evaluate(command + ".click()");
  browser.evaluate(
      "document.getElementById('send-values').value = '[1]';"
      "document.getElementById('send-button').click()");
  EXPECT_TRUE(browser.waitUntil(textOf("send-result") + ".startsWith('sent 4 bytes')"))
      << browser.evaluate(textOf("send-result"));
  EXPECT_TRUE(latin->waitFor(" client=")) << latin->out();
}

// A filter typed over a thousand names narrows the rows to those whose name
// or kind holds it, over all names while the page shows one page of them;
// the bridges are one click from the top.
TEST_F(Console, FilterNarrowsTheNamesAndTheBridgesAreReachedFromTheTop) {
  std::vector<std::string> args = {"serve", "--server", "many"};
  for (int i = 0; i < 1000; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "many/n%04d", i);
    args.insert(args.end(), {"--service", name, "I:1", "[1]"});
  }
  auto many = rig.startTav(args);
  ASSERT_TRUE(many->waitFor("ready", 30s)) << many->err();

  testsupport::Browser browser;
  browser.open(url());
  // One page of the names at a time, the range saying of how many.
  const std::string nameRows = "[...document.querySelectorAll('#names tr.name')]";
  const std::string firstPage =
      nameRows + ".length === 100 && /^1–100 of 10[0-9][0-9]$/.test(" + textOf("page-range") + ")";
  ASSERT_TRUE(browser.waitUntil(firstPage, 20s))
      << browser.evaluate(nameRows + ".length") << " " << browser.evaluate(textOf("page-range"));
  EXPECT_TRUE(browser.evaluate("!!document.querySelector('header #to-bridges')").get<bool>());
  const std::string firstName = nameRows + "[0].firstChild.textContent";
  const std::string onFirst = browser.evaluate(firstName).get<std::string>();
  browser.evaluate("document.getElementById('page-next').click()");
  EXPECT_TRUE(browser.waitUntil(textOf("page-range") + ".startsWith('101–200 of ') && " +
                                firstName + " !== '" + onFirst + "'"))
      << browser.evaluate(textOf("page-range"));

  auto typed = [](const std::string& text) {
    return "(() => { const f = document.getElementById('name-filter'); f.value = '" + text +
           "'; f.dispatchEvent(new Event('input')); })()";
  };
  struct Filtered {
    std::string typed;
    std::vector<std::string> shown;  // the names of the rows, in order
  };
  const Filtered cases[] = {
      {"n099",
       {"many/n0990", "many/n0991", "many/n0992", "many/n0993", "many/n0994", "many/n0995",
        "many/n0996", "many/n0997", "many/n0998", "many/n0999"}},
      {"MANY/N0123", {"many/n0123"}},
      {"no such name", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    browser.evaluate(typed(c.typed));
    nlohmann::json want = c.shown;
    const std::string rows = nameRows + ".map(r => r.firstChild.textContent)";
    EXPECT_TRUE(browser.waitUntil("JSON.stringify(" + rows + ") === '" + want.dump() + "'"))
        << browser.evaluate("JSON.stringify(" + rows + ")");
  }
  // A kind: the commands only, the services' thousand rows gone.
  browser.evaluate(typed("command"));
  const std::string cells =
      nameRows + ".map(r => [r.cells[0].textContent, r.cells[1].textContent])";
  EXPECT_TRUE(
      browser.waitUntil("((rows) => rows.length > 0 && rows.every(r => r[1] === 'command') "
                        "&& rows.some(r => r[0] === 'conv/cmd'))(" +
                        cells + ")"))
      << browser.evaluate("JSON.stringify(" + cells + ")");
  // Cleared, every name is back, from the first page.
  browser.evaluate(typed(""));
  EXPECT_TRUE(browser.waitUntil(firstPage)) << browser.evaluate(textOf("page-range"));

  // The link at the top scrolls to the bridges and keeps the watched service.
  browser.evaluate("location.hash = 'watch=conv/value'");
  ASSERT_TRUE(browser.waitUntil(textOf("watched-state") + " === '[7]'"));
  browser.evaluate("document.getElementById('to-bridges').click()");
  EXPECT_TRUE(browser.waitUntil(
      "Math.abs(document.getElementById('bridges').getBoundingClientRect().top) < 2 || "
      "window.scrollY + window.innerHeight >= document.body.scrollHeight - 2"))
      << browser.evaluate("document.getElementById('bridges').getBoundingClientRect().top");
  EXPECT_EQ(browser.evaluate("location.hash").get<std::string>(), "#watch=conv/value");
}

// What the page sends and what it shows for it. The RPC of `tav serve`
// answers with the request's own bytes in its answer format, so the answer
// shown carries the request as the server received it.
struct Sent {
  std::string name, values;
  std::string served;  // the line `tav serve` prints for it, "" when none
  std::string shown;   // in the page's result
  std::string call;    // the request and answer of an RPC in the page's calls, "" for a command
};

TEST_F(Console, PageSendsCommandsAndRpcsTypedByTheirFormat) {
  const Sent cases[] = {
      {"conv/cmd", "[42]", " [42]\n", "sent 4 bytes to conv/cmd", ""},
      {"conv/rpc", "[65539]", "", "answer [3,1]", "conv/rpc|[65539]|[3,1]|0"},  // two shorts
      // A text in the middle: written and read back up to its zero.
      {"conv/text", R"([7, "on", 2.5])", "", R"(answer [7,"on",2.5])",
       R"(conv/text|[7,"on",2.5]|[7,"on",2.5]|0)"},
      // The bridge's command of a whole DP, in the format its leaves give.
      {"console/pump3/cmd", R"([3, 4.5, "from the page", 0.5, 10])", "",
       "sent 30 bytes to console/pump3/cmd", ""},
  };
  testsupport::Browser browser;
  browser.open(url());
  ASSERT_TRUE(browser.waitUntil(
      "document.getElementById('sender') && !document.getElementById('sender').hidden"));
  // The bridge's command, chosen, gets the template of its format.
  ASSERT_TRUE(
      browser.waitUntil("[...document.getElementById('send-name').options].some(o => o.value === "
                        "'console/pump3/cmd')",
                        20s));
  browser.evaluate(
      "const s = document.getElementById('send-name'); s.value = 'console/pump3/cmd';"
      "s.dispatchEvent(new Event('change'))");
  EXPECT_EQ(browser.evaluate("document.getElementById('send-values').value").get<std::string>(),
            R"([0, 0.0, "", 0.0, 0.0])");
  for (const auto& sent : cases) {
    SCOPED_TRACE(sent.name);
    ASSERT_TRUE(
        browser.waitUntil("[...document.getElementById('send-name').options].some(o => "
                          "o.value === '" +
                          sent.name + "')"));
    browser.evaluate(
        "document.getElementById('send-result').textContent = '';"
        "document.getElementById('send-name').value = '" +
        sent.name +
        "';"
        "document.getElementById('send-values').value = '" +
        sent.values +
        "';"
        "document.getElementById('send-button').click()");
    if (!sent.served.empty()) {
      EXPECT_TRUE(serve->waitFor(sent.name + " client=")) << serve->out();
      EXPECT_TRUE(serve->waitFor(sent.served)) << serve->out();
    }
    EXPECT_TRUE(browser.waitUntil(textOf("send-result") + ".includes('" + sent.shown + "')"))
        << browser.evaluate(textOf("send-result"));
    if (sent.call.empty()) continue;
    // The latest call first: its RPC, request, answer and quality.
    const std::string latest =
        "[...(document.querySelector('#calls tr') || {cells: []}).cells].slice(1)"
        ".map(c => c.textContent).join('|')";
    EXPECT_TRUE(browser.waitUntil(latest + " === '" + sent.call + "'")) << browser.evaluate(latest);
  }
  // The bridge's server RPC, registered as its two halves only, is called as
  // one: its request lands in query1.in, and what the plant writes into
  // query1.out then is the answer.
  ASSERT_TRUE(
      browser.waitUntil("[...document.getElementById('send-name').options].some(o => "
                        "o.value === 'console/query')"));
  browser.evaluate(
      "document.getElementById('send-name').value = 'console/query';"
      "document.getElementById('send-values').value = '[5]';"
      "document.getElementById('send-button').click()");
  ASSERT_TRUE(testsupport::eventually(
      [&] {
        return oa({"get", "query1.in"}).out.find(" 5") != std::string::npos;
      },
      10s))
      << oa({"get", "query1"}).out;
  ASSERT_EQ(oa({"set", "query1.out", "6.5"}).status, 0);
  const std::string latest =
      "[...(document.querySelector('#calls tr') || {cells: []}).cells].slice(1)"
      ".map(c => c.textContent).join('|')";
  EXPECT_TRUE(browser.waitUntil(latest + " === 'console/query|[5]|[6.5]|1'"))
      << browser.evaluate(latest) << " " << browser.evaluate(textOf("send-result"));

  // The command's values reached the DP elements.
  EXPECT_TRUE(testsupport::eventually(
      [&] {
        return oa({"get", "pump3.label"}).out.find("from the page") != std::string::npos;
      },
      10s))
      << oa({"get", "pump3"}).out;
}

// The page's list comes from /api/names: filtered over all names by the
// console, then paged; an RPC served as its two halves only is listed once
// more as the RPC itself.
TEST_F(Console, NamesApiFiltersAndPages) {
  struct Asked {
    std::string query;
    std::vector<std::string> names;  // of the rows, in order
    std::string pairs;               // the rows' "pair" flags, 1 or 0 each
  };
  const Asked cases[] = {
      {"filter=CONV/VALUE", {"conv/value"}, "0"},
      {"filter=conv&kinds=rpc", {"conv/rpc", "conv/text"}, "00"},
      {"filter=console/query",
       {"console/query", "console/query/RpcIn", "console/query/RpcOut"},
       "100"},
      {"filter=conv/&kinds=command,rpc&offset=1&limit=2", {"conv/rpc", "conv/rpc/RpcIn"}, "00"},
      {"filter=conv/&offset=99", {}, ""},
  };
  httplib::Client client("127.0.0.1", consolePort);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    nlohmann::json page;
    std::vector<std::string> names;
    std::string pairs;
    EXPECT_TRUE(testsupport::eventually(
        [&] {
          auto got = client.Get("/api/names?" + c.query);
          if (!got || got->status != 200) return false;
          page = nlohmann::json::parse(got->body);
          names.clear();
          pairs.clear();
          for (const auto& row : page["names"]) {
            names.push_back(row["name"]);
            pairs += row.value("pair", false) ? "1" : "0";
          }
          return names == c.names && pairs == c.pairs;
        },
        15s))
        << page.dump();
  }
}

// Sending changes the plant: off by default, and never from another site.
TEST_F(Console, CommandsNeedTheFlagAndThisConsolesPage) {
  int readOnlyPort = 0;
  auto readOnly = startConsole({}, readOnlyPort);
  const std::string body = R"({"name": "conv/cmd", "values": "[1]"})";
  httplib::Client off("127.0.0.1", readOnlyPort);
  auto refused = off.Post("/api/send", body, "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);

  httplib::Client on("127.0.0.1", consolePort);
  ASSERT_TRUE(testsupport::eventually([&] {
    auto sent = on.Post("/api/send", body, "application/json");
    return sent && sent->status == 200;
  }));
  auto form = on.Post("/api/send", "name=conv/cmd", "application/x-www-form-urlencoded");
  ASSERT_TRUE(form);
  EXPECT_EQ(form->status, 415);
  auto foreign =
      on.Post("/api/send", {{"Origin", "http://example.invalid"}}, body, "application/json");
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 403);
  // The one allowed command arrives; the refused ones never left.
  EXPECT_TRUE(serve->waitFor("conv/cmd client=")) << serve->out();
  EXPECT_EQ(serve->count("conv/cmd client="), 1) << serve->out();
}

TEST_F(Console, MetricsParseAndMoveWithTraffic) {
  httplib::Client client("127.0.0.1", consolePort);
  const std::string bridgeUpdates =
      std::string("tav_bridge_updates_total{bridge=\"") + kBridge + "\"}";
  std::string text;
  ASSERT_TRUE(testsupport::eventually(
      [&] {
        auto got = client.Get("/metrics");
        if (!got || got->status != 200) return false;
        text = got->body;
        return sample(text, bridgeUpdates) >= 0;
      },
      20s))
      << text;
  // Every line is a comment or "name{labels} value" (the text format).
  const std::regex line(
      R"((# (HELP|TYPE) .*)|([a-z_]+(\{[a-z_]+="([^"\\]|\\.)*"(,[a-z_]+="([^"\\]|\\.)*")*\})? -?[0-9.e+]+))");
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) EXPECT_TRUE(std::regex_match(l, line)) << l;
  EXPECT_EQ(sample(text, "tav_dns_up"), 1);
  EXPECT_GE(sample(text, "tav_dns_names{kind=\"service\"}"), 3);  // conv/value, the bridge's

  // A DP change the bridge publishes counts as one of its updates.
  double before = sample(text, bridgeUpdates);
  ASSERT_EQ(oa({"set", "pump1.speed", "3.5"}).status, 0);
  EXPECT_TRUE(testsupport::eventually(
      [&] { return sample(client.Get("/metrics")->body, bridgeUpdates) > before; }, 15s))
      << client.Get("/metrics")->body;

  // Each item by itself, labelled by bridge, kind and name.
  auto item = [](const std::string& metric, const std::string& kind, const std::string& name) {
    return metric + "{bridge=\"" + kBridge + "\",kind=\"" + kind + "\",name=\"" + name + "\"}";
  };
  const std::string speedAge =
      item("tav_bridge_item_last_update_age_seconds", "server service", "console/speed");
  // The published value's update grows older while nothing changes.
  ASSERT_TRUE(testsupport::eventually(
      [&] {
        text = client.Get("/metrics")->body;
        return sample(text, speedAge) > 0;
      },
      15s))
      << text;
  struct Expected {
    std::string series;
    double value;
  };
  const Expected expected[] = {
      {"tav_bridge_items_truncated{bridge=\"" + std::string(kBridge) + "\"}", 0},
      {item("tav_bridge_item_up", "server service", "console/speed"), 1},
      {item("tav_bridge_item_updates_total", "server service", "console/speed"), 1},
      {item("tav_bridge_item_up", "client service", "console/absent"), 0},
      {item("tav_bridge_item_writes_total", "client service", "console/absent"), 0},
      {item("tav_bridge_item_drops_total", "client service", "console/absent"), 0},
      {item("tav_bridge_item_relinks_total", "client service", "console/absent"), 0},
  };
  for (const auto& e : expected)
    if (e.value > 0) {
      EXPECT_GE(sample(text, e.series), e.value) << e.series << "\n" << text;
    } else {
      EXPECT_EQ(sample(text, e.series), e.value) << e.series << "\n" << text;
    }
}

}  // namespace
