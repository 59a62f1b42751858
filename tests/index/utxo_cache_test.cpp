// Confirmed unspent outputs with their 'U' cache row, and confirmed spends
// from the 'S' rows: over the captured regtest chain against its oracle,
// and over small generated chains that show each cache rule.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <tuple>

#include "bitcoin/sha256.h"
#include "chain_query_testlib.h"
#include "synth_chain.h"

namespace quarvex::testlib {
namespace {

namespace schema = new_index::schema;
using bitcoin::ByteView;
using bitcoin::OutPoint;
using chain::BlockId;
using new_index::SpendingInput;
using new_index::Utxo;
using schema::UtxoSetRow;

std::optional<UtxoSetRow> utxo_row(const TestIndex& idx, const ScriptHash& sh) {
  auto v = idx.store->cache_db().get(UtxoSetRow::key(sh));
  if (!v) return std::nullopt;
  return UtxoSetRow::decode_value(*v).value();
}

void put_utxo_row(const TestIndex& idx, const ScriptHash& sh, const UtxoSetRow& row) {
  idx.store->cache_db().put(UtxoSetRow::key(sh), row.encode_value());
}

using UtxoKey = std::tuple<Txid, uint32_t, uint64_t, uint64_t>;  // txid, vout, height, value

std::set<UtxoKey> as_set(const std::vector<Utxo>& utxos) {
  std::set<UtxoKey> out;
  for (const auto& u : utxos) {
    EXPECT_TRUE(u.confirmed.has_value());
    out.emplace(u.txid, u.vout, u.confirmed ? u.confirmed->height : 0, u.value);
  }
  return out;
}

// ---- Over the captured chain -----------------------------------------------

// With unspendables indexed, OP_RETURN outputs have funding rows but are
// never unspent (the oracle lists none), one script of them past the
// caching threshold included.
class ChainUtxo : public ::testing::TestWithParam<bool> {};

TEST_P(ChainUtxo, EveryScriptEqualsTheOracleAndTheRowResumes) {
  const Fixture& f = Fixture::get();
  IndexSettings s;
  s.index_unspendables = GetParam();
  auto idx = build_index(s, all_blocks(), f.best_entries());
  const ChainQuery& q = *idx->query;
  size_t rows = 0;
  for (const auto& [script, entry] : f.scripts()) {
    ScriptHash sh = script_hash_of(std::string(script));
    SCOPED_TRACE(std::string(script));
    if (entry.at("unspendable").as_bool()) {
      EXPECT_TRUE(q.utxo(sh, UINT64_MAX).value().empty());
      EXPECT_TRUE(q.utxo(sh, 0).value().empty());
      EXPECT_FALSE(utxo_row(*idx, sh).has_value());
      continue;
    }
    std::set<UtxoKey> want;
    for (const auto& u : entry.at("utxos").as_array()) {
      want.emplace(display_hash(u.at("txid")), u.at("vout").to_number<uint32_t>(),
                   u.at("height").to_number<uint64_t>(), u.at("value").to_number<uint64_t>());
    }
    auto got = q.utxo(sh, UINT64_MAX);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(as_set(*got), want);
    for (const auto& u : *got) {
      EXPECT_EQ(u.confirmed, BlockId::from(f.best[u.confirmed->height].entry));
    }
    if (auto row = utxo_row(*idx, sh)) {
      // Only long histories are cached; a second call resumes from the row.
      EXPECT_GT(entry.at("history").as_array().size(), 50u);
      EXPECT_EQ(row->entries.size(), got->size());
      EXPECT_EQ(as_set(q.utxo(sh, UINT64_MAX).value()), as_set(*got));
      ++rows;
    }
  }
  EXPECT_GE(rows, 1u);
}

INSTANTIATE_TEST_SUITE_P(Unspendables, ChainUtxo, ::testing::Bool());

TEST(ChainUtxoUnspendable, RowHoldingItsOutputsIsNeverServed) {
  // A row listing an OP_RETURN script's outputs, trusted by its block, as
  // an index from before they were told apart may hold: the script still
  // has no unspent outputs, and the row is left as it is.
  const Fixture& f = Fixture::get();
  IndexSettings s;
  s.index_unspendables = true;
  auto idx = build_index(s, all_blocks(), f.best_entries());
  const ChainQuery& q = *idx->query;
  std::string busiest;
  for (const auto& [script, entry] : f.scripts()) {
    if (entry.at("unspendable").as_bool() && entry.at("history").as_array().size() > 100) {
      busiest = std::string(script);
    }
  }
  ASSERT_FALSE(busiest.empty());
  ScriptHash sh = script_hash_of(busiest);
  UtxoSetRow row;
  auto delta = q.utxo_delta(sh, {}, 0, UINT64_MAX).value();
  ASSERT_TRUE(delta.unspendable);
  ASSERT_TRUE(delta.utxos.empty());
  row.blockhash = f.best.back().entry.hash();
  // The entries are the script's own funding rows.
  auto it = q.history_iter_scan(sh, 0);
  while (auto r = it.next()) {
    auto h = schema::TxHistoryRow::from_row(*r);
    ASSERT_TRUE(h.key.info.is_funding());
    const auto& fi = h.key.info.funding();
    row.entries.push_back({OutPoint{fi.txid, fi.vout}, h.key.height, fi.value});
  }
  ASSERT_GT(row.entries.size(), 100u);
  put_utxo_row(*idx, sh, row);
  for (int call = 0; call < 2; ++call) EXPECT_TRUE(q.utxo(sh, UINT64_MAX).value().empty());
  EXPECT_EQ(utxo_row(*idx, sh)->entries.size(), row.entries.size());
}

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

// `n` outputs of `sh`, one per block from height 1.
void fund_many(const SynthChain& c, const ScriptHash& sh, uint32_t n, uint32_t base) {
  for (uint32_t i = 0; i < n; ++i) {
    c.confirm(txid_n(base + i), c.best[1 + i % (c.best.size() - 2)]);
    c.fund(sh, 1 + i % (c.best.size() - 2), txid_n(base + i), 0, 1000 + i);
  }
}

TEST(GeneratedUtxo, RowWrittenFromHeightZeroOnlyPastOneHundredRows) {
  struct Case {
    uint32_t rows;
    bool cached;
  } cases[] = {{0, false}, {1, false}, {100, false}, {101, true}};
  SynthChain c = SynthChain::make(60);
  uint8_t n = 0;
  for (const auto& tc : cases) {
    ScriptHash sh = script_n(++n);
    fund_many(c, sh, tc.rows, n * 1000u);
    auto got = c.idx->query->utxo(sh, UINT64_MAX);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->size(), tc.rows);
    auto row = utxo_row(*c.idx, sh);
    EXPECT_EQ(row.has_value(), tc.cached) << tc.rows;
    if (row) {
      EXPECT_EQ(row->entries.size(), tc.rows);
      EXPECT_EQ(row->blockhash, c.best[58].hash());
    }
  }
}

TEST(GeneratedUtxo, TrustedRowIsResumedAndRewrittenOnlyOnNewRows) {
  SynthChain c = SynthChain::make(10);
  const ChainQuery& q = *c.idx->query;
  ScriptHash sh = script_n(1);
  for (uint32_t i = 0; i < 3; ++i) {
    c.confirm(txid_n(i), c.best[1 + i]);
    c.fund(sh, 1 + i, txid_n(i), 0, 10);
  }
  // A row at block 5 holding an output the rows never made: trusted, so it
  // is taken as it stands, with its block rebuilt from the height.
  UtxoSetRow planted{{{OutPoint{txid_n(77), 4}, 2, 55}}, c.best[5].hash()};
  put_utxo_row(*c.idx, sh, planted);
  c.put_txo(OutPoint{txid_n(77), 4}, 55);
  auto got = q.utxo(sh, UINT64_MAX);
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0], (Utxo{txid_n(77), 4, BlockId::from(c.best[2]), 55}));
  EXPECT_EQ(utxo_row(*c.idx, sh)->entries, planted.entries);  // nothing new: not written

  // One new row above the row's block rewrites it with the new last block.
  c.confirm(txid_n(9), c.best[7]);
  c.fund(sh, 7, txid_n(9), 1, 20);
  got = q.utxo(sh, UINT64_MAX);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->size(), 2u);
  auto row = utxo_row(*c.idx, sh);
  EXPECT_EQ(row->blockhash, c.best[7].hash());
  EXPECT_EQ(row->entries.size(), 2u);

  // A cached set above the limit passes while nothing new counts...
  EXPECT_TRUE(q.utxo(sh, 1).ok());
  // ...and is refused once a row counts, without a write.
  c.confirm(txid_n(10), c.best[8]);
  c.fund(sh, 8, txid_n(10), 0, 30);
  auto refused = q.utxo(sh, 2);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().is(ErrorKind::Tag::TooPopular));
  EXPECT_EQ(utxo_row(*c.idx, sh)->blockhash, c.best[7].hash());
}

