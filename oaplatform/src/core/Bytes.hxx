#pragma once
// Little-endian byte writer and bounds-checked reader, the one place network
// bytes are taken apart. A reader that runs past its end or meets a bad count
// turns failed and yields zeros from then on; callers check ok() once at the end.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace oa::wire {

class ByteWriter {
 public:
  void u8(std::uint8_t v) { buf_.push_back(static_cast<char>(v)); }
  void u32(std::uint32_t v) { raw(v, 4); }
  void i32(std::int32_t v) { raw(static_cast<std::uint32_t>(v), 4); }
  void u64(std::uint64_t v) { raw(v, 8); }
  void i64(std::int64_t v) { raw(static_cast<std::uint64_t>(v), 8); }
  void f64(double v);
  void str(std::string_view s) {
    u32(static_cast<std::uint32_t>(s.size()));
    buf_.append(s);
  }
  std::string& buffer() { return buf_; }

 private:
  // One append for the whole number: frames are built field by field, and
  // a byte at a time is most of their cost.
  void raw(std::uint64_t v, int bytes) {
    std::array<char, 8> out{};
    for (int i = 0; i < bytes; ++i)
      out[static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xff);
    buf_.append(out.data(), static_cast<std::size_t>(bytes));
  }
  std::string buf_;
};

class ByteReader {
 public:
  explicit ByteReader(std::string_view data) : data_(data) {}
  std::uint8_t u8() { return static_cast<std::uint8_t>(raw(1)); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(raw(4)); }
  std::int32_t i32() { return static_cast<std::int32_t>(static_cast<std::uint32_t>(raw(4))); }
  std::uint64_t u64() { return raw(8); }
  std::int64_t i64() { return static_cast<std::int64_t>(raw(8)); }
  double f64();
  std::string str();
  // A count of items that take at least `minItemBytes` each; fails when the
  // rest of the data cannot hold that many, so no caller reserves too much.
  std::uint32_t count(std::size_t minItemBytes);
  bool ok() const { return ok_; }
  bool atEnd() const { return pos_ == data_.size(); }
  void fail() { ok_ = false; }

 private:
  std::uint64_t raw(int bytes);
  std::string_view data_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

}  // namespace oa::wire
