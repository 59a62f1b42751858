// Statistics with their 'A' cache row and unspent-output deltas: over the
// captured regtest chain against its oracle, and over small generated
// chains written row by row to show each rule.
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "bitcoin/sha256.h"
#include "chain_query_testlib.h"
#include "synth_chain.h"

namespace quarvex::testlib {
namespace {

namespace schema = new_index::schema;
using bitcoin::ByteView;
using bitcoin::OutPoint;
using chain::BlockId;
using schema::ScriptHash;
using schema::ScriptStats;
using schema::StatsCacheRow;
using schema::UtxoMap;

constexpr auto cache_row = &read_cache_row<StatsCacheRow>;
constexpr auto put_cache_row = &write_cache_row<StatsCacheRow>;

// ---- Over the captured chain -----------------------------------------------

TEST(ChainStats, EveryScriptEqualsTheOracleAndCachesPastTheThreshold) {
  const Fixture& f = Fixture::get();
  auto idx = build_index(IndexSettings{}, all_blocks(), f.best_entries());
  const ChainQuery& q = *idx->query;
  size_t cached = 0;
  for (const auto& [script, entry] : f.scripts()) {
    ScriptHash sh = script_hash_of(std::string(script));
    SCOPED_TRACE(std::string(script));
    ScriptStats want = stats_of(entry.at("chain_stats"));
    EXPECT_EQ(q.stats(sh), want);
    auto row = cache_row(*idx, sh);
    if (want.funded_txo_count + want.spent_txo_count > 100) {
      ASSERT_TRUE(row.has_value());
      EXPECT_EQ(row->stats, want);
      // The block of the last counted row: the newest of the history.
      const auto& hist = entry.at("history").as_array();
      uint64_t last_height = hist.back().at("height").to_number<uint64_t>();
      EXPECT_EQ(row->blockhash, f.best[last_height].entry.hash());
      // A second call resumes from the row and gives the same totals.
      EXPECT_EQ(q.stats(sh), want);
      ++cached;
    } else {
      EXPECT_FALSE(row.has_value());
    }
  }
  EXPECT_EQ(cached, 2u);
}

TEST(ChainStats, CacheRowIsTrustedOnlyWhileItsBlockIsInTheChain) {
  const Fixture& f = Fixture::get();
  auto idx = build_index(IndexSettings{}, all_blocks(), f.best_entries());
  const ChainQuery& q = *idx->query;
  std::string reused = str(f.manifest.at("reused_addresses").at("R").at("script"));
  ScriptHash sh = script_hash_of(reused);
  ScriptStats want = stats_of(f.scripts().at(reused).at("chain_stats"));

  // A row at the tip is taken as it stands: nothing newer to fold.
  ScriptStats bogus{1, 2, 3, 4, 5};
  put_cache_row(*idx, sh, StatsCacheRow{bogus, f.best.back().entry.hash()});
  EXPECT_EQ(q.stats(sh), bogus);
  EXPECT_EQ(cache_row(*idx, sh)->stats, bogus);

  // A row whose block left the chain is ignored and rewritten.
  put_cache_row(*idx, sh, StatsCacheRow{bogus, f.stale[0].entry.hash()});
  EXPECT_EQ(q.stats(sh), want);
  auto row = cache_row(*idx, sh);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->stats, want);
  EXPECT_TRUE(q.height_by_hash(row->blockhash).has_value());

