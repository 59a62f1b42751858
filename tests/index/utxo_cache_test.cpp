// Confirmed spends from the 'S' rows: over the captured regtest chain
// against its oracle, and over small generated chains that show each rule.
// (The unspent outputs with their 'U' row are the query layer's; their
// tests are in tests/query/utxo_cache_test.cpp.)
#include <gtest/gtest.h>

#include "chain_query_testlib.h"
#include "synth_chain.h"

namespace quarvex::testlib {
namespace {

namespace schema = new_index::schema;
using bitcoin::OutPoint;
using chain::BlockId;
using new_index::SpendingInput;

// ---- Over the captured chain -----------------------------------------------

// For every output of the best chain: its spender in the best chain, if any.
TEST(ChainSpends, EverySpentOutputFindsItsBestChainSpender) {
  const Fixture& f = Fixture::get();
  auto idx = build_index(IndexSettings{}, all_blocks(), f.best_entries());
  const ChainQuery& q = *idx->query;
  std::unordered_map<OutPoint, SpendingInput, bitcoin::OutPointHasher> spender;
  for (const auto& b : f.best) {
    for (const auto& tx : b.block.txdata) {
      for (uint32_t vin = 0; vin < tx.input.size(); ++vin) {
        if (tx.input[vin].previous_output.is_null()) continue;
        spender[tx.input[vin].previous_output] =
            SpendingInput{tx.txid(), vin, BlockId::from(b.entry)};
      }
    }
  }
  size_t spent = 0, unspent = 0;
  for (const auto& b : f.best) {
    for (const auto& tx : b.block.txdata) {
      for (uint32_t vout = 0; vout < tx.output.size(); ++vout) {
        OutPoint op{tx.txid(), vout};
        auto got = q.lookup_spend(op);
        auto want = spender.find(op);
        if (want == spender.end()) {
          EXPECT_EQ(got, std::nullopt) << op.debug();
          ++unspent;
        } else {
          EXPECT_EQ(got, want->second) << op.debug();
          ++spent;
        }
      }
    }
  }
  EXPECT_GT(spent, 500u);
  EXPECT_GT(unspent, 500u);
  // A spend mined only in a stale block counts for nothing.
  size_t stale_only = 0;
  for (const auto& b : f.stale) {
    for (const auto& tx : b.block.txdata) {
      for (const auto& in : tx.input) {
        if (in.previous_output.is_null() || spender.count(in.previous_output)) continue;
        EXPECT_EQ(q.lookup_spend(in.previous_output), std::nullopt);
        ++stale_only;
      }
    }
  }
  EXPECT_GT(stale_only, 0u);
}

// ---- Over generated chains -------------------------------------------------

TEST(GeneratedSpends, OrphanedAndAliasedSpendRows) {
  SynthChain c = SynthChain::make(10);
  const ChainQuery& q = *c.idx->query;
  auto side = c.branch(5, 3, 2);
  OutPoint out{txid_n(1), 3};
  auto edge = [&](const OutPoint& spent, const Txid& spender, uint32_t vin) {
    c.idx->store->history_db().put(schema::edge_key(spent, spender, vin), {});
  };
  // Spent only in a block that left the chain: unspent.
  edge(out, txid_n(20), 0);
  c.confirm(txid_n(20), side[1]);
  EXPECT_EQ(q.lookup_spend(out), std::nullopt);
  // Then spent again in the best chain (its txid sorts after the stale one).
  edge(out, txid_n(30), 2);
  c.confirm(txid_n(30), c.best[8]);
  EXPECT_EQ(q.lookup_spend(out), (SpendingInput{txid_n(30), 2, BlockId::from(c.best[8])}));
  // Output indexes that agree modulo 65536 share their rows.
  EXPECT_EQ(q.lookup_spend(OutPoint{txid_n(1), 3 + 65536}), q.lookup_spend(out));
  EXPECT_EQ(q.lookup_spend(OutPoint{txid_n(1), 4}), std::nullopt);
}

}  // namespace
}  // namespace quarvex::testlib
