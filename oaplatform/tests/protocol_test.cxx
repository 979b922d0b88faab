// The protocol codec: the exact bytes of each message, round trips, and the
// refusal of malformed frames and payloads.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "core/Protocol.hxx"

namespace {

using namespace oa::wire;

// Taking each byte as unsigned char matters: a signed 0x80 would widen to ffffff80, and the
// three-char buffer would keep only "ff" and the terminator.
std::string hexOf(const std::string& bytes) {
  std::string hex;
  for (unsigned char c : bytes) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", c);
    hex += two;
  }
  return hex;
}

// Passes one whole frame through FrameBuffer, as a receiver would, and hands back its type through
// the reference. EXPECT_EQ doesn't stop the test, so after a failed next the caller gets whatever
// the Frame then holds.
std::string payloadOf(const std::string& frame, MsgType& type) {
  FrameBuffer buffer;
  buffer.append(frame.data(), frame.size());
  Frame f;
  EXPECT_EQ(buffer.next(f), FrameBuffer::Result::Frame);
  type = f.type;
  return f.payload;
}

// Each of the value kinds, once.
std::vector<IdValue> everyKind() {
  std::vector<IdValue> items;
  const auto add = [&items](std::unique_ptr<Variable> v) {
    // The list's size before the push becomes the element number, so the thirteen items carry
    // elements 0 to 12 and no two ids are equal.
    items.push_back(
        {DpIdentifier(1, 2, static_cast<int>(items.size()), 1, DPATTR_VALUE), std::move(v)});
  };
  add(std::make_unique<BitVar>(true));
  add(std::make_unique<CharVar>(65));
  add(std::make_unique<IntegerVar>(-2));
  add(std::make_unique<UIntegerVar>(3));
  // The highest and lowest bits are both set, so the pinned bytes 01000080 show the byte order and
  // that the top bit survives.
  add(std::make_unique<Bit32Var>(0x80000001u));
  add(std::make_unique<LongVar>(-4));
  add(std::make_unique<ULongVar>(5));
  add(std::make_unique<Bit64Var>(1ull << 63));
  add(std::make_unique<FloatVar>(1.5));
  add(std::make_unique<TextVar>("ab"));
  add(std::make_unique<TimeVar>(PVSSTime(7, 8)));
  // The second text goes to index 1. On the wire this is the count 2, then each text behind its
  // own length: 02000000 656e and 02000000 6465.
  LangText two("en");
  two.setText(1, "de");
  add(std::make_unique<LangTextVar>(two));
  // A dyn is written as its kind, its declared type, a count and then each element with a kind
  // word of its own, so this single 9 takes five words.
  DynVar ints(DYNINTEGER_VAR);
  ints.append(IntegerVar(9));
  add(ints.clone());
  return items;
}

// Type T has a root record with parent -1 and an integer "a" below it with parent 0. The last
// number of each element, 0 and 1, is not among the pinned bytes: after the parent comes the next
// element or the count of datapoints. The datapoint number 5 is written out.
oa::Catalog smallCatalog() {
  oa::Catalog c;
  std::string error;
  EXPECT_TRUE(c.addType({"T", {{"", DPELEMENT_RECORD, -1, 0}, {"a", DPELEMENT_INT, 0, 1}}}, error));
  EXPECT_TRUE(c.addDp("x", "T", error, 5));
  return c;
}

Welcome welcome() {
  Welcome w;
  w.redundant = true;
  w.replica = 2;
  w.active = false;
  w.catalog = smallCatalog();
  return w;
}

Set setOfEveryKind() {
  Set s;
  s.reqId = 9;
  s.timed = true;
  s.time = PVSSTime(100, 5);
  s.items = everyKind();
  return s;
}

// Covers both forms of a group. The first has an error and no items, the second no error and one
// item; a leading byte of 01 or 00 in the pinned frame tells them apart.
Answer answer() {
  Answer a;
  a.reqId = 13;
  a.groups.push_back({Error{1, 2, 3, "no"}, {}});
  a.groups.push_back({std::nullopt, {}});
  a.groups.back().items.push_back({DpIdentifier(1, 5, 1), std::make_unique<IntegerVar>(1)});
  return a;
}

// One item in the plain list and one in a routed group, whose connection number 14 appears as
// 0e000000 ahead of the group's own item count.
HotLink hotLink() {
  HotLink h;
  h.plain.push_back({DpIdentifier(1, 5, 1), std::make_unique<TextVar>("p")});
  h.routed.push_back({14, {}});
  h.routed.back().items.push_back({DpIdentifier(1, 6, 0), std::make_unique<BitVar>(false)});
  return h;
}

