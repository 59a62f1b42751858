// Address texts: Base58Check (P2PKH, P2SH) and Bech32/Bech32m segwit
// addresses (BIP 173, BIP 350), formatting from an output script and
// parsing back to one. All functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bitcoin/hash.h"
#include "bitcoin/network.h"
#include "errors.h"

namespace quarvex::bitcoin {

std::string base58_encode(ByteView data);
// Nothing on a character outside the Base58 alphabet.
std::optional<Bytes> base58_decode(std::string_view text);
// Payload followed by the first 4 bytes of its double SHA-256.
std::string base58check_encode(ByteView payload);
// The payload; nothing on a bad character, a text too short for a checksum
// or a checksum mismatch.
std::optional<Bytes> base58check_decode(std::string_view text);

enum class Bech32Variant { Bech32, Bech32m };

struct Bech32Data {
  std::string hrp;            // lower case
  std::vector<uint8_t> data;  // 5-bit values, checksum removed
  Bech32Variant variant = Bech32Variant::Bech32;
};
// Nothing when hrp is empty or not 33..126 ASCII, a value exceeds 31, or
// the result would pass 90 characters.
std::optional<std::string> bech32_encode(std::string_view hrp, const std::vector<uint8_t>& data,
                                         Bech32Variant variant);
// Nothing on mixed case, a length above 90, a missing separator, an empty
// hrp, fewer than 6 checksum characters, a character outside the charset
// or a checksum that is neither variant's.
std::optional<Bech32Data> bech32_decode(std::string_view text);

// Regroups bits (8 to 5 or 5 to 8); nothing on invalid padding.
std::optional<std::vector<uint8_t>> convert_bits(ByteView in, int from, int to, bool pad);

// The segwit address of a witness program: Bech32 for version 0, Bech32m
// for versions 1..16. Nothing on an invalid version or program length.
std::optional<std::string> encode_segwit_address(std::string_view hrp, uint8_t version,
                                                 ByteView program);

// The address text of an output script on a network: P2PKH and P2SH in
// Base58Check with the network's version byte, witness programs as segwit
// addresses with its hrp; nothing for any other script.
std::optional<std::string> script_to_address(ByteView script, Network network);

// A parsed address, not yet checked against a network.
struct Address {
  enum class Kind { P2pkh, P2sh, Segwit };
  Kind kind = Kind::P2pkh;
  uint8_t base58_prefix = 0;  // P2pkh, P2sh: the version byte
  std::string hrp;            // Segwit: "bc", "tb" or "bcrt"
  Bytes script_pubkey;        // the output script the address pays to

  // Base58: the main version bytes on Bitcoin, the test ones elsewhere.
  // Segwit: the network's hrp ("tb" is not valid on regtest).
  bool is_valid_for_network(Network network) const;
};

// Parses an address of any network. A failure is a Msg error with one of
// the texts: "base58 error", "bech32 segwit decoding error", "witness
// version conversion/parsing error", "witness program error", "tried to
// parse an unknown hrp", "legacy address base58 string" (too long),
// "legacy address base58 data" (payload not 21 bytes), "legacy address
// base58 prefix" (unknown version byte).
[[nodiscard]] Result<Address> parse_address(std::string_view text);

}  // namespace quarvex::bitcoin
