/*
 * Builds Merkle branches and roots by double SHA-256 and serves proofs for block headers and
 * transactions from them. The chain queries fetch an ordered hash list, settle the leaf position
 * and pass both to the shared tree builder. They report bad requests and absent data as errors,
 * whereas the builder treats a bad index as fatal, so positions must be checked first.
 */
#include "util/electrum_merkle.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "bitcoin/sha256.h"
#include "new_index/schema_query.h"

namespace quarvex::util::electrum_merkle {

Hash256 merkle_parent(const Hash256& left, const Hash256& right) {
  uint8_t buf[64];
  std::memcpy(buf, left.data.data(), 32);
  std::memcpy(buf + 32, right.data.data(), 32);
  return bitcoin::sha256d(bitcoin::ByteView(buf, sizeof buf));
}

// Climbs from the leaves to the root, recording the sibling of the tracked node at each level,
// lowest first. With three leaves and index 2, the last leaf is doubled, so the first sibling is
// leaf 2 itself; the index becomes 1 and the second sibling is the parent of leaves 0 and 1.
BranchAndRoot create_merkle_branch_and_root(std::span<const Hash256> leaves, size_t index) {
  if (leaves.empty()) fatal("merkle tree of no leaves");
  if (index >= leaves.size()) {
    fatal(fmt::format("merkle leaf index {} out of range ({} leaves)", index, leaves.size()));
  }
  BranchAndRoot out;
  // A lone leaf is its own root, unhashed, and its branch is empty.
  if (leaves.size() == 1) {
    out.root = leaves[0];
    return out;
  }
  // Two buffers take turns as the current level and the next one; every
  // level's pairs are hashed in one batch, which the SHA extensions run two
  // messages at a time.
  std::vector<Hash256> level(leaves.begin(), leaves.end());
  std::vector<Hash256> next;
  std::vector<bitcoin::HashPieces> pairs;
  level.reserve(level.size() + 1);
  next.reserve(level.size() / 2 + 1);
  pairs.reserve(level.size() / 2 + 1);
  while (level.size() > 1) {
    // Padding must precede both the sibling lookup and the pairing, which would otherwise read
    // past the end.
    if (level.size() % 2 == 1) level.push_back(level.back());
    // Flipping the lowest bit gives the other half of the pair: 4 becomes 5, and 5 becomes 4.
    out.branch.push_back(level[index ^ 1]);
    index /= 2;
    pairs.clear();
    for (size_t i = 0; i < level.size(); i += 2) {
      bitcoin::HashPieces p;
      p.pieces[0] = level[i].bytes();
      p.pieces[1] = level[i + 1].bytes();
      p.count = 2;
      pairs.push_back(p);
    }
    // The batch hash writes through a bare pointer, so the output slots must exist beforehand.
    next.resize(pairs.size());
    bitcoin::sha256d_many(pairs, next.data());
    std::swap(level, next);
  }
  out.root = level[0];
  return out;
}

Result<BranchAndRoot> get_header_merkle_proof(const ChainQuery& chain, size_t height,
                                              size_t cp_height) {
  // This also keeps the leaf index within the checkpoint's range.
  if (cp_height < height) {
    return Error(fmt::format("cp_height #{} < height #{}", cp_height, height));
  }
  uint64_t best_height = chain.best_height();
  if (cp_height > best_height) {
    return Error(fmt::format("cp_height #{} above best block height #{}", cp_height, best_height));
  }
  // One copy under one lock instead of a lookup per height: a proof near
  // the tip of a long chain reads every block hash.
  auto hashes = chain.hashes_up_to(cp_height);
  if (!hashes) return Error("missing block headers");
  return create_merkle_branch_and_root(*hashes, height);
}

Result<TxMerkleProof> get_tx_merkle_proof(const ChainQuery& chain, const Txid& txid,
                                          const BlockHash& blockhash) {
  auto txids = chain.get_block_txids(blockhash);
  if (!txids) return Error(fmt::format("missing block txids for #{}", blockhash.to_hex()));
  auto it = std::find(txids->begin(), txids->end(), txid);
  if (it == txids->end()) return Error(fmt::format("missing txid {}", txid.to_hex()));
  size_t pos = static_cast<size_t>(it - txids->begin());
  auto proof = create_merkle_branch_and_root(*txids, pos);
  return TxMerkleProof{std::move(proof.branch), pos};
}

Result<IdFromPos> get_id_from_pos(const ChainQuery& chain, size_t height, size_t tx_pos,
                                  bool want_merkle) {
  auto hash = chain.hash_by_height(height);
  if (!hash) return Error(fmt::format("missing block #{}", height));
  auto txids = chain.get_block_txids(*hash);
  if (!txids) return Error(fmt::format("missing block txids #{}", height));
  if (tx_pos >= txids->size()) {
    return Error(fmt::format("No tx in position #{} in block #{}", tx_pos, height));
  }
  IdFromPos out{(*txids)[tx_pos], {}};
  // An empty branch can mean either that none was requested or that the block has a single
  // transaction.
  if (want_merkle) out.branch = create_merkle_branch_and_root(*txids, tx_pos).branch;
  return out;
}

}  // namespace quarvex::util::electrum_merkle