// The payload decoded as M and encoded again.
template <typename M>
std::string reencoded(const std::string& payload) {
  M m;
  // A refusal comes back as text, not as a test failure here. The caller turns it into hex,
  // 72656675736564, which differs from the expected frame and so fails under the name of the case.
  if (!decode(payload, m)) return "refused";
  return encode(m);
}

// The function pointer hides the message type, so messages of different types fit in one table
// while each row still decodes as its own type.
struct BytesCase {
  const char* name;
  std::string frame;
  std::string (*again)(const std::string& payload);
  const char* hex;
};

template <typename M>
BytesCase pinned(const char* name, const M& message, const char* hex) {
  // The message is encoded at once, so a row keeps no reference to the temporary it was built
  // from. The name and hex stay plain pointers and must be string literals or live as long as the
  // row.
  return {name, encode(message), reencoded<M>, hex};
}

// What travels between the managers and the event manager must not change
// with the code that writes it: one frame of every message type, byte for
// byte, and each decodes to the same bytes again.
TEST(Protocol, EveryMessageKeepsItsBytes) {
  const DpIdentifier value(1, 5, 1, 1, DPATTR_VALUE);
  // Each frame is a four-byte length, low byte first, then a type byte and the body; the length
  // does not count itself. For hello, 0d000000 is 13: one byte for the type 01 and twelve for the
  // numbers 1, 7 and -3, the last written as fdffffff.
  const BytesCase table[] = {
      pinned("hello", Hello{1, 7, -3}, "0d000000010100000007000000fdffffff"),
      pinned("welcome", welcome(),
             "4b000000140102000700000053797374656d3101000000010000000100000054020000000000000001000"
             "000ffffffff01000000611500000000000000010000000500000001000000780100000054"),
      pinned("connect", Connect{4, true, {value}},
             "1e000000020400000001010000000100000005000000010000000100000065000200"),
      pinned("disconnect", Disconnect{4, value},
             "1900000003040000000100000005000000010000000100000065000200"),
      pinned("get", Get{6, {DpIdentifier(1, 5, 1), DpIdentifier(1, 6, 0)}},
             "3100000004060000000200000001000000050000000100000000000000000000000100000006000000000"
             "000000000000000000000"),
      pinned("set of every kind", setOfEveryKind(),
             "b6010000050900000001640000000000000005000000000000000d0000000100000002000000000000000"
             "1000000650002000000040001010000000200000001000000010000006500020000000a00410100000002"
             "00000002000000010000006500020000000500feffffff010000000200000003000000010000006500020"
             "0000006000300000001000000020000000400000001000000650002000000090001000080010000000200"
             "000005000000010000006500020000004600fcffffffffffffff010000000200000006000000010000006"
             "5000200000049000500000000000000010000000200000007000000010000006500020000004c00000000"
             "0000000080010000000200000008000000010000006500020000000700000000000000f83f01000000020"
             "000000900000001000000650002000000080002000000616201000000020000000a000000010000006500"
             "0200000003000700000000000000080000000000000001000000020000000b00000001000000650002000"
             "00028000200000002000000656e02000000646501000000020000000c0000000100000065000200000001"
             "0000000f00010000000000050009000000"),
      pinned("create", Create{10, "pump", "T"}, "12000000060a0000000400000070756d700100000054"),
      pinned("delete", Delete{11, "pump"}, "0d000000070b0000000400000070756d70"),
      pinned("redu", Redu{12, ReduCommand::Passive}, "06000000080c00000002"),
      pinned("answer", answer(),
             "41000000150d0000000200000001010000000200000003000000020000006e6f000000000001000000010"
             "00000050000000100000000000000000000000000050001000000"),
      pinned("hotlink", hotLink(),
             "4700000016010000000100000005000000010000000000000000000000000008000100000070010000000"
             "e0000000100000001000000060000000000000000000000000000000000040000"),
      pinned("ident", Ident{smallCatalog()},
             "48000000170700000053797374656d3101000000010000000100000054020000000000000001000000fff"
             "fffff01000000611500000000000000010000000500000001000000780100000054"),
      pinned("system", System{12, 1}, "06000000180c00000001"),
  };
  for (const auto& c : table) {
    // The first check pins what encode writes, the second what decode reads back. A field that
    // decode dropped or misplaced would change the second encoding even when the first is right.
    EXPECT_EQ(hexOf(c.frame), c.hex) << c.name;
    MsgType type;
    EXPECT_EQ(hexOf(c.again(payloadOf(c.frame, type))), hexOf(c.frame)) << c.name;
  }
}

