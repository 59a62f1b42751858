// The five networks' published genesis blocks and parameters.
#include <gtest/gtest.h>

#include "bitcoin/block.h"
#include "bitcoin/merkle.h"
#include "bitcoin/network.h"

namespace quarvex::bitcoin {
namespace {

// Compares the built-in parameters of every network with constants written out here, then decodes
// the stored genesis header and block to see that they lead to the same values. Hash, merkle root
// and header fields are thus checked from the raw bytes as well as from the table. Address
// prefixes and the integer form of the magic follow at the end.
TEST(Network, GenesisBlocksHashToThePublishedHashes) {
  struct Case {
    Network network;
    const char* hash;
    const char* merkle_root;
    uint32_t time;
    uint32_t bits;
    uint32_t nonce;
    const char* magic;
    const char* hrp;
  };
  // Four of the networks share a merkle root because their genesis blocks hold the same coinbase.
  // Testnet4 has its own.
  const Case cases[] = {
      {Network::Bitcoin, "000000000019d6689c085ae165831e934ff763ae46a2a6c172b3f1b60a8ce26f",
       "4a5e1e4baab89f3a32518a88c31bc87f618f76673e2cc77ab2127b7afdeda33b", 1231006505, 0x1d00ffff,
       2083236893, "f9beb4d9", "bc"},
      {Network::Testnet, "000000000933ea01ad0ee984209779baaec3ced90fa3f408719526f8d77f4943",
       "4a5e1e4baab89f3a32518a88c31bc87f618f76673e2cc77ab2127b7afdeda33b", 1296688602, 0x1d00ffff,
       414098458, "0b110907", "tb"},
      {Network::Testnet4, "00000000da84f2bafbbc53dee25a72ae507ff4914b867c565be350b0da8bf043",
       "7aa0a7ae1e223414cb807e40cd57e667b718e42aaf9306db9102fe28912b7b4e", 1714777860, 0x1d00ffff,
       393743547, "1c163f28", "tb"},
      {Network::Regtest, "0f9188f13cb7b2c71f2a335e3a4fc328bf5beb436012afca590b1a11466e2206",
       "4a5e1e4baab89f3a32518a88c31bc87f618f76673e2cc77ab2127b7afdeda33b", 1296688602, 0x207fffff, 2,
       "fabfb5da", "bcrt"},
      {Network::Signet, "00000008819873e925422c1ff0f99f7cc9bbb232af63a077a480a3633bee1ef6",
       "4a5e1e4baab89f3a32518a88c31bc87f618f76673e2cc77ab2127b7afdeda33b", 1598918400, 0x1e0377ae,
       52613770, "0a03cf40", "tb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hash);
    const ChainParams& p = chain_params(c.network);
    EXPECT_EQ(p.network, c.network);
    EXPECT_EQ(p.genesis_hash.to_hex(), c.hash);
    // The magic is compared in the order its bytes are sent and stored, not as an integer.
    EXPECT_EQ(hex_encode(p.magic), c.magic);
    EXPECT_EQ(p.bech32_hrp, c.hrp);
    auto header = BlockHeader::decode(p.genesis_header);
    ASSERT_TRUE(header.ok());
    EXPECT_EQ(header->version, 1);
    EXPECT_TRUE(header->prev_blockhash.is_zero());
    EXPECT_EQ(header->merkle_root.to_hex(), c.merkle_root);
    EXPECT_EQ(header->time, c.time);
    EXPECT_EQ(header->bits, c.bits);
    EXPECT_EQ(header->nonce, c.nonce);
    // Hashing the decoded header must give the stored hash, so header and hash cannot drift apart.
    EXPECT_EQ(header->block_hash(), p.genesis_hash);
    // The whole block: its header and one coinbase whose txid is the root.
    auto bytes = hex_decode(p.genesis_block_hex);
    ASSERT_TRUE(bytes);
    auto block = BlockView::decode(*bytes);
    ASSERT_TRUE(block.ok()) << block.error().display();
    EXPECT_EQ(block->block_hash(), p.genesis_hash);
    // With exactly one transaction the merkle root is that transaction's txid, which lets the last
    // check below reuse the root.
    ASSERT_EQ(block->txs().size(), 1u);
    EXPECT_TRUE(block->txs()[0].is_coinbase());
    EXPECT_EQ(block->txs()[0].txid().to_hex(), c.merkle_root);
  }
  EXPECT_EQ(chain_params(Network::Bitcoin).p2pkh_prefix, 0x00);
  EXPECT_EQ(chain_params(Network::Bitcoin).p2sh_prefix, 0x05);
  // The test networks share both version bytes, so a base58 address cannot tell them apart.
  for (Network n : {Network::Testnet, Network::Testnet4, Network::Regtest, Network::Signet}) {
    EXPECT_EQ(chain_params(n).p2pkh_prefix, 0x6f);
    EXPECT_EQ(chain_params(n).p2sh_prefix, 0xc4);
  }
  // As blk*.dat readers compare it.
  EXPECT_EQ(chain_params(Network::Regtest).magic_u32, 0xdab5bffau);
}

}  // namespace
}  // namespace quarvex::bitcoin
