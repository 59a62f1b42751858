// SHA-256 compression with the x86 SHA extensions, one or two independent
// streams at a time, and the block-by-block walk over a padded message.
// Internal to the hashing code.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "bitcoin/sha256.h"

namespace quarvex::bitcoin::shani {

// Whether the CPU has the SHA extensions (and SSSE3, SSE4.1) these use.
bool supported();

// Compresses n 64-byte blocks into the state (eight words, a..h).
// REQUIRES: supported().
void transform(uint32_t state[8], const uint8_t* data, size_t n);
// Compresses one block into each of two states, interleaved: the rounds
// are latency-bound, so two streams run in about the time of one.
// REQUIRES: supported().
void transform2(uint32_t a[8], const uint8_t* block_a, uint32_t b[8], const uint8_t* block_b);

// Walks a message's padded form (message, 0x80, zeros, 64-bit big-endian
// bit length) one 64-byte block at a time. A block that lies inside one
// piece is read in place; the others are assembled in a scratch block.
class PaddedBlocks {
 public:
  void reset(const HashPieces& m) {
    msg_ = &m;
    starts_[0] = 0;
    for (int i = 0; i < m.count; ++i) starts_[i + 1] = starts_[i] + m.pieces[i].size();
    len_ = starts_[m.count];
    blocks_ = (len_ + 9 + 63) / 64;
    next_ = 0;
  }
  bool done() const { return next_ == blocks_; }

  // REQUIRES: !done(). The pointer is valid until the next call.
  const uint8_t* next() {
    const uint64_t off = 64 * next_++;
    if (off + 64 <= len_) {
      for (int k = 0; k < msg_->count; ++k) {
        if (off >= starts_[k] && off + 64 <= starts_[k + 1]) {
          return msg_->pieces[k].data() + (off - starts_[k]);
        }
      }
    }
    std::memset(scratch_, 0, 64);
    for (int k = 0; k < msg_->count; ++k) {
      const uint64_t from = std::max(off, starts_[k]);
      const uint64_t to = std::min(off + 64, starts_[k + 1]);
      if (from < to) std::memcpy(scratch_ + (from - off), msg_->pieces[k].data() + (from - starts_[k]), to - from);
    }
    if (len_ >= off && len_ < off + 64) scratch_[len_ - off] = 0x80;
    if (done()) {
      const uint64_t bits = len_ * 8;
      for (int i = 0; i < 8; ++i) scratch_[56 + i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
    }
    return scratch_;
  }

 private:
  const HashPieces* msg_ = nullptr;
  uint64_t starts_[4] = {};
  uint64_t len_ = 0;
  uint64_t blocks_ = 0;
  uint64_t next_ = 0;
  alignas(16) uint8_t scratch_[64];
};

}  // namespace quarvex::bitcoin::shani
