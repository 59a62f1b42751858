// Scripts of the synthetic chains and blocks the benchmarks make.
#pragma once

#include <cstdint>

#include "bitcoin/encode.h"
#include "bitcoin/sha256.h"

namespace quarvex::bench {

// A P2WPKH output script whose 20-byte program is derived from `n`: the
// same `n` gives the same script, different ones different scripts.
inline bitcoin::Bytes synth_p2wpkh(uint64_t n) {
  bitcoin::Bytes s{0x00, 0x14};
  uint8_t seed[8];
  for (int i = 0; i < 8; ++i) seed[i] = static_cast<uint8_t>(n >> (8 * i));
  const bitcoin::Hash256 h = bitcoin::sha256(bitcoin::ByteView(seed, 8));
  s.insert(s.end(), h.data.begin(), h.data.begin() + 20);
  return s;
}

}  // namespace quarvex::bench
