// Merkle branches for the query front ends.
//
// A merkle hash is 32 bytes in internal order, the bytes as hashed:
// transaction ids and block hashes enter the tree as they are stored. A
// branch lists the sibling at each level from the leaves up to the level
// just below the root. The front ends show each hash like a txid (reversed
// hex).
//
// Nothing here keeps state: every proof is computed anew from the chain
// query. All functions may be called from any thread.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "bitcoin/hash.h"
#include "errors.h"

namespace quarvex::new_index::schema {
class ChainQuery;
}

namespace quarvex::util::electrum_merkle {

using bitcoin::BlockHash;
using bitcoin::Hash256;
using bitcoin::Txid;
using new_index::schema::ChainQuery;

struct BranchAndRoot {
  std::vector<Hash256> branch;
  Hash256 root;
};

// The Bitcoin merkle tree over `leaves`: an odd level repeats its last hash,
// a parent is the double SHA-256 of left || right. Returns the branch of the
// leaf at `index` and the root. A single leaf gives an empty branch and
// itself as the root.
// REQUIRES: !leaves.empty() && index < leaves.size() (fatal fault otherwise).
BranchAndRoot create_merkle_branch_and_root(std::span<const Hash256> leaves, size_t index);

// The double SHA-256 of the 64 bytes left || right.
Hash256 merkle_parent(const Hash256& left, const Hash256& right);

// The branch of the best-chain block at `height` in the tree of the block
// hashes of heights 0..cp_height, and that tree's root. Errors (kind Msg):
// "cp_height #{} < height #{}", "cp_height #{} above best block height #{}",
// "missing block headers" (the chain moved while it was read), checked in
// that order.
[[nodiscard]] Result<BranchAndRoot> get_header_merkle_proof(const ChainQuery& chain, size_t height,
                                                            size_t cp_height);

struct TxMerkleProof {
  std::vector<Hash256> branch;
  size_t pos = 0;  // the first position of the txid in the block
};

// The branch of `txid` in the transaction tree of block `blockhash` (which
// need not be in the best chain) and its position. Errors: "missing block
// txids for #{}" (block hash), "missing txid {}".
[[nodiscard]] Result<TxMerkleProof> get_tx_merkle_proof(const ChainQuery& chain, const Txid& txid,
                                                        const BlockHash& blockhash);

struct IdFromPos {
  Txid txid;
  std::vector<Hash256> branch;  // empty unless asked for
};

// The transaction at `tx_pos` of the best-chain block at `height`, with its
// branch when `want_merkle`. Errors: "missing block #{}", "missing block
// txids #{}", "No tx in position #{} in block #{}".
[[nodiscard]] Result<IdFromPos> get_id_from_pos(const ChainQuery& chain, size_t height,
                                                size_t tx_pos, bool want_merkle);

}  // namespace quarvex::util::electrum_merkle
