#include "core/Protocol.hxx"

namespace oa::wire {
namespace {

class FrameWriter {
 public:
  explicit FrameWriter(MsgType type) {
    w.u32(0);
    w.u8(static_cast<std::uint8_t>(type));
  }
  std::string finish() {
    std::string& b = w.buffer();
    const auto n = static_cast<std::uint32_t>(b.size() - 4);
    for (int i = 0; i < 4; ++i)
      b[static_cast<std::size_t>(i)] = static_cast<char>((n >> (8 * i)) & 0xff);
    return std::move(b);
  }
  ByteWriter w;
};

void writeIdList(ByteWriter& w, const DpIdentList& ids) {
  w.u32(static_cast<std::uint32_t>(ids.size()));
  for (const auto& id : ids) writeId(w, id);
}

constexpr std::size_t kIdBytes = 20;

void readIdList(ByteReader& r, DpIdentList& ids) {
  const std::uint32_t n = r.count(kIdBytes);
  ids.reserve(n);
  for (std::uint32_t i = 0; i < n && r.ok(); ++i) ids.push_back(readId(r));
}

void writeItems(ByteWriter& w, const std::vector<IdValue>& items) {
  w.u32(static_cast<std::uint32_t>(items.size()));
  for (const auto& item : items) {
    writeId(w, item.id);
    writeValue(w, *item.value);
  }
}

void readItems(ByteReader& r, std::vector<IdValue>& items) {
  const std::uint32_t n = r.count(kIdBytes + 4);
  items.reserve(n);
  for (std::uint32_t i = 0; i < n && r.ok(); ++i) {
    DpIdentifier id = readId(r);
    auto value = readValue(r);
    if (value) items.push_back(IdValue{id, std::move(value)});
  }
}

std::unique_ptr<Variable> readValueAt(ByteReader& r, int depth);

std::unique_ptr<Variable> readDyn(ByteReader& r, int depth) {
  const VariableType declared = r.u32();
  const std::uint32_t n = r.count(4);
  auto dyn = std::make_unique<DynVar>(declared);
  for (std::uint32_t i = 0; i < n && r.ok(); ++i) {
    auto item = readValueAt(r, depth + 1);
    if (!item) return nullptr;
    dyn->append(std::move(item));
  }
  return r.ok() ? std::move(dyn) : nullptr;
}

std::unique_ptr<Variable> readLangText(ByteReader& r) {
  const std::uint32_t n = r.count(4);
  LangText text;
  for (std::uint32_t i = 0; i < n && r.ok(); ++i) text.setText(i, r.str());
  return std::make_unique<LangTextVar>(std::move(text));
}

std::unique_ptr<Variable> readValueAt(ByteReader& r, int depth) {
  std::unique_ptr<Variable> v;
  switch (r.u32()) {
    case BIT_VAR:
      v = std::make_unique<BitVar>(r.u8() != 0);
      break;
    case CHAR_VAR:
      v = std::make_unique<CharVar>(r.u8());
      break;
    case INTEGER_VAR:
      v = std::make_unique<IntegerVar>(r.i32());
      break;
    case UINTEGER_VAR:
      v = std::make_unique<UIntegerVar>(r.u32());
      break;
    case BIT32_VAR:
      v = std::make_unique<Bit32Var>(r.u32());
      break;
    case LONG_VAR:
      v = std::make_unique<LongVar>(r.i64());
      break;
    case ULONG_VAR:
      v = std::make_unique<ULongVar>(r.u64());
      break;
    case BIT64_VAR:
      v = std::make_unique<Bit64Var>(r.u64());
      break;
    case FLOAT_VAR:
      v = std::make_unique<FloatVar>(r.f64());
      break;
    case TEXT_VAR:
      v = std::make_unique<TextVar>(r.str());
      break;
    case TIME_VAR: {
      const std::int64_t s = r.i64();
      v = std::make_unique<TimeVar>(PVSSTime(s, r.i64()));
      break;
    }
    case LANGTEXT_VAR:
      v = readLangText(r);
      break;
    case DYN_VAR:  // dyns hold scalars only
      if (depth == 0)
        v = readDyn(r, depth);
      else
        r.fail();
      break;
    default:
      r.fail();
  }
  if (!r.ok()) return nullptr;
  return v;
}

template <typename M, typename F>
bool decodeWith(std::string_view payload, M& m, F&& body) {
  ByteReader r(payload);
  body(r, m);
  return r.ok() && r.atEnd();
}

}  // namespace

void writeId(ByteWriter& w, const DpIdentifier& id) {
  w.i32(id.getSystem());
  w.i32(id.getDp());
  w.i32(id.getElement());
  w.i32(id.getConfig());
  w.u32(id.getAttr());
}

DpIdentifier readId(ByteReader& r) {
  const int sys = r.i32(), dp = r.i32(), el = r.i32(), cfg = r.i32();
  return DpIdentifier(sys, dp, el, cfg, r.u32());
}

void writeValue(ByteWriter& w, const Variable& v) {
  w.u32(v.isA());
  switch (v.isA()) {
    case BIT_VAR:
      w.u8(static_cast<const BitVar&>(v).getValue() ? 1 : 0);
      break;
    case CHAR_VAR:
      w.u8(static_cast<const CharVar&>(v).getValue());
      break;
    case INTEGER_VAR:
      w.i32(static_cast<const IntegerVar&>(v).getValue());
      break;
    case UINTEGER_VAR:
      w.u32(static_cast<const UIntegerVar&>(v).getValue());
      break;
    case BIT32_VAR:
      w.u32(static_cast<const Bit32Var&>(v).getValue());
      break;
    case LONG_VAR:
      w.i64(static_cast<const LongVar&>(v).getValue());
      break;
    case ULONG_VAR:
      w.u64(static_cast<const ULongVar&>(v).getValue());
      break;
    case BIT64_VAR:
      w.u64(static_cast<const Bit64Var&>(v).getValue());
      break;
    case FLOAT_VAR:
      w.f64(static_cast<const FloatVar&>(v).getValue());
      break;
    case TEXT_VAR:
      w.str(static_cast<const TextVar&>(v).getString());
      break;
    case TIME_VAR: {
      const auto& t = static_cast<const TimeVar&>(v).getValue();
      w.i64(t.getSeconds());
      w.i64(t.getNanoseconds());
      break;
    }
    case LANGTEXT_VAR: {
      const auto& t = static_cast<const LangTextVar&>(v).getValue();
      w.u32(static_cast<std::uint32_t>(t.languageCount()));
      for (std::size_t i = 0; i < t.languageCount(); ++i) w.str(t.getText(i));
      break;
    }
    case DYN_VAR: {
      const auto& d = static_cast<const DynVar&>(v);
      w.u32(d.getDeclaredType());
      w.u32(static_cast<std::uint32_t>(d.getArrayLength()));
      for (std::size_t i = 0; i < d.getArrayLength(); ++i) writeValue(w, *d.getAt(i));
      break;
    }
    default:
      break;  // unknown kinds carry no payload; the reader refuses them
  }
}

std::unique_ptr<Variable> readValue(ByteReader& r) { return readValueAt(r, 0); }

void writeCatalog(ByteWriter& w, const Catalog& c) {
  w.str(c.systemName);
  w.i32(c.systemNumber);
  w.u32(static_cast<std::uint32_t>(c.types().size()));
  for (const auto& t : c.types()) {
    w.str(t.name);
    w.u32(static_cast<std::uint32_t>(t.elements.size()));
    for (const auto& e : t.elements) {
      w.str(e.name);
      w.i32(e.type);
      w.i32(e.parent);
    }
  }
  w.u32(static_cast<std::uint32_t>(c.dps().size()));
  for (const auto& [name, dp] : c.dps()) {
    w.i32(dp.number);
    w.str(name);
    w.str(c.types()[static_cast<std::size_t>(dp.type)].name);
  }
}

bool readCatalog(ByteReader& r, Catalog& c) {
  c.systemName = r.str();
  c.systemNumber = r.i32();
  const std::uint32_t types = r.count(8);
  std::string error;
  for (std::uint32_t i = 0; i < types && r.ok(); ++i) {
    TypeDef t;
    t.name = r.str();
    const std::uint32_t n = r.count(12);
    for (std::uint32_t j = 0; j < n && r.ok(); ++j) {
      ElementDef e;
      e.name = r.str();
      e.type = static_cast<DpElementType>(r.i32());
      e.parent = r.i32();
      t.elements.push_back(std::move(e));
    }
    if (r.ok() && !c.addType(std::move(t), error)) r.fail();
  }
  const std::uint32_t dps = r.count(12);
  for (std::uint32_t i = 0; i < dps && r.ok(); ++i) {
    const int number = r.i32();
    const std::string name = r.str();
    const std::string type = r.str();
    if (r.ok() && !c.addDp(name, type, error, number)) r.fail();
  }
  return r.ok();
}

std::string encode(const Hello& m) {
  FrameWriter f(MsgType::Hello);
  f.w.u32(m.version);
  f.w.i32(m.manType);
  f.w.i32(m.manNum);
  return f.finish();
}
bool decode(std::string_view p, Hello& m) {
  return decodeWith(p, m, [](ByteReader& r, Hello& x) {
    x.version = r.u32();
    x.manType = r.i32();
    x.manNum = r.i32();
  });
}

std::string encode(const Welcome& m) {
  FrameWriter f(MsgType::Welcome);
  f.w.u8(m.redundant);
  f.w.u8(m.replica);
  f.w.u8(m.active);
  writeCatalog(f.w, m.catalog);
  return f.finish();
}
bool decode(std::string_view p, Welcome& m) {
  return decodeWith(p, m, [](ByteReader& r, Welcome& x) {
    x.redundant = r.u8() != 0;
    x.replica = r.u8();
    x.active = r.u8() != 0;
    readCatalog(r, x.catalog);
  });
}

std::string encode(const Connect& m) {
  FrameWriter f(MsgType::Connect);
  f.w.u32(m.connId);
  f.w.u8(m.routed);
  writeIdList(f.w, m.ids);
  return f.finish();
}
bool decode(std::string_view p, Connect& m) {
  return decodeWith(p, m, [](ByteReader& r, Connect& x) {
    x.connId = r.u32();
    x.routed = r.u8() != 0;
    readIdList(r, x.ids);
  });
}

std::string encode(const Disconnect& m) {
  FrameWriter f(MsgType::Disconnect);
  f.w.u32(m.connId);
  writeId(f.w, m.id);
  return f.finish();
}
bool decode(std::string_view p, Disconnect& m) {
  return decodeWith(p, m, [](ByteReader& r, Disconnect& x) {
    x.connId = r.u32();
    x.id = readId(r);
  });
}

std::string encode(const Get& m) {
  FrameWriter f(MsgType::Get);
  f.w.u32(m.reqId);
  writeIdList(f.w, m.ids);
  return f.finish();
}
bool decode(std::string_view p, Get& m) {
  return decodeWith(p, m, [](ByteReader& r, Get& x) {
    x.reqId = r.u32();
    readIdList(r, x.ids);
  });
}

std::string encode(const Set& m) {
  FrameWriter f(MsgType::Set);
  f.w.u32(m.reqId);
  f.w.u8(m.timed);
  f.w.i64(m.time.getSeconds());
  f.w.i64(m.time.getNanoseconds());
  writeItems(f.w, m.items);
  return f.finish();
}
bool decode(std::string_view p, Set& m) {
  return decodeWith(p, m, [](ByteReader& r, Set& x) {
    x.reqId = r.u32();
    x.timed = r.u8() != 0;
    const std::int64_t s = r.i64();
    x.time = PVSSTime(s, r.i64());
    readItems(r, x.items);
  });
}

std::string encode(const Create& m) {
  FrameWriter f(MsgType::Create);
  f.w.u32(m.reqId);
  f.w.str(m.dp);
  f.w.str(m.type);
  return f.finish();
}
bool decode(std::string_view p, Create& m) {
  return decodeWith(p, m, [](ByteReader& r, Create& x) {
    x.reqId = r.u32();
    x.dp = r.str();
    x.type = r.str();
  });
}

std::string encode(const Delete& m) {
  FrameWriter f(MsgType::Delete);
  f.w.u32(m.reqId);
  f.w.str(m.dp);
  return f.finish();
}
bool decode(std::string_view p, Delete& m) {
  return decodeWith(p, m, [](ByteReader& r, Delete& x) {
    x.reqId = r.u32();
    x.dp = r.str();
  });
}

std::string encode(const Redu& m) {
  FrameWriter f(MsgType::Redu);
  f.w.u32(m.reqId);
  f.w.u8(static_cast<std::uint8_t>(m.command));
  return f.finish();
}
bool decode(std::string_view p, Redu& m) {
  return decodeWith(p, m, [](ByteReader& r, Redu& x) {
    x.reqId = r.u32();
    const std::uint8_t c = r.u8();
    if (c > 2) r.fail();
    x.command = static_cast<ReduCommand>(c);
  });
}

std::string encode(const Answer& m) {
  FrameWriter f(MsgType::Answer);
  f.w.u32(m.reqId);
  f.w.u32(static_cast<std::uint32_t>(m.groups.size()));
  for (const auto& g : m.groups) {
    f.w.u8(g.error.has_value());
    if (g.error) {
      f.w.i32(g.error->priority);
      f.w.i32(g.error->type);
      f.w.i32(g.error->code);
      f.w.str(g.error->text);
    }
    writeItems(f.w, g.items);
  }
  return f.finish();
}
bool decode(std::string_view p, Answer& m) {
  return decodeWith(p, m, [](ByteReader& r, Answer& x) {
    x.reqId = r.u32();
    const std::uint32_t n = r.count(5);
    for (std::uint32_t i = 0; i < n && r.ok(); ++i) {
      Group g;
      if (r.u8()) {
        Error e;
        e.priority = r.i32();
        e.type = r.i32();
        e.code = r.i32();
        e.text = r.str();
        g.error = std::move(e);
      }
      readItems(r, g.items);
      x.groups.push_back(std::move(g));
    }
  });
}

std::string encode(const HotLink& m) {
  FrameWriter f(MsgType::HotLink);
  writeItems(f.w, m.plain);
  f.w.u32(static_cast<std::uint32_t>(m.routed.size()));
  for (const auto& g : m.routed) {
    f.w.u32(g.connId);
    writeItems(f.w, g.items);
  }
  return f.finish();
}
bool decode(std::string_view p, HotLink& m) {
  return decodeWith(p, m, [](ByteReader& r, HotLink& x) {
    readItems(r, x.plain);
    const std::uint32_t n = r.count(8);
    for (std::uint32_t i = 0; i < n && r.ok(); ++i) {
      Routed g;
      g.connId = r.u32();
      readItems(r, g.items);
      x.routed.push_back(std::move(g));
    }
  });
}

std::string encode(const Ident& m) {
  FrameWriter f(MsgType::Ident);
  writeCatalog(f.w, m.catalog);
  return f.finish();
}
bool decode(std::string_view p, Ident& m) {
  return decodeWith(p, m, [](ByteReader& r, Ident& x) { readCatalog(r, x.catalog); });
}

std::string encode(const System& m) {
  FrameWriter f(MsgType::System);
  f.w.i32(m.type);
  f.w.u8(m.subCode);
  return f.finish();
}
bool decode(std::string_view p, System& m) {
  return decodeWith(p, m, [](ByteReader& r, System& x) {
    x.type = r.i32();
    x.subCode = r.u8();
  });
}

FrameBuffer::Result FrameBuffer::next(Frame& frame) {
  if (buffered() < 4) return Result::NeedMore;
  ByteReader header(std::string_view(buf_).substr(start_, 4));
  const std::uint32_t length = header.u32();
  if (length == 0 || length > maxFrame_) return Result::Malformed;
  if (buffered() - 4 < length) return Result::NeedMore;
  frame.type = static_cast<MsgType>(static_cast<unsigned char>(buf_[start_ + 4]));
  frame.payload.assign(buf_, start_ + 5, length - 1);
  start_ += 4 + length;
  // Nothing left: give a large frame's memory back rather than keep it for
  // the life of the connection.
  if (start_ == buf_.size()) {
    buf_.clear();
    start_ = 0;
    if (buf_.capacity() > kKeptCapacity) buf_.shrink_to_fit();
    return Result::Frame;
  }
  // Compact once the consumed prefix dominates, so the buffer stays bounded.
  if (start_ > 65536 && start_ * 2 > buf_.size()) {
    buf_.erase(0, start_);
    start_ = 0;
  }
  return Result::Frame;
}

}  // namespace oa::wire
