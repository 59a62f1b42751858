// The spender of an output from the 'S' rows, whose keys hold only the low
// 16 bits of an index: over a block whose coinbase pays 65537 outputs, a
// row written for output 65536 must not answer for output 0, nor a row of
// output 1 for an index the transaction does not have.
#include <gtest/gtest.h>

#include "chain_query_testlib.h"

namespace quarvex::testlib {
namespace {

using bitcoin::OutPoint;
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
