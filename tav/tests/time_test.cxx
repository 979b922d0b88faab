// What the library does after seconds, on a clock the test steps: the
// heartbeat, the write time-out, the deadlines of accepted connections and
// the user timers, each checked at the instant it falls due and just before.
// The connections are real (loopback); only the time is the test's. The
// process tests show the same behaviours on real time.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <tav/tav.hxx>
#include <testsupport/process.hxx>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "conn.hxx"
#include "manual_time.hxx"
#include "raw_peer.hxx"
#include "wire.hxx"

namespace tavtest {
namespace {

using namespace std::chrono_literals;

// Before anything starts the runtime.
[[maybe_unused]] ManualTime& installed = manualClock();

struct LineOptions {
  const tav::InputLimits* limits = nullptr;  // as a daemon's accepted connection
  int peerReceiveBuffer = 0;
};

// A library connection (this side) to a plain blocking socket (the peer).
class Line {
 public:
  explicit Line(LineOptions options = {}) : peer_(io_) {
    asio::ip::tcp::acceptor acceptor(io_);
    acceptor.open(asio::ip::tcp::v4());
    if (options.peerReceiveBuffer > 0)
      acceptor.set_option(asio::socket_base::receive_buffer_size(options.peerReceiveBuffer));
    acceptor.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor.listen();
    asio::ip::tcp::socket mine(tav::runtime().io());
    mine.connect(acceptor.local_endpoint());
    acceptor.accept(peer_);
    timeval patience{10, 0};  // a read that should succeed fails instead of hanging
    setsockopt(peer_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    tav::Conn::Events events;
    events.onFrame = [this](wire::Msg type, const wire::Bytes&) { return onFrame(type); };
    events.onClosed = [this](const std::string& reason) { onClosed(reason); };
    conn_ = std::make_shared<tav::Conn>(std::move(mine), std::move(events));
    ManualTime::onNetwork([&] { options.limits ? conn_->start(*options.limits) : conn_->start(); });
  }
  ~Line() {
    conn_->close("test over");
    closeReason();
  }

  tav::Conn& conn() { return *conn_; }

  // The peer's side.
  template <class M>
  void peerSends(const M& message) {
    peerSendsBytes(wire::frameOf(message));
  }
  void peerSendsBytes(const std::vector<std::uint8_t>& bytes) {
    asio::write(peer_, asio::buffer(bytes));
  }
  // The type of the next frame the peer receives; none at the end.
  std::optional<wire::Msg> peerReceives() {
    Frame frame;
    std::error_code error;
    if (!readFrame(peer_, frame, error)) return std::nullopt;
    return frame.type;
  }
  // Reads what the line sent, up to the end: true when it closed.
  bool peerSeesTheEnd() {
    std::vector<std::uint8_t> sink(1 << 16);
    std::error_code error;
    while (!error) peer_.read_some(asio::buffer(sink), error);
    return error == asio::error::eof || error == asio::error::connection_reset;
  }
  void peerReadsSome(std::size_t bytes) {
    std::vector<std::uint8_t> sink(bytes);
    asio::read(peer_, asio::buffer(sink));
  }

  // This side.
  void waitFrames(std::size_t n) {
    std::unique_lock<std::mutex> g(mu_);
    ASSERT_TRUE(cv_.wait_for(g, 10s, [&] { return frames_ >= n; })) << frames_ << " frames";
  }
  bool isClosed() {
    settle();
    std::lock_guard<std::mutex> g(mu_);
    return closed_;
  }
  std::size_t frames() {
    settle();
    std::lock_guard<std::mutex> g(mu_);
    return frames_;
  }
  std::string closeReason() {
    std::unique_lock<std::mutex> g(mu_);
    cv_.wait_for(g, 10s, [&] { return closed_; });
    return reason_;
  }

 private:
  // The library's daemons end the handshake on Hello.
  bool onFrame(wire::Msg type) {
    if (type == wire::Msg::Hello) conn_->identified();
    std::lock_guard<std::mutex> g(mu_);
    ++frames_;
    cv_.notify_all();
    return true;
  }
  void onClosed(const std::string& reason) {
    std::lock_guard<std::mutex> g(mu_);
    closed_ = true;
    reason_ = reason;
    cv_.notify_all();
  }

  asio::io_context io_;
  asio::ip::tcp::socket peer_;
  std::shared_ptr<tav::Conn> conn_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t frames_ = 0;
  bool closed_ = false;
  std::string reason_;
};

TEST(Heartbeat, AQuietLineIsPingedAfterTwoSecondsAndASilentPeerIsCutAfterSix) {
  Line line;
  advance(1999ms);
  EXPECT_FALSE(line.isClosed());
  advance(1ms);
  EXPECT_EQ(line.peerReceives(), wire::Msg::Ping);
  advance(4s);  // six seconds without a byte from the peer
  EXPECT_FALSE(line.isClosed());
  advance(1s);
  EXPECT_EQ(line.closeReason(), "peer silent for 6 s");
  EXPECT_TRUE(line.peerSeesTheEnd());
}

TEST(Heartbeat, APeerThatSendsKeepsTheLine) {
  Line line;
  for (std::size_t round = 1; round <= 5; ++round) {
    line.peerSends(wire::Ping{});
    line.waitFrames(round);
    advance(5s);
  }
  EXPECT_FALSE(line.isClosed());
}

// The peer stops reading: once the socket buffers are full the output makes
// no progress. It pings meanwhile, so that only the write time-out can end
// the line, which it does after the time-out and not before; a peer that
// reads a little now and then keeps it.
struct Reader {
  const char* what;
  std::size_t bytesPerSecond;
  bool cut;
};

TEST(WriteTimeout, OutputWithoutProgressIsCutOnceTheTimeOutHasPassed) {
  tav_set_write_timeout(2);
  tav_set_write_buffer_size(16 << 10);
  const Reader cases[] = {{"stops reading", 0, true}, {"reads slowly", 64u << 10, false}};
  for (const auto& c : cases) {
    Line line({nullptr, 4096});
    std::vector<std::uint8_t> bulk(60000);
    auto frame = wire::frameOf(wire::Command{"bulk", wire::Bytes{bulk.data(), bulk.size()}});
    for (int i = 0; i < 64; ++i) ASSERT_TRUE(line.conn().send(frame));
    for (std::size_t second = 1; second <= 12 && !line.isClosed(); ++second) {
      line.peerSends(wire::Ping{});
      line.waitFrames(second);
      if (c.bytesPerSecond > 0) {
        line.peerReadsSome(c.bytesPerSecond);
        ASSERT_TRUE(testsupport::eventually([&] {
          return line.conn().stalledFor() == tav::Conn::Clock::duration::zero();
        })) << "the output moved on";
      }
      advance(1s);
      if (second <= 2) {
        EXPECT_FALSE(line.isClosed()) << c.what << " after " << second << " s";
      }
    }
    EXPECT_EQ(line.isClosed(), c.cut) << c.what;
    if (c.cut) {
      EXPECT_EQ(line.closeReason(), "no output progress for 2 s (write time-out)");
    }
  }
  tav_set_write_buffer_size(0);
  tav_set_write_timeout(0);
}

// An accepted connection must identify itself within a second and complete
// each frame it begins within a second: each case acts for one second, which
// is still allowed, and is then left alone for another.
struct Deadline {
  const char* what;
  std::function<void(Line&)> act;
  const char* reason;  // null: the line stays
};

TEST(InputDeadlines, AnAcceptedConnectionIdentifiesItselfAndCompletesFramesInTime) {
  tav::InputLimits limits;
  limits.maxFrame = 64u << 10;
  limits.identifyWithin = 1s;
  limits.frameWithin = 1s;
  auto ping = [](Line& line) {
    for (std::size_t n = 1; n <= 4; ++n) {
      line.peerSends(wire::Ping{});
      line.waitFrames(n);
      advance(250ms);
    }
  };
  auto dribble = [](Line& line) {
    auto bytes = wire::frameOf(wire::Hello{"test", "localhost", 1});
    auto head = frameHead(wire::Msg::Lookup, 1000);
    bytes.insert(bytes.end(), head.begin(), head.end());
    line.peerSendsBytes(bytes);
    line.waitFrames(1);
    for (int i = 0; i < 5; ++i) {
      line.peerSendsBytes({0});
      advance(200ms);
    }
  };
  auto hello = [](Line& line) {
    line.peerSends(wire::Hello{"test", "localhost", 1});
    line.waitFrames(1);
    advance(1s);
  };
  const Deadline cases[] = {
      {"silent", [](Line&) { advance(1s); },
       "did not identify itself within 1 s (handshake time-out)"},
      {"pings only", ping, "did not identify itself within 1 s (handshake time-out)"},
      {"a byte now and then", dribble, "frame incomplete for 1 s (frame time-out)"},
      {"Hello, then quiet", hello, nullptr},
  };
  for (const auto& c : cases) {
    Line line({&limits});
    c.act(line);
    EXPECT_FALSE(line.isClosed()) << c.what;
    advance(1s);
    EXPECT_EQ(line.isClosed(), c.reason != nullptr) << c.what;
    if (c.reason) {
      EXPECT_EQ(line.closeReason(), c.reason) << c.what;
    }
  }
}

// A connection whose next frame does not fit the input budget is not read
// until there is room, and the wait does not count against the frame's
// deadline (it is not the peer's doing); the deadline starts when it may read.
TEST(InputDeadlines, AConnectionWaitingForTheBudgetIsNeitherReadNorTimedOut) {
  tav::InputLimits limits;
  limits.frameWithin = 1s;
  limits.budget = std::make_shared<tav::InputBudget>(4096);
  limits.waitForBudget = true;
  ASSERT_TRUE(limits.budget->take(4000));  // what the other connections hold
  Line line({&limits});
  auto bytes = wire::frameOf(wire::Ping{});
  auto head = frameHead(wire::Msg::Lookup, 1000);
  bytes.insert(bytes.end(), head.begin(), head.end());
  line.peerSendsBytes(bytes);
  line.waitFrames(1);
  advance(2s);
  EXPECT_FALSE(line.isClosed());
  line.peerSendsBytes(std::vector<std::uint8_t>(1000, 0));
  EXPECT_EQ(line.frames(), 1u);
  limits.budget->give(4000);
  line.waitFrames(2);
  EXPECT_FALSE(line.isClosed());
  EXPECT_EQ(limits.budget->held(), 0u);  // the frame is handled: nothing held
}

class CountingTimer : public TavTimer {
 public:
  void timerHandler() override {
    std::lock_guard<std::mutex> g(mu_);
    ++fired_;
    cv_.notify_all();
  }
  bool waitFired(int n) {
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, 10s, [&] { return fired_ >= n; });
  }
  int fired() {
    settle();
    std::lock_guard<std::mutex> g(mu_);
    return fired_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int fired_ = 0;
};

TEST(Timer, OneExpiryPerStartAtItsTimeAndStopDisarms) {
  CountingTimer once, stopped;
  once.start(1);
  stopped.start(1);
  stopped.stop();
  EXPECT_FALSE(stopped.isRunning());
  advance(999ms);
  EXPECT_EQ(once.fired(), 0);
  EXPECT_TRUE(once.isRunning());
  advance(1ms);
  ASSERT_TRUE(once.waitFired(1));
  EXPECT_FALSE(once.isRunning());
  advance(10s);
  EXPECT_EQ(once.fired(), 1);
  EXPECT_EQ(stopped.fired(), 0);
  once.startMillisecs(500);
  advance(500ms);
  ASSERT_TRUE(once.waitFired(2));
  auto destroyed = std::make_unique<CountingTimer>();
  destroyed->startMillisecs(0);
  destroyed.reset();  // must not fire into a deleted object
  advance(1ms);
  settle();
}

}  // namespace
}  // namespace tavtest
