/*
 * Checks the framing and the messages of tav::wire from both ends. Most cases encode messages into
 * one byte vector, split() feeds it to a FrameDecoder in pieces of a chosen size, and the payloads
 * that come out are decoded and compared. Others write headers or payloads by hand to reach broken
 * input. Those bytes show the layout: a 32-bit length with its low byte first, one type byte, then
 * the payload. Frame counts are asserted before frames are indexed, so a lost frame ends the test
 * instead of reading past the vector.
 */
#include "wire.hxx"

#include <gtest/gtest.h>

namespace tav::wire {
namespace {

// Owns a copy of the payload, because the Bytes given to the callback only point at memory, while
// the frames outlive the decoder inside split().
struct Frame {
  Msg type;
  std::vector<std::uint8_t> payload;
};

// Feeds bytes in pieces of `step` and collects the frames.
std::vector<Frame> split(const std::vector<std::uint8_t>& bytes, std::size_t step,
                         std::string& error) {
  FrameDecoder decoder;
  std::vector<Frame> frames;
  // An error text already set on entry keeps the loop from feeding anything, so callers pass an
  // empty one. An error from feed ends the loop the same way.
  for (std::size_t pos = 0; pos < bytes.size() && error.empty(); pos += step) {
    std::size_t n = std::min(step, bytes.size() - pos);
    error = decoder.feed(bytes.data() + pos, n, [&](Msg type, const Bytes& payload) {
      frames.push_back(Frame{type, {payload.data, payload.data + payload.size}});
      return true;
    });
  }
  return frames;
}

TEST(Wire, MessagesRoundTrip) {
  std::vector<std::uint8_t> bytes;
  encode(bytes, Subscribe{7, "svc/A", kWantCurrent, 10, 20});
  const std::uint8_t data[] = {1, 2, 3};
  encode(bytes, Update{7, 5, 1700000000, 999, Bytes{data, 3}});
  encode(bytes, BrowseAnswer{3, 1, {Entry{"a", "I:1", 0, "S"}, Entry{"b", "C", 2, "T"}}});
  // found keeps its initial value here; the check after decoding expects 0 next to the reason
  // text.
  LookupAnswer unwatched;
  unwatched.reqId = 9;
  unwatched.watchRefused = "limit of 65536 bytes per connection reached";
  encode(bytes, unwatched);
  std::string error;
  auto frames = split(bytes, bytes.size(), error);
  ASSERT_EQ(error, "");
  ASSERT_EQ(frames.size(), 4u);

  Subscribe subscribe;
  ASSERT_TRUE(decode(Bytes{frames[0].payload.data(), frames[0].payload.size()}, subscribe));
  EXPECT_EQ(subscribe.subId, 7u);
  EXPECT_EQ(subscribe.name, "svc/A");
  EXPECT_EQ(subscribe.interval, 10u);
  EXPECT_EQ(subscribe.timeout, 20u);

  Update update;
  ASSERT_TRUE(decode(Bytes{frames[1].payload.data(), frames[1].payload.size()}, update));
  EXPECT_EQ(update.quality, 5u);
  EXPECT_EQ(update.sec, 1700000000u);
  EXPECT_EQ(update.millis, 999);
  ASSERT_EQ(update.data.size, 3u);
  EXPECT_EQ(update.data.data[2], 3);

  BrowseAnswer answer;
  ASSERT_TRUE(decode(Bytes{frames[2].payload.data(), frames[2].payload.size()}, answer));
  ASSERT_EQ(answer.entries.size(), 2u);
  EXPECT_EQ(answer.entries[1].server, "T");
  EXPECT_EQ(answer.entries[1].kind, 2);
  EXPECT_EQ(answer.more, 1);

  LookupAnswer lookup;
  ASSERT_TRUE(decode(Bytes{frames[3].payload.data(), frames[3].payload.size()}, lookup));
  EXPECT_EQ(lookup.reqId, 9u);
  EXPECT_EQ(lookup.found, 0);
  EXPECT_EQ(lookup.watchRefused, unwatched.watchRefused);
}

TEST(Wire, FramesSurviveAnySplit) {
  std::vector<std::uint8_t> bytes;
  for (std::uint32_t i = 0; i < 20; ++i) encode(bytes, Unsubscribe{i});
  // Step 1 cuts every header apart, while 64 puts several of these short frames into one feed. Id
  // 19 in the last frame shows that the order held too.
  for (std::size_t step : {1u, 2u, 5u, 9u, 64u}) {
    std::string error;
    auto frames = split(bytes, step, error);
    EXPECT_EQ(error, "");
    ASSERT_EQ(frames.size(), 20u) << "step " << step;
    Unsubscribe last;
    ASSERT_TRUE(decode(Bytes{frames[19].payload.data(), frames[19].payload.size()}, last));
    EXPECT_EQ(last.subId, 19u);
  }
}

TEST(Wire, FramesOfMixedSizesSurviveAnySplit) {
  // Frames longer and shorter than a read: a frame straddling two reads is
  // completed from the next one, the rest is taken where it lies.
  std::vector<std::uint8_t> bytes;
  std::vector<std::uint8_t> data(700);
  // The pattern repeats only after 256 bytes, so a payload taken from a slightly wrong offset
  // compares unequal.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  for (std::uint32_t i = 0; i < 30; ++i) {
    // The sizes jump: 0 for i = 0, 679 for i = 7, then 776 % 700 = 76 for i = 8.
    encode(bytes, Update{i, 0, 0, 0, Bytes{data.data(), (i * 97) % data.size()}});
    if (i % 4 == 0) encode(bytes, Ping{});  // no payload at all
  }
  std::string error;
  auto whole = split(bytes, bytes.size(), error);
  // 30 updates and 8 pings, the latter at i = 0, 4 and so on up to 28. This single feed is the
  // reference for the split runs.
  ASSERT_EQ(whole.size(), 38u);
  for (std::size_t step : {1u, 3u, 8u, 9u, 10u, 100u, 1000u}) {
    auto frames = split(bytes, step, error);
    EXPECT_EQ(error, "");
    ASSERT_EQ(frames.size(), whole.size()) << "step " << step;
    for (std::size_t i = 0; i < frames.size(); ++i)
      EXPECT_EQ(frames[i].payload, whole[i].payload) << "step " << step << ", frame " << i;
  }
}

struct BadStream {
  const char* what;
  std::vector<std::uint8_t> bytes;
  const char* error;
};

// Each case is a bare five-byte header, so the refusal has to come without any payload. The first
// announces 0x7fffffff bytes; the other two announce none and fail by their type.
TEST(Wire, BrokenStreamsAreRefused) {
  const BadStream cases[] = {
      {"oversize length", {0xff, 0xff, 0xff, 0x7f, 1}, "too large"},
      {"unknown type", {0, 0, 0, 0, 99}, "unknown frame type"},
      {"type zero", {0, 0, 0, 0, 0}, "unknown frame type"},
  };
  // Whole, and behind a good frame with the bad header split over reads.
  std::vector<std::uint8_t> good;
  encode(good, Unsubscribe{1});
  for (const auto& c : cases) {
    std::string error;
    split(c.bytes, c.bytes.size(), error);
    EXPECT_NE(error.find(c.error), std::string::npos) << c.what << ": " << error;
    std::vector<std::uint8_t> behind = good;
    behind.insert(behind.end(), c.bytes.begin(), c.bytes.end());
    // The last step delivers the good frame and two bytes of the bad header in one feed, the
    // remaining three in the next.
    for (std::size_t step : {std::size_t{1}, std::size_t{3}, good.size() + 2}) {
      // split() feeds nothing while error holds a text, so the one from the run before has to go
      // first.
      error.clear();
      split(behind, step, error);
      EXPECT_NE(error.find(c.error), std::string::npos) << c.what << ", step " << step;
    }
  }
}

// Log lines name frames by their type, and the decoder takes exactly the
// listed types: a type byte that names no message breaks the stream.
TEST(Wire, TypeNamesAndKnownTypesComeFromTheListOfMessages) {
  // The counter is an int: a byte would wrap from 255 to 0 and the loop would not end.
  for (int byte = 0; byte < 256; ++byte) {
    auto type = static_cast<Msg>(byte);
    // forType calls the first function with a tag for the listed message, the second when Messages
    // has no such type. The result is the list's own answer, against which knownType and typeName
    // are held.
    bool listed = forType(
        Messages{}, type,
        [&](auto message) {
          EXPECT_STREQ(typeName(type), decltype(message)::type::label);
          return true;
        },
        [] { return false; });
    EXPECT_EQ(knownType(static_cast<std::uint8_t>(byte)), listed) << byte;
    if (!listed) {
      EXPECT_STREQ(typeName(type), "unknown") << byte;
    }
  }
  EXPECT_STREQ(typeName(Msg::Hello), "Hello");
  EXPECT_STREQ(typeName(Msg::ConflatedUpdate), "ConflatedUpdate");
  EXPECT_STREQ(typeName(Msg::Exit), "Exit");
}

TEST(Wire, AHeldFrameIsBounded) {
  // A frame that announces the maximum but never completes holds only what
  // arrived, never the announced size.
  std::vector<std::uint8_t> bytes = {0, 0, 0, 1, static_cast<std::uint8_t>(Msg::Command)};
  // The header announces 0x01000000 = 16777216 bytes. With 995 bytes of filler behind its five,
  // 1000 are held.
  bytes.resize(1000, 0xaa);
  FrameDecoder decoder;
  // Waiting for the rest of a frame is no error, so feed returns an empty text.
  EXPECT_EQ(decoder.feed(bytes.data(), bytes.size(), [](Msg, const Bytes&) { return true; }), "");
  EXPECT_EQ(decoder.buffered(), 1000u);
}

TEST(Wire, AConflatedUpdateCarriesTheSkippedCount) {
  std::vector<std::uint8_t> bytes;
  const std::uint8_t data[] = {9, 8};
  encode(bytes, ConflatedUpdate{3, 41, 1, 1700000000, 5, Bytes{data, 2}});
  std::string error;
  auto frames = split(bytes, bytes.size(), error);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].type, Msg::ConflatedUpdate);
  ConflatedUpdate update;
  ASSERT_TRUE(decode(Bytes{frames[0].payload.data(), frames[0].payload.size()}, update));
  EXPECT_EQ(update.subId, 3u);
  EXPECT_EQ(update.skipped, 41u);
  ASSERT_EQ(update.data.size, 2u);
  EXPECT_EQ(update.data.data[1], 8);
}

