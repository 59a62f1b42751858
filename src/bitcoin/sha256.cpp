// OpenSSL's SHA256_* calls are deprecated in favour of EVP, but they run
// the same SHA-NI code without EVP's per-call provider dispatch, which
// costs about 120 ns a hash here: more than hashing a small transaction.
// A txid is two hashes, so the difference decides the indexer's speed.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "bitcoin/sha256.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cstring>

#include "bitcoin/sha256_shani.h"

namespace quarvex::bitcoin {

namespace {

void finish(SHA256_CTX& c, Hash256& out) { SHA256_Final(out.data.data(), &c); }

constexpr uint32_t kInitState[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                    0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

void state_to_hash(const uint32_t state[8], Hash256& out) {
  for (int i = 0; i < 8; ++i) {
    out.data[4 * i] = static_cast<uint8_t>(state[i] >> 24);
    out.data[4 * i + 1] = static_cast<uint8_t>(state[i] >> 16);
    out.data[4 * i + 2] = static_cast<uint8_t>(state[i] >> 8);
    out.data[4 * i + 3] = static_cast<uint8_t>(state[i]);
  }
}

// The 64-byte padded block whose compression hashes a 32-byte digest.
void digest_block(const Hash256& h, uint8_t block[64]) {
  std::memcpy(block, h.data.data(), 32);
  std::memset(block + 32, 0, 32);
  block[32] = 0x80;
  block[62] = 0x01;  // 256 bits, big-endian
}

// SHA-256 of a 32-byte digest: one compression of the digest with its
// fixed padding, no buffering.
Hash256 hash_digest(const Hash256& first) {
  alignas(16) uint8_t block[64];
  digest_block(first, block);
  SHA256_CTX c;
  SHA256_Init(&c);
  SHA256_Transform(&c, block);
  Hash256 out;
  state_to_hash(c.h, out);
  return out;
}

struct Lane {
  shani::PaddedBlocks stream;
  uint32_t state[8];
  size_t index = 0;
  bool active = false;
};

// Single SHA-256 of every message into out, two lanes at a time: a lane
// that finishes its message takes the next one, so both stay busy.
void first_hashes(std::span<const HashPieces> messages, Hash256* out) {
  size_t queued = 0;
  auto take = [&](Lane& lane) {
    lane.active = queued < messages.size();
    if (!lane.active) return;
    lane.index = queued++;
    lane.stream.reset(messages[lane.index]);
    std::memcpy(lane.state, kInitState, sizeof kInitState);
  };
  auto retire = [&](Lane& lane) {
    if (!lane.stream.done()) return;
    state_to_hash(lane.state, out[lane.index]);
    take(lane);
  };
  Lane a, b;
  take(a);
  take(b);
  while (a.active && b.active) {
    const uint8_t* pa = a.stream.next();
    const uint8_t* pb = b.stream.next();
    shani::transform2(a.state, pa, b.state, pb);
    retire(a);
    retire(b);
  }
  for (Lane* lane : {&a, &b}) {
    while (lane->active) {
      shani::transform(lane->state, lane->stream.next(), 1);
      retire(*lane);
    }
  }
}

// The single SHA-256 of each message through OpenSSL, one by one.
void openssl_hashes(std::span<const HashPieces> messages, Hash256* out) {
  for (size_t i = 0; i < messages.size(); ++i) {
    const HashPieces& m = messages[i];
    SHA256_CTX c;
    SHA256_Init(&c);
    for (int k = 0; k < m.count; ++k) SHA256_Update(&c, m.pieces[k].data(), m.pieces[k].size());
    finish(c, out[i]);
  }
}

}  // namespace

void sha256_many(std::span<const HashPieces> messages, Hash256* out) {
  if (shani::supported()) {
    first_hashes(messages, out);
  } else {
    openssl_hashes(messages, out);
  }
}

void sha256d_many(std::span<const HashPieces> messages, Hash256* out) {
  if (!shani::supported()) {
    openssl_hashes(messages, out);
    for (size_t i = 0; i < messages.size(); ++i) out[i] = hash_digest(out[i]);
    return;
  }
  first_hashes(messages, out);
  alignas(16) uint8_t block_a[64], block_b[64];
  size_t i = 0;
  for (; i + 1 < messages.size(); i += 2) {
    uint32_t sa[8], sb[8];
    std::memcpy(sa, kInitState, sizeof sa);
    std::memcpy(sb, kInitState, sizeof sb);
    digest_block(out[i], block_a);
    digest_block(out[i + 1], block_b);
    shani::transform2(sa, block_a, sb, block_b);
    state_to_hash(sa, out[i]);
    state_to_hash(sb, out[i + 1]);
  }
  if (i < messages.size()) out[i] = hash_digest(out[i]);
}

Hash256 sha256(ByteView data) {
  SHA256_CTX c;
  SHA256_Init(&c);
  SHA256_Update(&c, data.data(), data.size());
  Hash256 out;
  finish(c, out);
  return out;
}

Hash256 sha256d(ByteView data) { return hash_digest(sha256(data)); }

Hash256 sha256d_concat(std::initializer_list<ByteView> pieces) {
  SHA256_CTX c;
  SHA256_Init(&c);
  for (ByteView p : pieces) SHA256_Update(&c, p.data(), p.size());
  Hash256 first;
  finish(c, first);
  return hash_digest(first);
}

}  // namespace quarvex::bitcoin
