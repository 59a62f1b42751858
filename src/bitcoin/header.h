// The 80-byte block header.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "bitcoin/hash.h"
#include "errors.h"

namespace quarvex::bitcoin {

constexpr size_t kHeaderSize = 80;

// A decoded block header; a small value, copied freely.
struct BlockHeader {
  int32_t version = 0;
  BlockHash prev_blockhash;
  Hash256 merkle_root;
  uint32_t time = 0;
  uint32_t bits = 0;
  uint32_t nonce = 0;

  // Decodes exactly 80 bytes; any other length is an Error.
  [[nodiscard]] static Result<BlockHeader> decode(ByteView bytes);
  // Decodes the 80 bytes at p. REQUIRES: 80 readable bytes at p.
  static BlockHeader decode_unchecked(const uint8_t* p);

  std::array<uint8_t, kHeaderSize> encode() const;
  // The double SHA-256 of the encoding.
  BlockHash block_hash() const;

  friend bool operator==(const BlockHeader&, const BlockHeader&) = default;
};

}  // namespace quarvex::bitcoin
