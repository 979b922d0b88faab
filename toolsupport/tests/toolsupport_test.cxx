// The pieces every tool prints through: texts that are not UTF-8 and times;
// and the daemons' listening socket.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "toolsupport/Listen.hxx"
#include "toolsupport/Text.hxx"
#include "toolsupport/Time.hxx"

namespace {

struct TextCase {
  std::string bytes;
  std::string printed;
};

TEST(Utf8OfTest, KeepsValidUtf8AndReadsEveryOtherByteAsLatin1) {
  const TextCase cases[] = {
      {"plain", "plain"},
      {"", ""},
      {"M\xc3\xbcller", "M\xc3\xbcller"},                        // valid UTF-8 stays
      {"M\xfcller", "M\xc3\xbcller"},                            // Latin-1 u umlaut
      {"\xff", "\xc3\xbf"},                                      // a lone byte
      {"\xc3", "\xc3\x83"},                                      // a cut sequence
      {"\xc0\xaf", "\xc3\x80\xc2\xaf"},                          // overlong
      {"\xed\xa0\x80", "\xc3\xad\xc2\xa0\xc2\x80"},              // a surrogate
      {"\xf4\x90\x80\x80", "\xc3\xb4\xc2\x90\xc2\x80\xc2\x80"},  // past U+10FFFF
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},                  // four bytes, valid
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(toolsupport::utf8Of(c.bytes), c.printed) << c.bytes;
}

TEST(MarkBytesTest, BytesThatAreNotUtf8PassJsonAndComeBack) {
  const std::string cases[] = {"plain", "M\xfcller", "\xff\xfe", "caf\xc3\xa9 \xe9", ""};
  for (const auto& bytes : cases) {
    const std::string marked = toolsupport::markBytes(bytes);
    const auto parsed = nlohmann::json::parse("\"" + marked + "\"", nullptr, false);
    ASSERT_TRUE(parsed.is_string()) << bytes;
    EXPECT_EQ(toolsupport::unmarkBytes(parsed.get<std::string>()), bytes);
  }
  // Valid UTF-8 is not touched.
  EXPECT_EQ(toolsupport::markBytes("caf\xc3\xa9"), "caf\xc3\xa9");
}

TEST(IsUtf8Test, SaysWhetherUtf8OfWouldChangeTheBytes) {
  const std::string cases[] = {
      "plain", "", "M\xc3\xbcller", "M\xfcller", "\xc3", "\xed\xa0\x80", "\xf0\x9f\x98\x80"};
  for (const auto& bytes : cases)
    EXPECT_EQ(toolsupport::isUtf8(bytes), toolsupport::utf8Of(bytes) == bytes) << bytes;
}

TEST(HexTest, BytesGoToHexAndBack) {
  const std::string bytes("plant/M\xfcller\0\xff", 14);
  const std::string hex = toolsupport::hexOf(bytes);
  EXPECT_EQ(hex, "706c616e742f4dfc6c6c657200ff");
  std::string error;
  EXPECT_EQ(toolsupport::fromHex(hex, error), bytes);
  EXPECT_EQ(toolsupport::fromHex("4DFC", error), "M\xfc");  // either case
  EXPECT_EQ(toolsupport::fromHex("", error), "");
  // The bad ones say why in one line.
  const std::pair<std::string, std::string> bad[] = {
      {"abc", "hex data need an even number of digits"},
      {"zz", "bad hex digit in \"zz\""},
      {std::string(100, 'g'), "bad hex digit in \"" + std::string(64, 'g') + "\"..."},
  };
  for (const auto& [text, reason] : bad) {
    EXPECT_FALSE(toolsupport::fromHex(text, error).has_value()) << text;
    EXPECT_EQ(error, reason);
  }
}

TEST(PutTextTest, ANameThatIsNotUtf8CarriesItsBytesInHex) {
  nlohmann::json object = nlohmann::json::object();
  toolsupport::putText(object, "name", "plant/M\xfcller");
  toolsupport::putText(object, "server", "S\xc3\xbc");
  EXPECT_EQ(object["name"], "plant/M\xc3\xbcller");
  EXPECT_EQ(object["name_hex"], "706c616e742f4dfc6c6c6572");
  EXPECT_EQ(object["server"], "S\xc3\xbc");
  EXPECT_FALSE(object.contains("server_hex"));
}

TEST(DumpJsonTest, NeverThrowsOnInvalidUtf8) {
  nlohmann::json value = {{"name", std::string("\xff\xfe")}};
  EXPECT_NO_THROW(toolsupport::dumpJson(value));
  EXPECT_EQ(toolsupport::dumpJson({{"name", toolsupport::utf8Of("\xff")}}),
            "{\"name\":\"\xc3\xbf\"}");
}

TEST(IsoUtcTest, MillisecondsInUtc) {
  EXPECT_EQ(toolsupport::isoUtc(0), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(toolsupport::isoUtc(1709543702123), "2024-03-04T09:15:02.123Z");
  EXPECT_EQ(toolsupport::isoUtc(-1), "1969-12-31T23:59:59.999Z");
}

// A port another socket holds is told with the bind address as the user
// gave it; the holder's own listen succeeds.
TEST(ListenOnTest, APortTakenIsToldWithTheBindAsGiven) {
  asio::io_context io;
  asio::ip::tcp::acceptor holder(io);
  asio::ip::tcp::acceptor second(io);
  const asio::ip::tcp::endpoint anyPort(asio::ip::make_address("127.0.0.1"), 0);
  std::string error;
  ASSERT_TRUE(toolsupport::listenOn(holder, anyPort, "127.0.0.1", error)) << error;
  const asio::ip::tcp::endpoint taken(anyPort.address(), holder.local_endpoint().port());
  EXPECT_FALSE(toolsupport::listenOn(second, taken, "localhost", error));
  EXPECT_EQ(error.rfind("cannot listen on localhost:" + std::to_string(taken.port()) + ": ", 0), 0u)
      << error;
}

}  // namespace
