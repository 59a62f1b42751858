/*
 * Converts a block header between its fixed 80-byte wire form and the struct, with the same
 * offsets in decode_unchecked and encode, so that block_hash, which hashes the output of encode,
 * matches the bytes that were read.
 */
#include "bitcoin/header.h"

#include <fmt/format.h>

#include "bitcoin/encode.h"
#include "bitcoin/sha256.h"

namespace quarvex::bitcoin {

Result<BlockHeader> BlockHeader::decode(ByteView bytes) {
  if (bytes.size() != kHeaderSize) {
    return Error(fmt::format("block header of {} bytes, expected 80", bytes.size()));
  }
  // The length check above is what meets the 80-byte precondition of decode_unchecked.
  return decode_unchecked(bytes.data());
}

BlockHeader BlockHeader::decode_unchecked(const uint8_t* p) {
  BlockHeader h;
  h.version = static_cast<int32_t>(load_u32le(p));
  std::memcpy(h.prev_blockhash.data.data(), p + 4, 32);
  std::memcpy(h.merkle_root.data.data(), p + 36, 32);
  h.time = load_u32le(p + 68);
  h.bits = load_u32le(p + 72);
  h.nonce = load_u32le(p + 76);
  return h;
}

std::array<uint8_t, kHeaderSize> BlockHeader::encode() const {
  std::array<uint8_t, kHeaderSize> out{};
  auto put32 = [&](size_t at, uint32_t v) {
    // Shifts make the output little-endian on every host: 0x1d00ffff is stored as ff ff 00 1d.
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  put32(0, static_cast<uint32_t>(version));
  std::memcpy(out.data() + 4, prev_blockhash.data.data(), 32);
  std::memcpy(out.data() + 36, merkle_root.data.data(), 32);
  put32(68, time);
  put32(72, bits);
  put32(76, nonce);
  return out;
}

BlockHash BlockHeader::block_hash() const {
  auto bytes = encode();
  return sha256d(bytes);
}

}  // namespace quarvex::bitcoin
