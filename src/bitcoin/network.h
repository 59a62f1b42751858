// The five Bitcoin networks and their consensus-level parameters: message
// magic, genesis block, address version bytes and segwit address prefix.
// (Default ports and data directories belong to the configuration.)
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "bitcoin/hash.h"

namespace quarvex::bitcoin {

// The values are fixed (one byte each); the configuration stores them.
enum class Network : uint8_t { Bitcoin = 0, Testnet = 1, Testnet4 = 2, Regtest = 3, Signet = 4 };

struct ChainParams {
  Network network;
  // The four magic bytes in the order they appear on disk and on the wire
  // (mainnet f9 be b4 d9).
  std::array<uint8_t, 4> magic;
  // The magic read as a little-endian u32, as blk*.dat parsers compare it.
  uint32_t magic_u32;
  BlockHash genesis_hash;
  // The 80-byte consensus encoding of the genesis header.
  std::array<uint8_t, 80> genesis_header;
  // The whole genesis block (header, one transaction) as hex.
  std::string_view genesis_block_hex;
  uint8_t p2pkh_prefix;  // base58 version byte of pay-to-pubkey-hash
  uint8_t p2sh_prefix;   // base58 version byte of pay-to-script-hash
  std::string_view bech32_hrp;  // "bc", "tb" or "bcrt"
};

// The parameters of a network; the reference is to static storage, valid
// for the life of the process. Any thread may call it.
const ChainParams& chain_params(Network network);

}  // namespace quarvex::bitcoin
