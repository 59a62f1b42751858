// Chain-query latency on a generated index: a page of 25 history entries of
// a script with 100,000 rows, statistics resumed from a trusted cache row
// with 100 new rows, and a transaction merkle proof in a block of 3,000
// transactions. Each is reported in microseconds (mean, median, stddev of
// the repetitions).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>

#include "bitcoin/sha256.h"
#include "bitcoin/transaction.h"
#include "new_index/schema.h"
#include "new_index/schema_query.h"
#include "util/electrum_merkle.h"

namespace {

using namespace quarvex;
namespace schema = new_index::schema;
namespace db = new_index::db;
using bitcoin::BlockHash;
using bitcoin::Bytes;
using bitcoin::Txid;
using chain::HeaderEntry;

constexpr size_t kBlocks = 1000;
constexpr size_t kTxsPerBlock = 100;  // 100,000 history rows in all
constexpr size_t kStatsNewRows = 100;
constexpr size_t kBigBlockTxs = 3000;

// One generated index, built once for all benchmarks.
struct BenchIndex {
  std::filesystem::path dir;
  Config config;
  std::shared_ptr<schema::Store> store;
  Metrics metrics{util::SocketAddr()};
  std::unique_ptr<schema::ChainQuery> query;
  std::vector<HeaderEntry> chain;
  schema::ScriptHash script;
  std::vector<Txid> newest;  // the script's txids, newest first
  BlockHash big_block;
  std::vector<Txid> big_txids;
  schema::StatsCacheRow resume_row;  // 'A' row 100 rows below the tip

  static BenchIndex& get() {
    static BenchIndex b = build();
    built() = true;
    return b;
  }
  static bool& built() {
    static bool b = false;
    return b;
  }

