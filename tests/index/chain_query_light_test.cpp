// Chain queries in light mode: block contents and transactions come from
// the node (an in-process fake serving the captured chain), and a failed
// node call is an error of the request, never the end of the process.
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <unordered_map>

#include "bitcoin/sha256.h"
#include "chain_query_testlib.h"
#include "fake_chain_node.h"

namespace quarvex::testlib {
namespace {

// Runs ChainQuery on a light-mode index whose block and transaction reads are answered by a fake
// node, and compares the answers with the captured chain. The tests reach the index and the node
// by reference through light_index(), so a switch set on the node, such as the shape of its
// replies or failing lookups, outlives the test body unless it is put back. Failures are expected
// to come back as empty optionals or error results.
TEST(LightChainQuery, BlocksComeFromTheNode) {
  const Fixture& f = Fixture::get();
  LightIndex& li = light_index();
  const ChainQuery& q = *li.idx->query;
  ASSERT_TRUE(q.light_mode());
  // Set here as well, so that this test does not depend on what ran before it.
  li.node->shape = MetaShape::kNTx;
  for (const auto& bv : f.manifest.at("blocks").as_array()) {
    uint64_t h = bv.at("height").to_number<uint64_t>();
    BlockHash hash = display_hash(bv.at("hash"));
    SCOPED_TRACE(h);
    std::vector<Txid> want_txids;
    for (const auto& t : bv.at("txids").as_array()) want_txids.push_back(display_hash(t));
    EXPECT_EQ(q.get_block_txids(hash), want_txids);
    chain::BlockMeta want{bv.at("nTx").to_number<uint32_t>(), bv.at("size").to_number<uint32_t>(),
                          bv.at("weight").to_number<uint32_t>()};
    EXPECT_EQ(q.get_block_meta(hash), want);
    auto with_meta = q.get_block_with_meta(hash);
    ASSERT_TRUE(with_meta.has_value());
    EXPECT_EQ(with_meta->mtp, bv.at("mediantime").to_number<uint32_t>());
    auto raw = q.get_block_raw(hash);
    ASSERT_TRUE(raw.has_value());
    // f.best is indexed by height, so best[h] is the block the manifest describes at h.
    EXPECT_TRUE(*raw == f.best[h].raw);
  }
  // The node's bytes of a stale block, unchecked against the chain; but no
  // block-with-meta for it.
  const FixtureBlock& stale = f.stale[0];
  auto raw = q.get_block_raw(stale.entry.hash());
  ASSERT_TRUE(raw.has_value());
  EXPECT_TRUE(*raw == stale.raw);
  EXPECT_EQ(q.get_block_with_meta(stale.entry.hash()), std::nullopt);
  // A block the node does not have.
  BlockHash unknown = Hash256::from_hex(std::string(64, '7')).value();
  EXPECT_EQ(q.get_block_txids(unknown), std::nullopt);
  EXPECT_EQ(q.get_block_meta(unknown), std::nullopt);
  EXPECT_EQ(q.get_block_raw(unknown), std::nullopt);
}

TEST(LightChainQuery, MetaReplyShapes) {
  const Fixture& f = Fixture::get();
  LightIndex& li = light_index();
  const ChainQuery& q = *li.idx->query;
  const FixtureBlock& b = f.best[180];
  // The expected numbers come from the decoded block and its raw length, independently of the
  // node's reply.
  chain::BlockMeta want{static_cast<uint32_t>(b.block.txdata.size()),
                        static_cast<uint32_t>(b.raw.size()),
                        static_cast<uint32_t>(b.block.weight())};
  // The two transaction-count shapes are each accepted alone, but kBoth is refused. A reply that
  // is not accepted gives no meta at all rather than a partly filled one.
  struct Case {
    MetaShape shape;
    bool ok;
  } cases[] = {{MetaShape::kNTx, true},           {MetaShape::kTxCount, true},
               {MetaShape::kBoth, false},         {MetaShape::kNoWeight, false},
               {MetaShape::kWeightTooBig, false}, {MetaShape::kNegativeSize, false},
               {MetaShape::kError, false}};
  for (const auto& c : cases) {
    li.node->shape = c.shape;
    auto got = q.get_block_meta(b.entry.hash());
    EXPECT_EQ(got.has_value(), c.ok) << static_cast<int>(c.shape);
    if (got) {
      EXPECT_EQ(*got, want);
    }
  }
  // Back to the shape the other tests expect.
  li.node->shape = MetaShape::kNTx;
}

TEST(LightChainQuery, TransactionsAskTheNodeWithTheirBlock) {
  const Fixture& f = Fixture::get();
  LightIndex& li = light_index();
  const ChainQuery& q = *li.idx->query;
  // Heights 0 and 203 are the two ends of the chain; 105 is the block with the fan-out.
  for (size_t h : {0, 105, 180, 203}) {
    for (const auto& tx : f.best[h].block.txdata) {
      Txid txid = tx.txid();
      // No block hash is passed, so the query must find the confirming block itself; the third
      // request parameter checked below shows that it did.
      auto raw = q.lookup_raw_txn(txid, std::nullopt);
      ASSERT_TRUE(raw.has_value());
      EXPECT_TRUE(*raw == tx.serialize());
      // Read before the next lookup, so that back() is this call's request. params refers into
      // reqs, which must therefore stay alive as a local.
      const auto reqs = li.node->node.requests();
      const auto& params = reqs.back().params.as_array();
      EXPECT_EQ(reqs.back().method, "getrawtransaction");
      EXPECT_EQ(params.at(0).as_string(), txid.to_hex());
      // With verbose false the node returns the serialized transaction as hex instead of a JSON
      // object.
      EXPECT_EQ(params.at(1), json::value(false));
      EXPECT_EQ(params.at(2).as_string(), f.best[h].entry.hash().to_hex());
      auto decoded = q.lookup_txn(txid, std::nullopt);
      ASSERT_TRUE(decoded.has_value());
      EXPECT_EQ(decoded->txid(), txid);
    }
  }
  // An unconfirmed transaction makes no node call.
  size_t before = li.node->count("getrawtransaction");
  for (const auto& tx : f.stale_txs) {
    // These transactions have no block on the best chain to name in a request. The full index,
    // which holds the bytes itself, does return them.
    EXPECT_EQ(q.lookup_raw_txn(display_hash(tx.at("txid")), std::nullopt), std::nullopt);
  }
  EXPECT_EQ(li.node->count("getrawtransaction"), before);
}

TEST(LightChainQuery, HistoryPagesAndNodeFailures) {
  const Fixture& f = Fixture::get();
  LightIndex& li = light_index();
  const ChainQuery& q = *li.idx->query;
  std::string reused = str(f.manifest.at("reused_addresses").at("R").at("script"));
  auto sh = bitcoin::sha256(bitcoin::hex_decode(reused).value());
  auto oldest_first = q.history_txids_iter(sh, UINT64_MAX);
  ASSERT_EQ(oldest_first.size(), 193u);
  auto page = q.history(sh, std::nullopt);
  ASSERT_TRUE(page.ok());
  // A page holds at most 25 of the 193 transactions.
  ASSERT_EQ(page->size(), 25u);
  for (const auto& [tx, block] : *page) EXPECT_EQ(q.tx_confirming_block(tx.txid()), block);

  // A node that fails the lookups fails the request, and the process goes on.
  li.node->fail_transactions = true;
  auto failed = q.history(sh, std::nullopt);
  // Switched off before the first assertion: a failing ASSERT leaves the test at once and would
  // leave the node failing for later tests.
  li.node->fail_transactions = false;
  ASSERT_FALSE(failed.ok());
  // One failed lookup fails the whole page; no shortened page is returned, since a client could
  // take that for the end of the history.
  EXPECT_EQ(failed.error().display(), "failed looking up txs in history index");
  // The failure is not remembered: the same query succeeds once the node answers.
  auto again = q.history(sh, std::nullopt);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->size(), 25u);
  // Merkle blocks take their ids from the node too.
  auto mb = q.get_merkleblock_proof(oldest_first[0].first);
  ASSERT_TRUE(mb.has_value());
  std::vector<Txid> matched;
  std::vector<uint32_t> positions;
  // extract_matches rebuilds the root from the partial tree and fills in the transactions it
  // marks. A root equal to the header's ties the proof to the block, and matched must hold just
  // the one requested id.
  auto root = mb->txn.extract_matches(matched, positions);
  ASSERT_TRUE(root.ok());
  EXPECT_EQ(*root, mb->header.merkle_root);
  EXPECT_EQ(matched, std::vector<Txid>{oldest_first[0].first});
}

}  // namespace
}  // namespace quarvex::testlib
