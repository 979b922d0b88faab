/*
 * Moves doubles as their raw 64-bit patterns and checks the remaining length before each read, so
 * a failed read leaves the position where it was.
 */
#include "core/Bytes.hxx"

#include <cstring>

namespace oa::wire {

void ByteWriter::f64(double v) {
  std::uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  u64(bits);
}

std::uint64_t ByteReader::raw(int bytes) {
  const auto n = static_cast<std::size_t>(bytes);
  // pos_ never passes the end, so this subtraction cannot wrap, whereas pos_ + n could for a huge
  // n.
  if (!ok_ || data_.size() - pos_ < n) {
    ok_ = false;
    return 0;
  }
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i)
    v |= static_cast<std::uint64_t>(static_cast<unsigned char>(data_[pos_ + i])) << (8 * i);
  pos_ += n;
  return v;
}

double ByteReader::f64() {
  const std::uint64_t bits = u64();
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

std::string ByteReader::str() {
  const std::uint32_t n = u32();
  if (!ok_ || data_.size() - pos_ < n) {
    ok_ = false;
    return {};
  }
  std::string s(data_.substr(pos_, n));
  pos_ += n;
  return s;
}

std::uint32_t ByteReader::count(std::size_t minItemBytes) {
  const std::uint32_t n = u32();
  // Dividing avoids an overflowing product: with 10 bytes left and 4 per item, a count of 3 fails.
  if (!ok_ || (minItemBytes > 0 && n > (data_.size() - pos_) / minItemBytes)) {
    ok_ = false;
    return 0;
  }
  return n;
}

}  // namespace oa::wire
