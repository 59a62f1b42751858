/*
 * Computes merkle roots, and builds, checks and serializes partial trees that prove chosen txids.
 * build_tree and Walk::step are mirror images: both visit nodes depth-first, parent before
 * children and left before right, and the flags and hashes carry no positions, so a change to one
 * order must be made in both. A node is named by its height above the leaves and its position in
 * that row, and tree_width decides whether a right child exists. MerkleBlock puts a header in
 * front of such a tree.
 */
#include "bitcoin/merkle.h"

#include <fmt/format.h>

#include "bitcoin/sha256.h"

namespace quarvex::bitcoin {

namespace {

Hash256 hash_pair(const Hash256& a, const Hash256& b) {
  return sha256d_concat({a.bytes(), b.bytes()});
}

// Width of the tree at a height (0 = the leaves).
uint32_t tree_width(uint32_t n, int height) { return (n + (1u << height) - 1) >> height; }

// Finds the lowest height with a single node: 5 txids give rows of 5, 3, 2 and 1, hence height 3,
// and one txid gives 0.
int tree_height(uint32_t n) {
  int h = 0;
  while (tree_width(n, h) > 1) ++h;
  return h;
}

// Recomputes the node from its leaves on each call, without a cache. A missing right child is
// replaced by the left hash, as in merkle_root; pos must lie within the row.
Hash256 subtree_hash(std::span<const Txid> txids, int height, uint32_t pos) {
  if (height == 0) return txids[pos];
  Hash256 left = subtree_hash(txids, height - 1, pos * 2);
  Hash256 right = pos * 2 + 1 < tree_width(static_cast<uint32_t>(txids.size()), height - 1)
                      ? subtree_hash(txids, height - 1, pos * 2 + 1)
                      : left;
  return hash_pair(left, right);
}

// Descends only towards matches; any other subtree is reduced to one hash. With 3 txids and the
// second one matched, the bits are 1, 1, 0, 1, 0 and the hashes are txid 0, txid 1 and the third
// txid paired with itself.
void build_tree(PartialMerkleTree& t, std::span<const Txid> txids, const std::vector<bool>& matches,
                int height, uint32_t pos) {
  bool parent_of_match = false;
  // The leaves below the node, cut at the end of the list: with 5 txids, position 1 at height 2
  // spans 4 to 7 but only leaf 4 exists. The 64-bit type keeps the end of the range from wrapping.
  for (uint64_t p = static_cast<uint64_t>(pos) << height;
       p < (static_cast<uint64_t>(pos + 1) << height) && p < txids.size(); ++p) {
    parent_of_match = parent_of_match || matches[p];
  }
  t.bits.push_back(parent_of_match);
  if (height == 0 || !parent_of_match) {
    t.hashes.push_back(subtree_hash(txids, height, pos));
    return;
  }
  build_tree(t, txids, matches, height - 1, pos * 2);
  if (pos * 2 + 1 < tree_width(t.num_transactions, height - 1)) {
    build_tree(t, txids, matches, height - 1, pos * 2 + 1);
  }
}

// The cursors are shared by the whole recursion. Once bad is set it stays set, and the hash that
// step returns then means nothing.
struct Walk {
  const PartialMerkleTree& t;
  size_t bits_used = 0;
  size_t hashes_used = 0;
  bool bad = false;
  std::vector<Txid>& matches;
  std::vector<uint32_t>& indexes;