  static BenchIndex build() {
    BenchIndex b;
    std::string tmpl = (std::filesystem::temp_directory_path() / "qv-query-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) fatal("mkdtemp failed");
    b.dir = tmpl;
    b.config.network_type = Network::Regtest;
    b.config.db_path = b.dir;
    b.store = schema::Store::open_unmonitored(b.dir / "newindex", b.config);

    // Headers: kBlocks + 1 linked blocks (the last one is the big block).
    BlockHash prev{};
    for (size_t h = 0; h <= kBlocks; ++h) {
      bitcoin::BlockHeader hdr;
      hdr.version = 1;
      hdr.prev_blockhash = prev;
      hdr.merkle_root.data[0] = static_cast<uint8_t>(h);
      hdr.merkle_root.data[1] = static_cast<uint8_t>(h >> 8);
      hdr.time = 1600000000 + static_cast<uint32_t>(h) * 600;
      b.chain.emplace_back(h, hdr.block_hash(), hdr);
      prev = b.chain.back().hash();
    }
    Bytes script{0x00, 0x14};
    for (int i = 0; i < 20; ++i) script.push_back(static_cast<uint8_t>(0x40 + i));
    b.script = bitcoin::sha256(script);

    // Blocks 1..kBlocks: kTxsPerBlock transactions each paying the script.
    uint32_t n = 0;
    for (size_t h = 1; h <= kBlocks; ++h) {
      std::vector<db::DBRow> txrows, hrows;
      for (size_t i = 0; i < kTxsPerBlock; ++i) {
        bitcoin::Transaction tx;
        tx.version = 2;
        bitcoin::TxIn in;
        in.previous_output.txid.data[0] = 0x77;
        in.previous_output.txid.data[1] = static_cast<uint8_t>(n);
        in.previous_output.txid.data[2] = static_cast<uint8_t>(n >> 8);
        in.previous_output.txid.data[3] = static_cast<uint8_t>(n >> 16);
        tx.input.push_back(in);
        tx.output.push_back(bitcoin::TxOut{10000 + n, script});
        ++n;
        Txid txid = tx.txid();
        auto tk = schema::tx_key(txid);
        txrows.push_back({Bytes(tk.begin(), tk.end()), tx.serialize()});
        auto ck = schema::conf_key(txid, b.chain[h].hash());
        txrows.push_back({Bytes(ck.begin(), ck.end()), {}});
        schema::TxHistoryRow row{{schema::kHistoryCode,
                                  b.script,
                                  static_cast<uint32_t>(h),
                                  {schema::FundingInfo{txid, 0, 10000 + n}}}};
        hrows.push_back(row.into_row());
      }
      b.store->txstore_db().write(std::move(txrows), db::DBFlush::Disable);
      b.store->history_db().write(std::move(hrows), db::DBFlush::Disable);
    }
    // The big block's transaction list.
    b.big_block = b.chain[kBlocks].hash();
    for (uint32_t i = 0; i < kBigBlockTxs; ++i) {
      Txid t;
      t.data[0] = 0x99;
      t.data[1] = static_cast<uint8_t>(i);
      t.data[2] = static_cast<uint8_t>(i >> 8);
      b.big_txids.push_back(bitcoin::sha256d(t.bytes()));
    }
    auto xk = schema::block_key(schema::kTxidsCode, b.big_block);
    b.store->txstore_db().write(
        {{Bytes(xk.begin(), xk.end()), schema::encode_block_txids(b.big_txids)}},
        db::DBFlush::Disable);
    b.store->txstore_db().flush();
    b.store->history_db().flush();

    b.store->header_list().write([&](chain::HeaderList& hl) { hl.apply(b.chain); });
    b.query = std::make_unique<schema::ChainQuery>(b.store, nullptr, b.config, b.metrics);

    // The totals below the last kStatsNewRows rows, cached at that block.
    uint32_t cut = static_cast<uint32_t>(kBlocks - kStatsNewRows / kTxsPerBlock);
    auto [below, last] = b.query->stats_delta(b.script, schema::ScriptStats{}, 0);
    auto [top, top_last] = b.query->stats_delta(b.script, schema::ScriptStats{}, cut + 1);
    (void)last;
    (void)top_last;
    schema::ScriptStats cached = below;
    cached.tx_count -= top.tx_count;
    cached.funded_txo_count -= top.funded_txo_count;
    cached.funded_txo_sum -= top.funded_txo_sum;
    b.resume_row = schema::StatsCacheRow{cached, b.chain[cut].hash()};

    auto page = b.query->history(b.script, std::nullopt);
    for (const auto& [tx, block] : *page) b.newest.push_back(tx.txid());
    fmt::print(stderr,
               "index: {} blocks, {} history rows of one script, a block of {} txids in {}\n",
               kBlocks, kBlocks * kTxsPerBlock, kBigBlockTxs, b.dir.string());
    return b;
  }
};

void BM_HistoryFirstPage(benchmark::State& state) {
  BenchIndex& b = BenchIndex::get();
  for (auto _ : state) {
    auto page = b.query->history(b.script, std::nullopt);
    if (!page.ok() || page->size() != 25) state.SkipWithError("short page");
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_HistoryFirstPage)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_HistorySecondPage(benchmark::State& state) {
  BenchIndex& b = BenchIndex::get();
  Txid last_seen = b.newest.back();
  for (auto _ : state) {
    auto page = b.query->history(b.script, last_seen);
    if (!page.ok() || page->size() != 25) state.SkipWithError("short page");
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_HistorySecondPage)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_StatsFromCacheRow(benchmark::State& state) {
  BenchIndex& b = BenchIndex::get();
  auto key = schema::StatsCacheRow::key(b.script);
  auto value = b.resume_row.encode_value();
  for (auto _ : state) {
    state.PauseTiming();
    b.store->cache_db().put(key, value);  // back to 100 rows below the tip
    state.ResumeTiming();
    auto stats = b.query->stats(b.script);
    benchmark::DoNotOptimize(stats);
  }
}
BENCHMARK(BM_StatsFromCacheRow)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_StatsDelta100Rows(benchmark::State& state) {
  BenchIndex& b = BenchIndex::get();
  uint32_t start = static_cast<uint32_t>(kBlocks - kStatsNewRows / kTxsPerBlock + 1);
  for (auto _ : state) {
    auto delta = b.query->stats_delta(b.script, schema::ScriptStats{}, start);
    benchmark::DoNotOptimize(delta);
  }
}
BENCHMARK(BM_StatsDelta100Rows)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_StatsCacheRowAtTip(benchmark::State& state) {
  BenchIndex& b = BenchIndex::get();
  (void)b.query->stats(b.script);  // leaves the row at the tip
  for (auto _ : state) {
    auto stats = b.query->stats(b.script);
    benchmark::DoNotOptimize(stats);
  }
}
BENCHMARK(BM_StatsCacheRowAtTip)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_TxMerkleProof3000(benchmark::State& state) {
  BenchIndex& b = BenchIndex::get();
  size_t i = 0;
  for (auto _ : state) {
    const Txid& txid = b.big_txids[(i++ * 7919) % b.big_txids.size()];
    auto proof = util::electrum_merkle::get_tx_merkle_proof(*b.query, txid, b.big_block);
    if (!proof.ok()) state.SkipWithError("no proof");
    benchmark::DoNotOptimize(proof);
  }
}
BENCHMARK(BM_TxMerkleProof3000)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_BlockTxids3000(benchmark::State& state) {
  BenchIndex& b = BenchIndex::get();
  for (auto _ : state) {
    auto txids = b.query->get_block_txids(b.big_block);
    benchmark::DoNotOptimize(txids);
  }
}
BENCHMARK(BM_BlockTxids3000)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_MerkleBranchOnly3000(benchmark::State& state) {
  BenchIndex& b = BenchIndex::get();
  for (auto _ : state) {
    auto r = util::electrum_merkle::create_merkle_branch_and_root(b.big_txids, 1234);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_MerkleBranchOnly3000)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The databases stay open to the end; their files can go while they are.
  if (BenchIndex::built()) {
    std::error_code ec;
    std::filesystem::remove_all(BenchIndex::get().dir, ec);
  }
  return 0;
}