// The event manager sends its hotlinks from the values it keeps, without a
// copy of each: the frame is the hotlink's, byte for byte.
TEST(Protocol, BorrowedHotLinkHasTheHotLinksBytes) {
  const HotLink copies = hotLink();
  // The borrowed items hold raw pointers into copies, so copies must outlive every encoding of
  // borrowed.
  HotLinkRef borrowed;
  borrowed.plain.push_back({copies.plain[0].id, copies.plain[0].value.get()});
  borrowed.routed.push_back({copies.routed[0].connId, {}});
  for (const auto& item : copies.routed[0].items)
    borrowed.routed.back().items.push_back({item.id, item.value.get()});
  EXPECT_EQ(hexOf(encode(borrowed)), hexOf(encode(copies)));
  MsgType type;
  HotLink decoded;
  // The receiver decodes into the owning HotLink: nothing in the frame tells which of the two
  // forms the sender used.
  ASSERT_TRUE(decode(payloadOf(encode(borrowed), type), decoded));
  EXPECT_EQ(type, MsgType::HotLink);
  EXPECT_EQ(hexOf(encode(decoded)), hexOf(encode(copies)));
}

TEST(Protocol, SetRoundTripKeepsOrderTypesAndTime) {
  Set set;
  set.reqId = 9;
  set.timed = true;
  set.time = PVSSTime(100, 5);
  DynVar texts(DYNTEXT_VAR);
  texts.append(TextVar("a"));
  set.items.push_back({DpIdentifier(1, 2, 3, 1, DPATTR_VALUE), texts.clone()});
  set.items.push_back({DpIdentifier(1, 2, 4, 1, DPATTR_BAD), std::make_unique<BitVar>(true)});
  set.items.push_back({DpIdentifier(1, 2, 5), std::make_unique<LangTextVar>(LangText("x"))});
  MsgType type;
  const std::string payload = payloadOf(encode(set), type);
  EXPECT_EQ(type, MsgType::Set);
  Set back;
  ASSERT_TRUE(decode(payload, back));
  EXPECT_EQ(back.reqId, 9u);
  EXPECT_EQ(back.time, set.time);
  // The size must hold before the items are indexed below, hence ASSERT and not EXPECT.
  ASSERT_EQ(back.items.size(), 3u);
  EXPECT_EQ(back.items[0].id, set.items[0].id);
  EXPECT_TRUE(*back.items[0].value == texts);
  // The declared type travels as a word of its own, separate from the kinds of the elements, so it
  // is checked separately.
  EXPECT_EQ(static_cast<DynVar&>(*back.items[0].value).getDeclaredType(), DYNTEXT_VAR);
  EXPECT_EQ(back.items[1].value->formatValue(), "true");
  EXPECT_EQ(back.items[2].value->isA(), LANGTEXT_VAR);
  // Every truncation of the payload is refused, never read past.
  for (std::size_t n = 0; n < payload.size(); ++n) {
    // A fresh Set for each length, from zero bytes to one short of the whole, keeps anything a
    // failed decode left behind out of the next attempt.
    Set partial;
    EXPECT_FALSE(decode(payload.substr(0, n), partial)) << n;
  }
  // The payload must also be used up exactly: one byte after a complete set makes it invalid.
  Set extra;
  EXPECT_FALSE(decode(payload + "x", extra));
}

// What a set's items take, counted without encoding them, is what encode
// writes: a sender splits its lists by these counts.
TEST(Protocol, ItemBytesAreTheEncodedBytesOfEveryKind) {
  DynVar texts(DYNTEXT_VAR);
  texts.append(TextVar("ab"));
  // The empty text here and the dyn without elements at the end of the list test the counts where
  // no content follows the lengths.
  texts.append(TextVar(""));
  DynVar floats(DYNFLOAT_VAR);
  for (int i = 0; i < 3; ++i) floats.append(FloatVar(i));
  LangText lang("x");
  lang.setText(1, "yz");
  std::vector<std::unique_ptr<Variable>> values;
  values.push_back(std::make_unique<BitVar>(true));
  values.push_back(std::make_unique<CharVar>(7));
  values.push_back(std::make_unique<IntegerVar>(-1));
  values.push_back(std::make_unique<UIntegerVar>(1));
  values.push_back(std::make_unique<Bit32Var>(1));
  values.push_back(std::make_unique<LongVar>(1));
  values.push_back(std::make_unique<ULongVar>(1));
  values.push_back(std::make_unique<Bit64Var>(1));
  values.push_back(std::make_unique<FloatVar>(2.5));
  values.push_back(std::make_unique<TextVar>("hello"));
  values.push_back(std::make_unique<TimeVar>(PVSSTime(1, 2)));
  values.push_back(std::make_unique<LangTextVar>(lang));
  values.push_back(texts.clone());
  values.push_back(floats.clone());
  values.push_back(std::make_unique<DynVar>(DYNINTEGER_VAR));
  // The first 4 is the frame's length prefix, the second the item count. Adding the count back on
  // the next line shows that kSetHeaderBytes includes the count but not the prefix.
  const std::size_t empty = encode(Set{}).size() - 4 - 4;  // less the length and the zero count
  EXPECT_EQ(empty + 4, kSetHeaderBytes);
  for (auto& value : values) {
    Set set;
    const DpIdentifier id(1, 2, 3, 1, DPATTR_VALUE);
    // Must be counted before the value is moved into the set, as the pointer is null afterwards.
    // The BitVar, for example, takes 25 bytes: five words of id, one of kind and one byte of
    // value.
    const std::size_t counted = itemBytes(id, *value);
    set.items.push_back({id, std::move(value)});
    EXPECT_EQ(encode(set).size() - 4, kSetHeaderBytes + counted) << set.items[0].value->isA();
  }
}