TEST(GeneratedUtxo, RowOfAnOrphanedBlockIsIgnored) {
  SynthChain c = SynthChain::make(10);
  const ChainQuery& q = *c.idx->query;
  ScriptHash sh = script_n(1);
  c.confirm(txid_n(1), c.best[2]);
  c.fund(sh, 2, txid_n(1), 0, 10);
  auto side = c.branch(5, 5, 4);
  UtxoSetRow stale{{{OutPoint{txid_n(77), 0}, 1, 99}}, side[1].hash()};
  put_utxo_row(*c.idx, sh, stale);
  auto got = q.utxo(sh, UINT64_MAX);
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].txid, txid_n(1));
  // Too few rows from height 0 to overwrite it: it stays as it was.
  EXPECT_EQ(utxo_row(*c.idx, sh)->blockhash, side[1].hash());
}

TEST(GeneratedUtxo, LimitIsRefusedExactlyPastItAndWritesNothing) {
  SynthChain c = SynthChain::make(120);
  const ChainQuery& q = *c.idx->query;
  ScriptHash sh = script_n(1);
  fund_many(c, sh, 110, 0);
  auto over = q.utxo(sh, 109);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().display(), "Too many history entries");
  EXPECT_FALSE(utxo_row(*c.idx, sh).has_value());
  auto at = q.utxo(sh, 110);
  ASSERT_TRUE(at.ok());
  EXPECT_EQ(at->size(), 110u);
  EXPECT_TRUE(utxo_row(*c.idx, sh).has_value());
}

