// Merkle roots of transaction ids, and the merkle block of BIP 37 (a header
// with a partial merkle tree that proves some of the block's txids).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "bitcoin/encode.h"
#include "bitcoin/hash.h"
#include "bitcoin/header.h"
#include "errors.h"

namespace quarvex::bitcoin {

// The merkle root of the hashes (txids in block order): pairs are hashed
// with double SHA-256, an odd last node paired with itself. A single hash
// is its own root; no hashes give the all-zero hash.
Hash256 merkle_root(std::span<const Hash256> hashes);

// The partial merkle tree of BIP 37.
struct PartialMerkleTree {
  uint32_t num_transactions = 0;
  std::vector<bool> bits;      // depth-first flags
  std::vector<Hash256> hashes; // depth-first hashes

  // Builds the tree over the txids that marks txids[i] where matches[i].
  // REQUIRES: txids.size() == matches.size() > 0, and below 2^32.
  static PartialMerkleTree build(std::span<const Txid> txids, const std::vector<bool>& matches);

  // Walks the tree: returns the merkle root it proves and appends the
  // matched txids and their positions. A malformed tree (bits or hashes
  // left over or missing, too many transactions, a duplicate pair) is an
  // Error.
  [[nodiscard]] Result<Hash256> extract_matches(std::vector<Txid>& matches,
                                                std::vector<uint32_t>& indexes) const;

  // num_transactions u32, CompactSize hash count, hashes, CompactSize
  // byte count of the flags, flag bytes (least significant bit first).
  void encode(Bytes& out) const;
  [[nodiscard]] static Result<PartialMerkleTree> decode_from(Reader& r);
};

struct MerkleBlock {
  BlockHeader header;
  PartialMerkleTree txn;

  // The merkle block of a block with these txids (in block order) in which
  // exactly the txids equal to `match` are marked.
  // REQUIRES: txids is not empty.
  static MerkleBlock from_header_txids(const BlockHeader& header, std::span<const Txid> txids,
                                       const Txid& match);

  // The 80-byte header followed by the tree's encoding.
  Bytes serialize() const;
  [[nodiscard]] static Result<MerkleBlock> decode(ByteView bytes);
};

}  // namespace quarvex::bitcoin
