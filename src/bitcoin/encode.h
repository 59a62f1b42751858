// Little-endian integers and CompactSize numbers of the Bitcoin wire
// encoding: a cursor that reads from a borrowed byte span, and appenders
// that write to a caller's buffer.
//
// CompactSize: below 0xfd one byte; else 0xfd + u16, 0xfe + u32 or 0xff +
// u64, little-endian. Decoding refuses non-minimal forms, as consensus
// decoding does ("non-canonical CompactSize").
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>

#include "bitcoin/hash.h"
#include "errors.h"

namespace quarvex::bitcoin {

// Reads from the front of a byte span it borrows (the bytes must outlive
// it). Every read checks the remaining length and returns an Error on
// truncation; a failed read leaves the position unspecified.
class Reader {
 public:
  explicit Reader(ByteView data) : data_(data) {}

  size_t position() const { return pos_; }
  size_t remaining() const { return data_.size() - pos_; }
  bool at_end() const { return pos_ == data_.size(); }
  ByteView data() const { return data_; }

  [[nodiscard]] Result<uint8_t> read_u8();
  [[nodiscard]] Result<uint16_t> read_u16();
  [[nodiscard]] Result<uint32_t> read_u32();
  [[nodiscard]] Result<uint64_t> read_u64();
  [[nodiscard]] Result<Hash256> read_hash();
  // A CompactSize number, minimal form only.
  [[nodiscard]] Result<uint64_t> read_compact_size();
  // The next n bytes, borrowed from the span.
  [[nodiscard]] Result<ByteView> read_bytes(uint64_t n);
  // A CompactSize length followed by that many bytes.
  [[nodiscard]] Result<ByteView> read_var_bytes();
  [[nodiscard]] Status skip(uint64_t n);

 private:
  ByteView data_;
  size_t pos_ = 0;
};

// The number of bytes CompactSize takes for n: 1, 3, 5 or 9.
constexpr size_t compact_size_len(uint64_t n) {
  return n < 0xfd ? 1 : n <= 0xffff ? 3 : n <= 0xffffffffULL ? 5 : 9;
}

void put_u8(Bytes& out, uint8_t v);
void put_u16(Bytes& out, uint16_t v);
void put_u32(Bytes& out, uint32_t v);
void put_u64(Bytes& out, uint64_t v);
void put_compact_size(Bytes& out, uint64_t n);
void put_bytes(Bytes& out, ByteView b);
// CompactSize length then the bytes.
void put_var_bytes(Bytes& out, ByteView b);

inline uint32_t load_u32le(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
inline uint64_t load_u64le(const uint8_t* p) {
  return static_cast<uint64_t>(load_u32le(p)) | static_cast<uint64_t>(load_u32le(p + 4)) << 32;
}

}  // namespace quarvex::bitcoin