// Goes beyond comparing bytes: the decoded catalog must resolve a name by itself, so "x.a" has to
// lead to datapoint 5 and element 1 again.
TEST(Protocol, CatalogTravelsInWelcome) {
  Welcome w;
  std::string error;
  ASSERT_TRUE(
      w.catalog.addType({"T", {{"", DPELEMENT_RECORD, -1, 0}, {"a", DPELEMENT_INT, 0, 1}}}, error));
  ASSERT_TRUE(w.catalog.addDp("x", "T", error, 5));
  w.redundant = true;
  w.replica = 2;
  w.active = false;
  MsgType type;
  Welcome back;
  ASSERT_TRUE(decode(payloadOf(encode(w), type), back));
  EXPECT_TRUE(back.redundant);
  EXPECT_EQ(back.replica, 2);
  EXPECT_FALSE(back.active);
  DpIdentifier id;
  ASSERT_TRUE(back.catalog.resolve("x.a", id));
  EXPECT_EQ(id.getDp(), 5);
  EXPECT_EQ(id.getElement(), 1);
}

TEST(Protocol, FrameBufferRejectsBadLengthsAndWaitsForMore) {
  FrameBuffer empty;
  // The explicit size is needed because the literal holds zero bytes. A length of zero leaves no
  // room even for the type byte, so it is malformed and not a reason to wait.
  empty.append("\0\0\0\0", 4);
  Frame f;
  EXPECT_EQ(empty.next(f), FrameBuffer::Result::Malformed);
  FrameBuffer huge;
  // Read low byte first this is 0x7fffffff, about 2 GiB. It must be refused from the length alone,
  // before any of the body arrives.
  huge.append("\xff\xff\xff\x7f", 4);
  EXPECT_EQ(huge.next(f), FrameBuffer::Result::Malformed);
  const std::string frame = encode(System{12, 1});
  FrameBuffer split;
  // Three bytes don't yet complete the four-byte length, so the buffer can only ask for more.
  split.append(frame.data(), 3);
  EXPECT_EQ(split.next(f), FrameBuffer::Result::NeedMore);
  split.append(frame.data() + 3, frame.size() - 3);
  // The buffer now holds the other seven bytes of the first ten-byte frame and a whole second one.
  // Each next takes exactly one frame, and the third call finds nothing left.
  split.append(frame.data(), frame.size());
  EXPECT_EQ(split.next(f), FrameBuffer::Result::Frame);
  EXPECT_EQ(split.next(f), FrameBuffer::Result::Frame);
  EXPECT_EQ(split.next(f), FrameBuffer::Result::NeedMore);
}

TEST(Protocol, NestedDynsAndHugeCountsAreRefused) {
  // The words spell out kind, declared type and count. The first case is complete down to the
  // inner count of 0, so only the nesting can make it fail; the second announces 4294967295
  // elements and supplies none.
  struct Case {
    const char* what;
    std::vector<std::uint32_t> words;
  };
  const Case cases[] = {
      {"a dyn inside a dyn", {DYN_VAR, DYN_VAR, 1, DYN_VAR, DYN_VAR, 0}},
      {"a count beyond the bytes", {DYN_VAR, DYNINTEGER_VAR, 0xffffffff}},
  };
  for (const auto& c : cases) {
    // Writes the bare value without frame or message around it, so the refusal has to come from
    // get itself.
    ByteWriter w;
    for (std::uint32_t word : c.words) w.u32(word);
    ByteReader r(w.buffer());
    std::unique_ptr<Variable> value;
    get(r, value);
    // A refusal must show in both places: no value is handed out, and the reader is left failed so
    // that the caller's later check sees it.
    EXPECT_FALSE(value) << c.what;
    EXPECT_FALSE(r.ok()) << c.what;
  }
}

}  // namespace
