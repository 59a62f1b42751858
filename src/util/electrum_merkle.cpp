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

BranchAndRoot create_merkle_branch_and_root(std::span<const Hash256> leaves, size_t index) {
  if (leaves.empty()) fatal("merkle tree of no leaves");
  if (index >= leaves.size()) {
    fatal(fmt::format("merkle leaf index {} out of range ({} leaves)", index, leaves.size()));
  }
  BranchAndRoot out;
  if (leaves.size() == 1) {
    out.root = leaves[0];
    return out;
  }
  // Each level is built in place over the previous one: pair i of the level
  // lands at position i, which has already been read.
  std::vector<Hash256> level(leaves.begin(), leaves.end());
  size_t n = level.size();
  while (n > 1) {
    if (n % 2 == 1) {
      if (level.size() == n) level.push_back(level[n - 1]);
      else level[n] = level[n - 1];
      ++n;
    }
    out.branch.push_back(level[index ^ 1]);
    index /= 2;
    for (size_t i = 0; i < n / 2; ++i) level[i] = merkle_parent(level[2 * i], level[2 * i + 1]);
    n /= 2;
  }
  out.root = level[0];
  return out;
}

Result<BranchAndRoot> get_header_merkle_proof(const ChainQuery& chain, size_t height,
                                              size_t cp_height) {
  if (cp_height < height) {
    return Error(fmt::format("cp_height #{} < height #{}", cp_height, height));
  }
  uint64_t best_height = chain.best_height();
  if (cp_height > best_height) {
    return Error(
        fmt::format("cp_height #{} above best block height #{}", cp_height, best_height));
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

Result<IdFromPos> get_id_from_pos(const ChainQuery& chain, size_t height,
                                  size_t tx_pos, bool want_merkle) {
  auto hash = chain.hash_by_height(height);
  if (!hash) return Error(fmt::format("missing block #{}", height));
  auto txids = chain.get_block_txids(*hash);
  if (!txids) return Error(fmt::format("missing block txids #{}", height));
  if (tx_pos >= txids->size()) {
    return Error(fmt::format("No tx in position #{} in block #{}", tx_pos, height));
  }
  IdFromPos out{(*txids)[tx_pos], {}};
  if (want_merkle) out.branch = create_merkle_branch_and_root(*txids, tx_pos).branch;
  return out;
}

}  // namespace quarvex::util::electrum_merkle
