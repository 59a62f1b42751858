// Confirmed spends from the 'S' rows: over the captured regtest chain
// against its oracle, over small generated chains that show each rule, and
// over a block whose coinbase pays 65537 outputs, since the rows' keys hold
// only the low 16 bits of an index: a row written for output 65536 must not
// answer for output 0, nor a row of output 1 for an index the transaction
// does not have. (The unspent outputs with their 'U' row are the query
// layer's; their tests are in tests/query/utxo_cache_test.cpp.)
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
  // The spend row, and the spender's 'T' row: its input `vin` spends `spent`.
  auto edge = [&](const OutPoint& spent, const Txid& spender, uint32_t vin) {
    c.idx->store->history_db().put(schema::edge_key(spent, spender, vin), {});
    bitcoin::Transaction tx;
    tx.input.resize(vin + 1);
    tx.input[vin].previous_output = spent;
    tx.output.push_back(bitcoin::TxOut{1, {0x51}});
    c.idx->store->txstore_db().put_sync(schema::tx_key(spender), tx.serialize());
  };
  // Spent only in a block that left the chain: unspent.
  edge(out, txid_n(20), 0);
  c.confirm(txid_n(20), side[1]);
  EXPECT_EQ(q.lookup_spend(out), std::nullopt);
  // Then spent again in the best chain (its txid sorts after the stale one).
  edge(out, txid_n(30), 2);
  c.confirm(txid_n(30), c.best[8]);
  EXPECT_EQ(q.lookup_spend(out), (SpendingInput{txid_n(30), 2, BlockId::from(c.best[8])}));
  // Output indexes that agree modulo 65536 share their rows, which count
  // only for the output the spender names.
  EXPECT_EQ(q.lookup_spend(OutPoint{txid_n(1), 3 + 65536}), std::nullopt);
  EXPECT_EQ(q.lookup_spend(OutPoint{txid_n(1), 4}), std::nullopt);
}

// ---- Output indexes past 65535 ------------------------------------------------

using bitcoin::Transaction;

constexpr uint32_t kOutputs = 65537;

// On top of the fixture's tip: a coinbase F of 65537 outputs, and S, whose
// inputs spend F:65536 and F:1.
FixtureBlock wide_block() {
  const chain::HeaderEntry& tip = Fixture::get().best.back().entry;
  bitcoin::Block b;
  b.header = tip.header();
  b.header.prev_blockhash = tip.hash();
  b.header.time += 600;
  auto input = [](const OutPoint& spent) {
    bitcoin::TxIn in;
    in.previous_output = spent;
    return in;
  };
  Transaction coinbase;
  coinbase.input.push_back(input(OutPoint::null()));
  coinbase.input[0].script_sig = {0x02, 0xcd, 0x00};
  coinbase.output.assign(kOutputs, bitcoin::TxOut{1000, {0x51}});
  Transaction spend;
  spend.input.push_back(input(OutPoint{coinbase.txid(), 65536}));
  spend.input.push_back(input(OutPoint{coinbase.txid(), 1}));
  spend.output.push_back(bitcoin::TxOut{1500, {0x51}});
  b.txdata = {coinbase, spend};
  chain::HeaderEntry entry(tip.height() + 1, b.block_hash(), b.header);
  Bytes raw = b.serialize();
  return FixtureBlock{std::move(raw), std::move(b), std::move(entry)};
}

TEST(ChainQuerySpends, ARowCountsOnlyForTheOutputItsSpenderNames) {
  const FixtureBlock top = wide_block();
  auto blocks = all_blocks();
  blocks.push_back(&top);
  auto chain = Fixture::get().best_entries();
  chain.push_back(top.entry);
  const auto index = build_index({}, blocks, chain);
  const Txid funding = top.block.txdata[0].txid();
  const Txid spender = top.block.txdata[1].txid();
  const chain::BlockId block = chain::BlockId::from(top.entry);
  const struct {
    uint32_t vout;
    std::optional<uint32_t> vin;  // the spender's input, or unspent
  } cases[] = {
      {65536, 0},
      {1, 1},
      {0, std::nullopt},       // shares its key with 65536
      {2, std::nullopt},
      {65537, std::nullopt},   // past the outputs, shares its key with 1
      {131072, std::nullopt},  // shares its key with 0 and 65536
  };
  for (const auto& c : cases) {
    const auto spend = index->query->lookup_spend(OutPoint{funding, c.vout});
    if (!c.vin) {
      EXPECT_EQ(spend, std::nullopt) << c.vout;
      continue;
    }
    EXPECT_EQ(spend, (new_index::SpendingInput{spender, *c.vin, block})) << c.vout;
  }
}

}  // namespace
}  // namespace quarvex::testlib