TEST(GeneratedUtxo, CutBacksDuringTheFoldNeverEndTheProcessNorLeaveAWrongRow) {
  // One thread flips the chain between two branches while others ask for
  // the unspent outputs; a row left behind must hold for the chain it
  // names, so that a final call agrees with a fold from scratch.
  SynthChain c = SynthChain::make(40);
  const ChainQuery& q = *c.idx->query;
  ScriptHash sh = script_n(1);
  auto branches = fund_two_branches(c, sh);
  flip_while_reading(c, branches, [&] { (void)q.utxo(sh, UINT64_MAX); });
  for (const auto& tail : {branches.best_tail, branches.side, branches.best_tail}) {
    c.idx->set_chain(tail);
    auto fresh = q.utxo_delta(sh, {}, 0, UINT64_MAX).value();
    std::vector<Utxo> want;
    for (const auto& [op, e] : fresh.utxos) want.push_back(Utxo{op.txid, op.vout, e.block, e.value});
    EXPECT_EQ(as_set(q.utxo(sh, UINT64_MAX).value()), as_set(want));
    EXPECT_EQ(as_set(q.utxo(sh, UINT64_MAX).value()), as_set(want));
  }
}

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

TEST(UtxoSetRowCodec, LayoutAndRefusals) {
  UtxoSetRow row{{{OutPoint{txid_n(5), 0x01020304}, 0x0a0b0c0d, 0x1122334455667788ULL}},
                 txid_n(9)};
  Bytes v = row.encode_value();
  ASSERT_EQ(v.size(), 104u);
  EXPECT_EQ(bitcoin::hex_encode(ByteView(v).first(8)), "0100000000000000");
  EXPECT_EQ(bitcoin::hex_encode(ByteView(v).subspan(8, 8)), "2000000000000000");
  EXPECT_EQ(Hash256::from_bytes(ByteView(v).subspan(16, 32)), txid_n(5));
  EXPECT_EQ(bitcoin::hex_encode(ByteView(v).subspan(48, 16)), "040302010d0c0b0a8877665544332211");
  EXPECT_EQ(bitcoin::hex_encode(ByteView(v).subspan(64, 8)), "2000000000000000");
  EXPECT_EQ(Hash256::from_bytes(ByteView(v).subspan(72)), txid_n(9));
  auto back = UtxoSetRow::decode_value(v);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->entries, row.entries);
  EXPECT_EQ(back->blockhash, row.blockhash);
  EXPECT_EQ((UtxoSetRow{{}, txid_n(1)}.encode_value().size()), 48u);

  // Refusals: a short value, a count that does not match the length (also
  // a huge one), and length fields other than 32.
  EXPECT_FALSE(UtxoSetRow::decode_value(ByteView(v).first(103)).ok());
  auto count = v;
  count[0] = 2;
  EXPECT_FALSE(UtxoSetRow::decode_value(count).ok());
  count[7] = 0xff;
  EXPECT_FALSE(UtxoSetRow::decode_value(count).ok());
  auto txid_len = v;
  txid_len[8] = 31;
  EXPECT_FALSE(UtxoSetRow::decode_value(txid_len).ok());
  auto hash_len = v;
  hash_len[64] = 33;
  EXPECT_FALSE(UtxoSetRow::decode_value(hash_len).ok());
  auto k = UtxoSetRow::key(script_n(3));
  EXPECT_EQ(k[0], 'U');
  EXPECT_EQ(Hash256::from_bytes(ByteView(k).subspan(1)), script_n(3));
}

}  // namespace
}  // namespace quarvex::testlib
