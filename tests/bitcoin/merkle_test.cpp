// Merkle roots and BIP 37 merkle blocks.
#include <gtest/gtest.h>

#include "bitcoin/merkle.h"
#include "bitcoin/sha256.h"

namespace quarvex::bitcoin {
namespace {

// Checks merkle roots against trees hashed by hand, then the partial trees that prove a txid
// belongs to a block. Txids are filled with one repeated byte, so the expected shapes can be
// written out with pair(). Proofs are built from a header and a txid list, sent through their wire
// form, and must give back the same root, txid and position. Damaged trees and encodings must be
// refused.
Txid id(uint8_t b) {
  Txid t;
  t.data.fill(b);
  return t;
}

// Joins the two hashes left then right and hashes the 64 bytes twice, so swapping the arguments
// gives another node.
Hash256 pair(const Hash256& a, const Hash256& b) {
  Bytes cat(a.begin(), a.end());
  cat.insert(cat.end(), b.begin(), b.end());
  return sha256d(cat);
}

TEST(MerkleRoot, PairsAndOddLastNode) {
  EXPECT_TRUE(merkle_root({}).is_zero());
  std::vector<Txid> one = {id(1)};
  // A single txid is the root itself, with no hashing.
  EXPECT_EQ(merkle_root(one), id(1));
  std::vector<Txid> three = {id(1), id(2), id(3)};
  EXPECT_EQ(merkle_root(three), pair(pair(id(1), id(2)), pair(id(3), id(3))));
  std::vector<Txid> five = {id(1), id(2), id(3), id(4), id(5)};
  Hash256 left = pair(pair(id(1), id(2)), pair(id(3), id(4)));
  // An odd node is paired with itself on every level. Five leaves give the nodes 12, 34 and 55,
  // and 55 is then doubled again to stand beside 1234.
  Hash256 right = pair(pair(id(5), id(5)), pair(id(5), id(5)));
  EXPECT_EQ(merkle_root(five), pair(left, right));
}

TEST(MerkleBlock, TreeOfThreeMatchingTheLastHasThePinnedShape) {
  std::vector<Txid> txids = {id(1), id(2), id(3)};
  BlockHeader header;
  header.merkle_root = merkle_root(txids);
  MerkleBlock mb = MerkleBlock::from_header_txids(header, txids, id(3));
  EXPECT_EQ(mb.txn.num_transactions, 3u);
  // Walked depth first: the root leads to the match (1), the left pair does not (0) and its hash
  // is stored, the right pair does (1), and leaf 3 is the match (1). The doubled right child of
  // that pair gets no bit and no hash.
  EXPECT_EQ(mb.txn.bits, (std::vector<bool>{true, false, true, true}));
  EXPECT_EQ(mb.txn.hashes, (std::vector<Hash256>{pair(id(1), id(2)), id(3)}));
  Bytes b = mb.serialize();
  // header, count 3, two hashes, one flag byte 0b1101.
  ASSERT_EQ(b.size(), 80u + 4 + 1 + 64 + 1 + 1);
  EXPECT_EQ(hex_encode(ByteView(b).subspan(80, 5)), "0300000002");
  // One flag byte follows, with the first bit lowest: 1 + 4 + 8 = 13, which is 0d.
  EXPECT_EQ(hex_encode(ByteView(b).last(2)), "010d");
}

TEST(MerkleBlock, EveryPositionOfSeveralSizesProvesItsTxid) {
  // The sizes include a lone leaf, full trees, and counts just beside a power of two, where odd
  // nodes appear.
  for (uint32_t n : {1u, 2u, 3u, 7u, 8u, 9u, 33u}) {
    std::vector<Txid> txids;
    // Hashing the four bytes of i gives each position its own txid, so a match can only be in one
    // place.
    for (uint32_t i = 0; i < n; ++i) txids.push_back(sha256(ByteView(reinterpret_cast<uint8_t*>(&i), 4)));
    BlockHeader header;
    header.merkle_root = merkle_root(txids);
    for (uint32_t pos = 0; pos < n; ++pos) {
      MerkleBlock mb = MerkleBlock::from_header_txids(header, txids, txids[pos]);
      auto back = MerkleBlock::decode(mb.serialize());
      ASSERT_TRUE(back.ok()) << back.error().display();
      std::vector<Txid> matches;
      std::vector<uint32_t> indexes;
      auto root = back->txn.extract_matches(matches, indexes);
      ASSERT_TRUE(root.ok()) << n << "/" << pos << ": " << root.error().display();
      EXPECT_EQ(*root, header.merkle_root);
      EXPECT_EQ(matches, std::vector<Txid>{txids[pos]});
      EXPECT_EQ(indexes, std::vector<uint32_t>{pos});
    }
    // A txid not in the block matches nothing but still proves the root.
    MerkleBlock none = MerkleBlock::from_header_txids(header, txids, id(0xee));
    std::vector<Txid> matches;
    std::vector<uint32_t> indexes;
    auto root = none.txn.extract_matches(matches, indexes);
    ASSERT_TRUE(root.ok());
    EXPECT_EQ(*root, header.merkle_root);
    EXPECT_TRUE(matches.empty());
  }
}

TEST(MerkleBlock, MalformedTreesAreErrors) {
  std::vector<Txid> txids = {id(1), id(2), id(3)};
  // An empty header will do, since the checks on the tree below never compare its root with one.
  MerkleBlock mb = MerkleBlock::from_header_txids(BlockHeader{}, txids, id(2));
  std::vector<Txid> m;
  std::vector<uint32_t> ix;
  PartialMerkleTree t = mb.txn;
  // Each case damages a fresh copy in one way. Here the walk needs a hash that is gone, and in the
  // next one a hash is left over.
  t.hashes.pop_back();
  EXPECT_FALSE(t.extract_matches(m, ix).ok());
  t = mb.txn;
  t.hashes.push_back(id(9));
  EXPECT_FALSE(t.extract_matches(m, ix).ok());
  t = mb.txn;
  t.num_transactions = 0;
  EXPECT_FALSE(t.extract_matches(m, ix).ok());
  t = mb.txn;
  // The single bit says to descend from the root, and no bits remain for the children.
  t.bits.assign(1, true);
  EXPECT_FALSE(t.extract_matches(m, ix).ok());
  Bytes b = mb.serialize();
  for (size_t len = 0; len < b.size(); ++len) {
    EXPECT_FALSE(MerkleBlock::decode(ByteView(b).first(len)).ok()) << len;
  }
  b.push_back(0);
  EXPECT_FALSE(MerkleBlock::decode(b).ok());
}

}  // namespace
}  // namespace quarvex::bitcoin