  // A row in the middle of the chain is resumed: zero totals at height h
  // give the totals of the rows above h alone.
  put_cache_row(*idx, sh, StatsCacheRow{ScriptStats{}, f.best[180].entry.hash()});
  auto above = q.stats(sh);
  auto [direct, last] = q.stats_delta(sh, ScriptStats{}, 181);
  EXPECT_EQ(above, direct);
  EXPECT_LT(above.funded_txo_count, want.funded_txo_count);
  EXPECT_GT(above.funded_txo_count, 0u);
}

TEST(ChainStats, UnspentOutputsFoldToTheOracle) {
  const Fixture& f = Fixture::get();
  IndexSettings s;
  s.index_unspendables = false;  // unspendable outputs are never unspent
  auto idx = build_index(s, all_blocks(), f.best_entries());
  const ChainQuery& q = *idx->query;
  size_t total = 0;
  for (const auto& [script, entry] : f.scripts()) {
    ScriptHash sh = script_hash_of(std::string(script));
    SCOPED_TRACE(std::string(script));
    auto delta = q.utxo_delta(sh, UtxoMap{}, 0, UINT64_MAX);
    ASSERT_TRUE(delta.ok());
    UtxoMap want;
    for (const auto& u : entry.at("utxos").as_array()) {
      uint64_t h = u.at("height").to_number<uint64_t>();
      want[OutPoint{display_hash(u.at("txid")), u.at("vout").to_number<uint32_t>()}] =
          schema::UtxoEntry{BlockId::from(f.best[h].entry), u.at("value").to_number<uint64_t>()};
    }
    EXPECT_EQ(delta->utxos, want);
    total += want.size();
    if (want.empty() && entry.at("history").as_array().empty()) {
      EXPECT_EQ(delta->last_block, std::nullopt);
      EXPECT_EQ(delta->processed, 0u);
    }
    if (!want.empty()) {
      // Exactly at the final size it passes only if the map never grew
      // past it; one below always fails.
      auto tight = q.utxo_delta(sh, UtxoMap{}, 0, want.size() - 1);
      ASSERT_FALSE(tight.ok());
      EXPECT_TRUE(tight.error().is(ErrorKind::Tag::TooPopular));
      EXPECT_EQ(tight.error().display(), "Too many history entries");
    }
  }
  // Plus the genesis output, which the node's own set never held.
  EXPECT_EQ(total, f.expected.at("checks").at("utxo_count").to_number<uint64_t>() + 1);
}

// ---- Over generated chains -------------------------------------------------

TEST(GeneratedStats, CacheRowOnlyPastOneHundredRows) {
  // Table: funding rows, spending rows, whether the 'A' row is written.
  struct Case {
    uint32_t funded, spent;
    bool cached;
  } cases[] = {{100, 0, false}, {101, 0, true}, {60, 40, false}, {60, 41, true}, {0, 0, false}};
  SynthChain c = SynthChain::make(60);
  uint8_t n = 0;
  for (const auto& tc : cases) {
    ScriptHash sh = script_n(++n);
    uint32_t base = n * 1000u;
    for (uint32_t i = 0; i < tc.funded; ++i) {
      uint64_t h = 1 + i % 50;
      c.confirm(txid_n(base + i), c.best[h]);
      c.fund(sh, h, txid_n(base + i), 0, 1000 + i);
    }
    for (uint32_t i = 0; i < tc.spent; ++i) {
      uint64_t h = 51 + i % 5;
      c.confirm(txid_n(base + 500 + i), c.best[h]);
      c.spend(sh, h, txid_n(base + 500 + i), 0, OutPoint{txid_n(base + i), 0}, 1000 + i);
    }
    SCOPED_TRACE(std::to_string(tc.funded) + "/" + std::to_string(tc.spent));
    ScriptStats got = c.idx->query->stats(sh);
    EXPECT_EQ(got.funded_txo_count, tc.funded);
    EXPECT_EQ(got.spent_txo_count, tc.spent);
    EXPECT_EQ(got.tx_count, tc.funded + tc.spent);
    auto row = cache_row(*c.idx, sh);
    EXPECT_EQ(row.has_value(), tc.cached);
    if (row) {
      EXPECT_EQ(row->stats, got);
      uint64_t last = tc.spent > 0 ? 51 + std::min<uint32_t>(tc.spent, 5) - 1 : 50;
      EXPECT_EQ(row->blockhash, c.best[last].hash());
    }
  }
}

TEST(GeneratedStats, OneTransactionWithSeveralRowsCountsOnce) {
  SynthChain c = SynthChain::make(5);
  ScriptHash sh = script_n(1);
  Txid a = txid_n(1), b = txid_n(2);
  c.confirm(a, c.best[1]);
  c.fund(sh, 1, a, 0, 700);
  c.fund(sh, 1, a, 1, 300);
  c.confirm(b, c.best[2]);
  c.fund(sh, 2, b, 0, 50);
  c.fund(sh, 2, b, 1, 60);
  c.spend(sh, 2, b, 0, OutPoint{a, 0}, 700);
  ScriptStats got = c.idx->query->stats(sh);
  EXPECT_EQ(got, (ScriptStats{2, 4, 1, 1110, 700}));
}

TEST(GeneratedStats, ReorganisationsCountEachRowAtItsBestChainHeight) {
  // x pays the script in block `old_height` of the first chain; the new
  // branch (heights 2..5) confirms it at `new_height` (0: not at all) and,
  // with `spent_at`, spends x:0 in y at that height. y only in A. The old
  // block's rows stay; both folds count each row only at its transaction's
  // best-chain height.
  struct Case {
    const char* name;
    uint64_t old_height, new_height, spent_at;
    ScriptStats stats;
    bool unspent;
  } cases[] = {
      {"moved up", 3, 4, 0, {1, 1, 0, 10, 0}, true},
      {"moved up, then spent", 2, 3, 4, {2, 1, 1, 10, 10}, false},
      {"moved down below its spender", 4, 2, 3, {2, 1, 1, 10, 10}, false},
      {"moved down, spent above its old row", 3, 2, 4, {2, 1, 1, 10, 10}, false},
      {"dropped", 3, 0, 0, {}, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    SynthChain c = SynthChain::make(6);
    const ChainQuery& q = *c.idx->query;
    ScriptHash sh = script_n(1);
    Txid x = txid_n(1), y = txid_n(2);
    c.confirm(x, c.best[tc.old_height]);
    c.fund(sh, tc.old_height, x, 0, 10);
    EXPECT_EQ(q.stats(sh), (ScriptStats{1, 1, 0, 10, 0}));
    auto branch = c.branch(2, 4, 7);  // heights 2..5
    if (tc.new_height != 0) {
      c.confirm(x, branch[tc.new_height - 2]);
      c.fund(sh, tc.new_height, x, 0, 10);
    }
    if (tc.spent_at != 0) {
      c.confirm(y, branch[tc.spent_at - 2]);
      c.spend(sh, tc.spent_at, y, 0, OutPoint{x, 0}, 10);
    }
    c.idx->set_chain(branch);
    EXPECT_EQ(q.stats(sh), tc.stats);
    auto delta = q.utxo_delta(sh, {}, 0, 100);
    ASSERT_TRUE(delta.ok());
    UtxoMap want;
    if (tc.unspent) {
      want[OutPoint{x, 0}] = schema::UtxoEntry{BlockId::from(branch[tc.new_height - 2]), 10};
    }
    EXPECT_EQ(delta->utxos, want);
    EXPECT_EQ(delta->processed, tc.stats.funded_txo_count + tc.stats.spent_txo_count);
  }
}

TEST(GeneratedStats, UtxoLimitAndSameBlockSpends) {
  SynthChain c = SynthChain::make(12);
  const ChainQuery& q = *c.idx->query;
  ScriptHash sh = script_n(1);
  // Five outputs at heights 1..5, the first spent at 6: peak 5, final 4.
  for (uint32_t i = 0; i < 5; ++i) {
    c.confirm(txid_n(i), c.best[1 + i]);
    c.fund(sh, 1 + i, txid_n(i), 0, 100);
  }
  c.confirm(txid_n(50), c.best[6]);
  c.spend(sh, 6, txid_n(50), 0, OutPoint{txid_n(0), 0}, 100);
  // An output created and spent in block 7.
  c.confirm(txid_n(60), c.best[7]);
  c.confirm(txid_n(61), c.best[7]);
  c.fund(sh, 7, txid_n(60), 3, 5);
  c.spend(sh, 7, txid_n(61), 0, OutPoint{txid_n(60), 3}, 5);
  struct Case {
    uint64_t limit;
    bool ok;
  } cases[] = {{4, false}, {5, true}, {6, true}, {0, false}};
  for (const auto& tc : cases) {
    auto got = q.utxo_delta(sh, {}, 0, tc.limit);
    EXPECT_EQ(got.ok(), tc.ok) << tc.limit;
    if (!got.ok()) {
      EXPECT_TRUE(got.error().is(ErrorKind::Tag::TooPopular));
      continue;
    }
    EXPECT_EQ(got->utxos.size(), 4u);
    EXPECT_FALSE(got->utxos.count(OutPoint{txid_n(0), 0}));
    EXPECT_FALSE(got->utxos.count(OutPoint{txid_n(60), 3}));
    EXPECT_EQ(got->processed, 8u);
    EXPECT_EQ(got->last_block, c.best[7].hash());
  }
  // Resuming from a partial fold gives the full one.
  auto first = q.utxo_delta(sh, {}, 0, 100).value();
  UtxoMap partial;
  for (uint32_t i = 0; i < 5; ++i) {
    partial[OutPoint{txid_n(i), 0}] = schema::UtxoEntry{BlockId::from(c.best[1 + i]), 100};
  }
  auto resumed = q.utxo_delta(sh, partial, 6, 100);
  ASSERT_TRUE(resumed.ok());
  EXPECT_EQ(resumed->utxos, first.utxos);
  EXPECT_EQ(resumed->processed, 3u);
  // A transaction whose only block left the chain counts for neither fold.
  ScriptHash other = script_n(2);
  auto side = c.branch(10, 2, 9);
  c.confirm(txid_n(70), side[0]);
  c.fund(other, 10, txid_n(70), 0, 1);
  EXPECT_TRUE(q.utxo_delta(other, {}, 0, 10)->utxos.empty());
  EXPECT_EQ(q.stats(other), ScriptStats{});
}

TEST(GeneratedStats, NoCacheRowAcrossACutBack) {
  // One thread flips the chain between two branches while others compute
  // statistics; any 'A' row they leave must still hold for the chain it
  // names, so a final call agrees with a fold from scratch.
  SynthChain c = SynthChain::make(40);
  const ChainQuery& q = *c.idx->query;
  ScriptHash sh = script_n(1);
  auto branches = fund_two_branches(c, sh);
  flip_while_reading(c, branches, [&] { (void)q.stats(sh); });
  for (const auto& tail : {branches.best_tail, branches.side, branches.best_tail}) {
    c.idx->set_chain(tail);
    auto fresh = q.stats_delta(sh, ScriptStats{}, 0).first;
    EXPECT_EQ(q.stats(sh), fresh);
    EXPECT_EQ(q.stats(sh), fresh);
  }
}

TEST(ScriptStatsJson, MembersInNameOrder) {
  ScriptStats s{1, 2, 3, 4, 5};
  EXPECT_EQ(json::serialize(s.to_json()),
            "{\"funded_txo_count\":2,\"funded_txo_sum\":4,\"spent_txo_count\":3,"
            "\"spent_txo_sum\":5,\"tx_count\":1}");
}

TEST(StatsCacheRowCodec, LayoutAndRefusals) {
  StatsCacheRow row{ScriptStats{1, 2, 3, 0x0102030405060708ULL, UINT64_MAX}, txid_n(9)};
  auto v = row.encode_value();
  EXPECT_EQ(bitcoin::hex_encode(ByteView(v).first(48)),
            "0100000000000000"
            "0200000000000000"
            "0300000000000000"
            "0807060504030201"
            "ffffffffffffffff"
            "2000000000000000");
  EXPECT_EQ(Hash256::from_bytes(ByteView(v).subspan(48)), txid_n(9));
  auto back = StatsCacheRow::decode_value(v);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->stats, row.stats);
  EXPECT_EQ(back->blockhash, row.blockhash);
  EXPECT_FALSE(StatsCacheRow::decode_value(ByteView(v).first(79)).ok());
  auto bad_len = v;
  bad_len[40] = 31;
  EXPECT_FALSE(StatsCacheRow::decode_value(bad_len).ok());
  auto k = StatsCacheRow::key(script_n(3));
  EXPECT_EQ(k[0], 'A');
  EXPECT_EQ(k.size(), 33u);
}

}  // namespace
}  // namespace quarvex::testlib
