// Client-service set-up: the subscription class and time each entry form
// gets, and the no-link data built from the default text.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "items/Format.hxx"
#include "receive/ClientService.hxx"

namespace {

// Each test builds client-service items from a table of rows and reads back what the set-up left
// in them: the class and time of the subscription, or the bytes of the no-link buffer. A row gets
// an item of its own from clientService, and destroy ends it before the next row starts. The
// expected bytes come from bytesOf for numbers and textOf for texts.
enum class Kind { Info, Stamped, Updated };

// The Updated cast is tried first, so an object that passes both casts counts as Updated and not
// as Stamped.
Kind kindOf(TavInfo& info) {
  if (dynamic_cast<TavUpdatedInfo*>(&info) != nullptr) return Kind::Updated;
  if (dynamic_cast<TavStampedInfo*>(&info) != nullptr) return Kind::Stamped;
  return Kind::Info;
}

// An item of no platform and no bridge, set up as a client service.
std::unique_ptr<ClientService> clientService(std::vector<std::int32_t> types,
                                             std::int32_t updateTime, std::int32_t stampMode,
                                             const char* defaultText, std::int32_t deliver) {
  // No name server answers there: the subscriptions only wait.
  TavClient::setDnsNode("127.0.0.1", 1);
  auto item = std::make_unique<ClientService>("none", nullptr, nullptr);
  std::string names;
  for (std::size_t i = 0; i < types.size(); ++i) names += "e" + std::to_string(i) + '\0';
  item->setupClientService("sub/test", static_cast<std::int32_t>(types.size()), names.data(),
                           static_cast<std::int32_t>(names.size()), types.data(), updateTime,
                           stampMode, defaultText, deliver);
  return item;
}

void destroy(std::unique_ptr<ClientService>& item) {
  TavLock lock;
  item.reset();
}

TEST(Subscription, EachEntryFormGetsItsSubscription) {
  struct Row {
    std::int32_t updateTime, stampMode, deliver;
    Kind kind;
    int time;
  };
  // In these rows deliver 0 gives Updated; with deliver 1 a stamp mode other than 0 gives Stamped,
  // and 0 gives Info. A negative update time reads back as 0 (-5 gives 0), a positive one
  // unchanged.
  const Row rows[] = {
      {10, 0, 1, Kind::Info, 10},  {0, 0, 1, Kind::Info, 0},     {-1, 3, 0, Kind::Updated, 0},
      {5, 1, 0, Kind::Updated, 5}, {0, 2, 1, Kind::Stamped, 0},  {7, 3, 1, Kind::Stamped, 7},
      {-2, 0, 1, Kind::Info, 0},   {-5, 1, 1, Kind::Stamped, 0},
  };
  for (const Row& r : rows) {
    auto item = clientService({TYPE_INT}, r.updateTime, r.stampMode, "", r.deliver);
    const std::string what = "update " + std::to_string(r.updateTime) + ", stamp " +
                             std::to_string(r.stampMode) + ", deliver " + std::to_string(r.deliver);
    // An assertion, because the checks below dereference info.
    ASSERT_TRUE(item->info) << what;
    EXPECT_EQ(kindOf(*item->info), r.kind) << what;
    EXPECT_EQ(item->info->getTime(), r.time) << what;
    EXPECT_STREQ(item->info->getName(), "sub/test") << what;
    destroy(item);
  }
}

// The template argument fixes the width: 12 takes 8 bytes as std::int64_t and 4 as std::int32_t,
// in the byte order of the host.
template <typename T>
std::vector<std::uint8_t> bytesOf(T value) {
  std::vector<std::uint8_t> out(sizeof value);
  std::memcpy(out.data(), &value, sizeof value);
  return out;
}

std::vector<std::uint8_t> textOf(const std::string& text) {
  std::vector<std::uint8_t> out(text.begin(), text.end());
  out.push_back(0);
  return out;
}

TEST(Subscription, TheDefaultTextGivesTheNoLinkData) {
  struct Row {
    std::vector<std::int32_t> types;
    const char* text;
    std::vector<std::uint8_t> expected;
  };
  // An empty text gives the marker text even for an Int. A single numeric element gives one number
  // of its width, also for the Dyn types, while two elements keep the text: "5" stays '5' and a
  // zero. Text that is no number gives 0, and 99999999999 stops at the largest 32-bit value.
  const Row rows[] = {
      {{TYPE_INT}, "", textOf("__TAV_NO_LINK__")},
      {{TYPE_STRING}, "", textOf("__TAV_NO_LINK__")},
      {{TYPE_INT}, "12", bytesOf<std::int32_t>(12)},
      {{TYPE_DYN_TIME}, "-3", bytesOf<std::int32_t>(-3)},
      {{TYPE_LONG}, "12", bytesOf<std::int64_t>(12)},
      {{TYPE_DYN_BITFIELD64}, "9000000000", bytesOf<std::int64_t>(9000000000LL)},
      {{TYPE_FLOAT}, "12", bytesOf<float>(12.0F)},
      {{TYPE_STRING}, "12", textOf("12")},
      {{TYPE_STRING, TYPE_INT}, "5", textOf("5")},
      {{TYPE_LANG_STRING}, "x", textOf("x")},
      {{TYPE_INT}, "none", bytesOf<std::int32_t>(0)},
      {{TYPE_INT}, "99999999999", bytesOf<std::int32_t>(2147483647)},
  };
  for (const Row& r : rows) {
    auto item = clientService(r.types, 0, 0, r.text, 1);
    EXPECT_EQ(item->noLinkBuffer, r.expected) << "default \"" << r.text << "\"";
    // The size includes the terminating zero of a text, so "12" counts 3 for a String.
    EXPECT_EQ(item->noLinkSize, static_cast<std::int32_t>(r.expected.size())) << r.text;
    destroy(item);
  }
}

}  // namespace
