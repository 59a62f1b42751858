// 32-byte hashes and hex helpers.
//
// Hashes are kept in the byte order the hash function produced them
// (internal order). Block hashes and txids are shown, by convention, as hex
// of the reversed bytes (display order); script hashes in the REST API are
// shown in digest order, which is why both conversions exist.
#pragma once

#include <array>
#include <bit>
#include <compare>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quarvex::bitcoin {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// Lowercase hex of the bytes in the order given.
std::string hex_encode(ByteView bytes);
// Decodes hex (either case); nullopt on odd length or a non-hex digit.
std::optional<Bytes> hex_decode(std::string_view hex);
// The value of one hex digit (either case); nullopt for any other byte.
std::optional<uint8_t> hex_digit(char c);

struct Hash256 {
  std::array<uint8_t, 32> data{};

  // Parses 64 hex digits in display (reversed) order.
  static std::optional<Hash256> from_hex(std::string_view hex);
  // Parses 64 hex digits in internal (digest) order.
  static std::optional<Hash256> from_hex_internal(std::string_view hex);
  static Hash256 from_bytes(ByteView b);  // REQUIRES: b.size() == 32

  std::string to_hex() const;           // display order
  std::string to_hex_internal() const;  // digest order
  // Appends the display-order hex to `out`, without a string of its own.
  void append_hex(std::string& out) const;

  bool is_zero() const;
  const uint8_t* begin() const { return data.data(); }
  const uint8_t* end() const { return data.data() + 32; }
  ByteView bytes() const { return ByteView(data.data(), 32); }

  // The order of the bytes as unsigned numbers, first byte first, taken
  // eight bytes at a time: sorted maps and joins of txids compare them by
  // the million, and a byte-wise compare is a call per pair.
  friend std::strong_ordering operator<=>(const Hash256& a, const Hash256& b) {
    for (size_t i = 0; i < 32; i += 8) {
      uint64_t x, y;
      std::memcpy(&x, a.data.data() + i, 8);
      std::memcpy(&y, b.data.data() + i, 8);
      if (x != y) {
        if constexpr (std::endian::native == std::endian::little) {
          x = __builtin_bswap64(x);
          y = __builtin_bswap64(y);
        }
        return x <=> y;
      }
    }
    return std::strong_ordering::equal;
  }
  // Eight bytes at a time too: hash-map lookups of txids compare keys on
  // every probe, and the defaulted compare is a call to memcmp.
  friend bool operator==(const Hash256& a, const Hash256& b) {
    uint64_t diff = 0;
    for (size_t i = 0; i < 32; i += 8) {
      uint64_t x, y;
      std::memcpy(&x, a.data.data() + i, 8);
      std::memcpy(&y, b.data.data() + i, 8);
      diff |= x ^ y;
    }
    return diff == 0;
  }
};

using BlockHash = Hash256;
using Txid = Hash256;
using Wtxid = Hash256;

// Hash256 in unordered containers. Block hashes and txids are the output of
// a cryptographic hash over data an attacker would have to grind, but txids
// of unconfirmed transactions are cheap to grind, so the value is mixed
// with a per-process random salt.
struct Hash256Hasher {
  size_t operator()(const Hash256& h) const noexcept;
};

}  // namespace quarvex::bitcoin
