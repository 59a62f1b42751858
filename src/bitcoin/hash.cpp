/*
 * Converts bytes and 32-byte hashes to and from hex, and hashes Hash256 values for hash tables.
 * The decoders share one digit table whose marker for a bad character survives being OR-ed
 * together. A Hash256 keeps its bytes in internal order: from_hex and to_hex reverse them, the
 * _internal forms do not. The table hash mixes in a salt drawn once per process, so its values
 * differ between runs and must not be stored.
 */
#include "bitcoin/hash.h"

#include <algorithm>
#include <array>
#include <random>

namespace quarvex::bitcoin {

namespace {
constexpr char kHexDigits[] = "0123456789abcdef";

// The value of each hex digit, 0xff for every other byte.
constexpr std::array<uint8_t, 256> kHexValues = [] {
  std::array<uint8_t, 256> t{};
  t.fill(0xff);
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<uint8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<uint8_t>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) t[c] = static_cast<uint8_t>(c - 'A' + 10);
  return t;
}();

// Drawn on first use and then fixed: a salt that changed would make entries already in a hash
// table impossible to find.
uint64_t process_salt() {
  static const uint64_t salt = [] {
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32) ^ rd();
  }();
  return salt;
}
}  // namespace

std::string hex_encode(ByteView bytes) {
  std::string out(bytes.size() * 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kHexDigits[bytes[i] >> 4];
    out[2 * i + 1] = kHexDigits[bytes[i] & 0x0f];
  }
  return out;
}

std::optional<uint8_t> hex_digit(char c) {
  const uint8_t v = kHexValues[static_cast<unsigned char>(c)];
  // Digit values stop at 15, so only the 0xff marker has this bit set.
  if (v & 0x80) return std::nullopt;
  return v;
}

std::optional<Bytes> hex_decode(std::string_view hex) {
  // An odd length is refused, while an empty text passes and gives empty bytes.
  if (hex.size() % 2 != 0) return std::nullopt;
  Bytes out(hex.size() / 2);
  const auto* in = reinterpret_cast<const uint8_t*>(hex.data());
  // A bad digit sets the high bit of its table value: checked once for
  // the whole string instead of once per digit.
  uint8_t bad = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    const uint8_t hi = kHexValues[in[2 * i]];
    const uint8_t lo = kHexValues[in[2 * i + 1]];
    bad |= hi | lo;
    // "a5" gives hi 10 and lo 5, so 0xa0 | 0x05 = 0xa5. A bad digit stores a meaningless byte
    // here, dropped with the rest after the loop.
    out[i] = static_cast<uint8_t>((hi << 4) | (lo & 0x0f));
  }
  if (bad & 0x80) return std::nullopt;
  return out;
}

std::optional<Hash256> Hash256::from_hex_internal(std::string_view hex) {
  // The loop below reads 64 characters without looking at the length again.
  if (hex.size() != 64) return std::nullopt;
  // Decoded in place: a node's mempool listing is hundreds of thousands of
  // these on every pass.
  Hash256 h;
  const auto* in = reinterpret_cast<const uint8_t*>(hex.data());
  uint8_t bad = 0;
  for (size_t i = 0; i < 32; ++i) {
    const uint8_t hi = kHexValues[in[2 * i]];
    const uint8_t lo = kHexValues[in[2 * i + 1]];
    bad |= hi | lo;
    h.data[i] = static_cast<uint8_t>((hi << 4) | (lo & 0x0f));
  }
  if (bad & 0x80) return std::nullopt;
  return h;
}

std::optional<Hash256> Hash256::from_hex(std::string_view hex) {
  auto h = from_hex_internal(hex);
  if (h) std::reverse(h->data.begin(), h->data.end());
  return h;
}

// The caller must pass at least 32 bytes; further ones are ignored.
Hash256 Hash256::from_bytes(ByteView b) {
  Hash256 h;
  std::memcpy(h.data.data(), b.data(), 32);
  return h;
}

std::string Hash256::to_hex() const {
  std::string out;
  append_hex(out);
  return out;
}

void Hash256::append_hex(std::string& out) const {
  // Both digits of a byte at once: long lists of txids are written with it.
  static constexpr auto kPairs = [] {
    std::array<char, 512> t{};
    for (size_t b = 0; b < 256; ++b) {
      t[2 * b] = kHexDigits[b >> 4];
      t[2 * b + 1] = kHexDigits[b & 0x0f];
    }
    return t;
  }();
  const size_t at = out.size();
  out.resize(at + 64);
  char* p = out.data() + at;
  // Walks the bytes from last to first for the reversed text. Byte 0xa5 is 165, so its digits are
  // at kPairs[330] and kPairs[331].
  for (size_t i = 0; i < 32; ++i) std::memcpy(p + 2 * i, &kPairs[2 * size_t{data[31 - i]}], 2);
}

std::string Hash256::to_hex_internal() const { return hex_encode(data); }

bool Hash256::is_zero() const {
  for (uint8_t b : data) {
    if (b != 0) return false;
  }
  return true;
}

// Reads only the first 16 bytes in internal order. The leading zeros of a displayed block hash lie
// at the other end, so they do not weaken it.
size_t Hash256Hasher::operator()(const Hash256& h) const noexcept {
  uint64_t a, b;
  std::memcpy(&a, h.data.data(), 8);
  std::memcpy(&b, h.data.data() + 8, 8);
  uint64_t x = (a ^ process_salt()) * 0x9E3779B97F4A7C15ULL;
  x ^= (b + process_salt()) * 0xC2B2AE3D27D4EB4FULL;
  // Multiplication carries bits only upwards; the shift brings high ones back into the low bits.
  return static_cast<size_t>(x ^ (x >> 29));
}

}  // namespace quarvex::bitcoin