  Hash256 step(int height, uint32_t pos) {
    if (bits_used >= t.bits.size()) {
      bad = true;
      return Hash256{};
    }
    bool parent_of_match = t.bits[bits_used++];
    if (height == 0 || !parent_of_match) {
      if (hashes_used >= t.hashes.size()) {
        bad = true;
        return Hash256{};
      }
      const Hash256& h = t.hashes[hashes_used++];
      // A leaf without the flag is only a sibling needed for hashing. At height 0, pos is the
      // index of the transaction in the block.
      if (height == 0 && parent_of_match) {
        matches.push_back(h);
        indexes.push_back(pos);
      }
      return h;
    }
    Hash256 left = step(height - 1, pos * 2);
    // Without a right child the left hash is paired with itself. That legitimate duplicate skips
    // the equality test below, which covers only a right child that was really read.
    Hash256 right = left;
    if (pos * 2 + 1 < tree_width(t.num_transactions, height - 1)) {
      right = step(height - 1, pos * 2 + 1);
      // Equal children would let two different trees prove the same root.
      if (right == left) bad = true;
    }
    return hash_pair(left, right);
  }
};

}  // namespace

Hash256 merkle_root(std::span<const Hash256> hashes) {
  if (hashes.empty()) return Hash256{};
  std::vector<Hash256> level(hashes.begin(), hashes.end());
  while (level.size() > 1) {
    if (level.size() % 2 != 0) level.push_back(level.back());
    for (size_t i = 0; i < level.size() / 2; ++i) {
      // Halving in place works because slot i is written after slots 2i and 2i + 1 are read, and
      // later pairs lie further on.
      level[i] = hash_pair(level[2 * i], level[2 * i + 1]);
    }
    level.resize(level.size() / 2);
  }
  return level[0];
}

PartialMerkleTree PartialMerkleTree::build(std::span<const Txid> txids,
                                           const std::vector<bool>& matches) {
  if (txids.empty() || txids.size() != matches.size() || txids.size() > 0xffffffffULL) {
    fatal("partial merkle tree over an empty or mismatched txid list");
  }
  PartialMerkleTree t;
  t.num_transactions = static_cast<uint32_t>(txids.size());
  build_tree(t, txids, matches, tree_height(t.num_transactions), 0);
  return t;
}

// Entries appended before a fault is found stay in both vectors, so a caller must ignore them on
// an Error. The root is returned without being compared with any header; that is left to the
// caller.
Result<Hash256> PartialMerkleTree::extract_matches(std::vector<Txid>& matches,
                                                   std::vector<uint32_t>& indexes) const {
  if (num_transactions == 0) return Error("partial merkle tree with no transactions");
  // A block of 1 MB base size holds at most this many transactions.
  if (num_transactions > 1000000 / 60) return Error("partial merkle tree with too many transactions");
  if (hashes.size() > num_transactions) return Error("partial merkle tree with more hashes than transactions");
  // The walk reads a flag before it takes a hash, so a complete tree has at least as many flags as
  // hashes.
  if (bits.size() < hashes.size()) return Error("partial merkle tree with fewer bits than hashes");
  // The transaction limit above, 16666, also bounds the recursion in step to height 15.
  Walk w{*this, 0, 0, false, matches, indexes};
  Hash256 root = w.step(tree_height(num_transactions), 0);
  if (w.bad) return Error("malformed partial merkle tree");
  // Flags are padded to whole bytes; hashes must all be used.
  if ((w.bits_used + 7) / 8 != (bits.size() + 7) / 8 || w.hashes_used != hashes.size()) {
    return Error("partial merkle tree with unused data");
  }
  return root;
}

void PartialMerkleTree::encode(Bytes& out) const {
  put_u32(out, num_transactions);
  put_compact_size(out, hashes.size());
  for (const Hash256& h : hashes) put_bytes(out, h.bytes());
  Bytes flags((bits.size() + 7) / 8, 0);
  for (size_t i = 0; i < bits.size(); ++i) {
    // The flags 1, 1, 0, 1, 0 become the single byte 0x0b.
    if (bits[i]) flags[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
  }
  put_var_bytes(out, flags);
}

Result<PartialMerkleTree> PartialMerkleTree::decode_from(Reader& r) {
  PartialMerkleTree t;
  auto n = r.read_u32();
  if (!n) return n.take_error();
  t.num_transactions = *n;
  auto count = r.read_compact_size();
  if (!count) return count.take_error();
  // Must come before reserve, so that a count the data cannot back never sets the size of the
  // allocation.
  if (*count > r.remaining() / 32) return Error("hash count exceeds the remaining data");
  t.hashes.reserve(*count);
  for (uint64_t i = 0; i < *count; ++i) {
    auto h = r.read_hash();
    if (!h) return h.take_error();
    t.hashes.push_back(*h);
  }
  auto flags = r.read_var_bytes();
  if (!flags) return flags.take_error();
  // The padding comes back as flags, so a tree built with 5 bits is decoded with 8. This is why
  // extract_matches compares flag counts in whole bytes.
  t.bits.resize(flags->size() * 8);
  for (size_t i = 0; i < t.bits.size(); ++i) t.bits[i] = ((*flags)[i / 8] >> (i % 8)) & 1;
  return t;
}

MerkleBlock MerkleBlock::from_header_txids(const BlockHeader& header, std::span<const Txid> txids,
                                           const Txid& match) {
  std::vector<bool> matches(txids.size());
  // When no txid equals match, the tree shrinks to one 0 flag and the merkle root as its only
  // hash.
  for (size_t i = 0; i < txids.size(); ++i) matches[i] = txids[i] == match;
  return MerkleBlock{header, PartialMerkleTree::build(txids, matches)};
}

Bytes MerkleBlock::serialize() const {
  Bytes out;
  auto h = header.encode();
  put_bytes(out, h);
  txn.encode(out);
  return out;
}

Result<MerkleBlock> MerkleBlock::decode(ByteView bytes) {
  if (bytes.size() < kHeaderSize) return Error("merkle block shorter than a header");
  MerkleBlock mb;
  mb.header = BlockHeader::decode_unchecked(bytes.data());
  Reader r(bytes.subspan(kHeaderSize));
  auto t = PartialMerkleTree::decode_from(r);
  if (!t) return t.take_error();
  if (!r.at_end()) return Error("trailing bytes after merkle block");
  mb.txn = std::move(*t);
  return mb;
}

}  // namespace quarvex::bitcoin
