/*
 * Reads and writes the integers, hashes and length-prefixed byte runs of the wire format. A read
 * compares the bytes left with its need before touching the data, and moves the cursor only past
 * what it has read. Composite reads chain the simple ones and pass on the first error, so a
 * failure midway leaves the cursor after the parts already consumed. The writers append to the
 * caller's buffer, and put_compact_size picks the shortest form, the only one read_compact_size
 * accepts.
 */
#include "bitcoin/encode.h"

#include <fmt/format.h>

namespace quarvex::bitcoin {

namespace {
Error truncated(size_t want, size_t have) {
  return Error(fmt::format("unexpected end of data: {} bytes needed, {} left", want, have));
}
}  // namespace

Result<uint8_t> Reader::read_u8() {
  if (remaining() < 1) return truncated(1, remaining());
  return data_[pos_++];
}

Result<uint16_t> Reader::read_u16() {
  if (remaining() < 2) return truncated(2, remaining());
  uint16_t v = static_cast<uint16_t>(data_[pos_] | data_[pos_ + 1] << 8);
  pos_ += 2;
  return v;
}

Result<uint32_t> Reader::read_u32() {
  if (remaining() < 4) return truncated(4, remaining());
  uint32_t v = load_u32le(data_.data() + pos_);
  pos_ += 4;
  return v;
}

Result<uint64_t> Reader::read_u64() {
  if (remaining() < 8) return truncated(8, remaining());
  uint64_t v = load_u64le(data_.data() + pos_);
  pos_ += 8;
  return v;
}

Result<Hash256> Reader::read_hash() {
  if (remaining() < 32) return truncated(32, remaining());
  Hash256 h = Hash256::from_bytes(data_.subspan(pos_, 32));
  pos_ += 32;
  return h;
}

Result<uint64_t> Reader::read_compact_size() {
  auto first = read_u8();
  if (!first) return first.take_error();
  uint8_t b = *first;
  if (b < 0xfd) return static_cast<uint64_t>(b);
  uint64_t v = 0;
  uint64_t min = 0;
  if (b == 0xfd) {
    auto r = read_u16();
    if (!r) return r.take_error();
    v = *r;
    min = 0xfd;
  } else if (b == 0xfe) {
    auto r = read_u32();
    if (!r) return r.take_error();
    v = *r;
    min = 0x10000;
  } else {
    auto r = read_u64();
    if (!r) return r.take_error();
    v = *r;
    min = 0x100000000ULL;
  }
  // A longer form must hold a value the shorter ones cannot: fd 10 00 reads as 16, which is below
  // 0xfd and is refused. A number thus has a single encoding.
  if (v < min) return Error("non-canonical CompactSize");
  return v;
}

Result<ByteView> Reader::read_bytes(uint64_t n) {
  // Comparing n with what is left, rather than pos_ + n with the size, keeps a huge n from
  // wrapping around.
  if (remaining() < n) return truncated(n, remaining());
  ByteView out = data_.subspan(pos_, n);
  pos_ += n;
  return out;
}

Result<ByteView> Reader::read_var_bytes() {
  auto n = read_compact_size();
  if (!n) return n.take_error();
  return read_bytes(*n);
}

Status Reader::skip(uint64_t n) {
  if (remaining() < n) return truncated(n, remaining());
  pos_ += n;
  return ok_status();
}

void put_u8(Bytes& out, uint8_t v) { out.push_back(v); }

void put_u16(Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

void put_u32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void put_u64(Bytes& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void put_compact_size(Bytes& out, uint64_t n) {
  // The bounds at work: 252 is the single byte fc, 253 becomes fd fd 00, and 65536 becomes fe 00
  // 00 01 00.
  if (n < 0xfd) {
    put_u8(out, static_cast<uint8_t>(n));
  } else if (n <= 0xffff) {
    put_u8(out, 0xfd);
    put_u16(out, static_cast<uint16_t>(n));
  } else if (n <= 0xffffffffULL) {
    put_u8(out, 0xfe);
    put_u32(out, static_cast<uint32_t>(n));
  } else {
    put_u8(out, 0xff);
    put_u64(out, n);
  }
}

// b must not view out itself, as growing the vector may move its storage.
void put_bytes(Bytes& out, ByteView b) { out.insert(out.end(), b.begin(), b.end()); }

void put_var_bytes(Bytes& out, ByteView b) {
  put_compact_size(out, b.size());
  put_bytes(out, b);
}

}  // namespace quarvex::bitcoin