struct BadPayload {
  const char* what;
  std::vector<std::uint8_t> payload;
};

// In the third case the 16-bit length says 50 but one byte follows. In the fourth the text fits
// and the payload ends before the flags. The last has one byte after the flags, which must be
// refused as well.
TEST(Wire, MalformedPayloadsDoNotDecode) {
  // Subscribed: a 32-bit id, a text and a flags byte.
  const BadPayload cases[] = {
      {"empty", {}},
      {"short id", {1, 0}},
      {"text longer than payload", {1, 0, 0, 0, 50, 0, 'a'}},
      {"no flags", {1, 0, 0, 0, 1, 0, 'a'}},
      {"trailing bytes", {1, 0, 0, 0, 1, 0, 'a', 0, 0}},
  };
  for (const auto& c : cases) {
    Subscribed message;
    EXPECT_FALSE(decode(Bytes{c.payload.data(), c.payload.size()}, message)) << c.what;
  }
  // The same layout with its flags byte in place decodes, so the refusals above come from the
  // damage itself.
  std::vector<std::uint8_t> good = {1, 0, 0, 0, 1, 0, 'a', kLossless};
  Subscribed message;
  EXPECT_TRUE(decode(Bytes{good.data(), good.size()}, message));
  EXPECT_EQ(message.format, "a");
  EXPECT_EQ(message.flags, kLossless);
}

TEST(Wire, ACountBeyondTheBytesFails) {
  std::vector<std::uint8_t> payload = {1, 0, 0, 0, 0xff, 0xff, 0xff, 0xff};
  BrowseAnswer answer;
  EXPECT_FALSE(decode(Bytes{payload.data(), payload.size()}, answer));
  // A failed decode must not leave entries behind in the answer either.
  EXPECT_TRUE(answer.entries.empty());
}

TEST(Wire, TextsAreCutAtTheLimit) {
  std::vector<std::uint8_t> bytes;
  encode(bytes, NoCommand{std::string(kMaxText + 10, 'x')});
  NoCommand decoded;
  // bytes holds a single frame, so its payload starts right behind the header and no decoder is
  // needed. Ten characters too many went in, and exactly kMaxText come back without an error.
  ASSERT_TRUE(decode(Bytes{bytes.data() + kHeaderSize, bytes.size() - kHeaderSize}, decoded));
  EXPECT_EQ(decoded.name.size(), kMaxText);
}

}  // namespace
}  // namespace tav::wire
